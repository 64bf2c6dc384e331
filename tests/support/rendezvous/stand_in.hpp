// The stand-in rendezvous server: a faithful local substitute for the real server, for tests and
// local trials. It speaks what the agent and the controller expect of the real one: device
// registration with signature check and pairing codes, the agent WebSocket (challenge, auth,
// ready, then the session messages), and the controller REST API under "/api/remote".
//
// Between the controller and the agent it relays a session: POST /sessions asks the agent
// (open_session) and answers once the agent accepted; the controller's offer and candidates go to
// the agent, the agent's signed answer (checked with the device key) and candidates come back in
// the signaling view that the controller polls; either side can end the session.
//
// Tests start it in-process on 127.0.0.1:0 (plain or TLS), script its answers and faults, and read
// what it received. Every method is thread-safe; the server runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::standin {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
};

struct Options {
    std::string listen = "127.0.0.1:0";
    // When set, every request (REST, registration, agent WebSocket) must carry it in "x-api-key";
    // otherwise the answer is 401.
    std::optional<std::string> api_key;
    std::optional<std::filesystem::path> tls_cert;  // PEM chain; with tls_key: https/wss
    std::optional<std::filesystem::path> tls_key;
    std::optional<std::filesystem::path> state_file;  // devices and pairings kept across restarts
    std::string signing_tag;                          // empty: vz::signing_tag()
    // Sent in "ready" and "open_session" and answered on GET /ice-servers; see set_ice_servers.
    std::vector<IceServer> ice_servers;
    std::uint64_t pairing_expires_in = 600;  // seconds, in the registration answer
    // How long POST /sessions waits for the agent's consent before it answers 408 (and tells the
    // agent the request is closed). A little longer than the agent's own 65 s expiry.
    std::chrono::milliseconds consent_limit = std::chrono::seconds(70);
    // Receives a line for each registration, pairing and agent link up or down (never a key or a
    // credential); called on the server's thread. Unset: silent.
    std::function<void(const std::string&)> log;
};

struct DeviceInfo {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string public_key;   // standard Base64, 44 characters
    std::string fingerprint;  // first 16 hex digits of SHA-256 of public_key's text
    bool paired = false;
    bool online = false;  // an authenticated agent WebSocket is open
    std::optional<std::string> pairing_code;
};

// What the agent WebSocket does, scripted for the next connections (until changed).
enum class AgentLinkFault {
    None,             // normal: challenge (paired device) or close (unknown device)
    RefuseUpgrade,    // answer the upgrade with `upgrade_status` (e.g. 401, 403, 404, 500, 302)
    Silent,           // accept the upgrade, then say nothing
    GarbageFirst,     // send a text that is not JSON before anything else
    BinaryFirst,      // send a binary message before the challenge
    PingFirst,        // send a WebSocket ping before the challenge
    ReadyFirst,       // send "ready" instead of "challenge"
    CloseAfterAuth,   // send a close frame in answer to auth
    ResetAfterAuth,   // drop the TCP connection in answer to auth
    ErrorAfterAuth,   // answer auth with {"type":"error","detail":...}
    SilentAfterAuth,  // never answer auth
};

// The answer to every request for one path, scripted until changed. Requests without the right
// API key still get 401 first.
struct ReplyScript {
    int status = 0;    // 0: the normal answer; else answer with this status ...
    std::string body;  // ... and this raw body ...
    std::chrono::milliseconds delay{0};
    bool drop = false;      // close the connection without answering
    bool cut_body = false;  // announce one byte more than the body, send it, close
    bool hang = false;      // never answer; the connection stays open until the client leaves
    std::string content_type = "application/json";  // ... with this content type
};
using RegistrationScript = ReplyScript;

struct Received {
    std::string device_id;
    nlohmann::json message;  // each text message the agent sent after auth, as JSON
};

// An HTTP request as the server received it (REST calls and registrations; not the agent's
// WebSocket upgrade).
struct Request {
    std::string method;                                        // "GET", "POST", ...
    std::string target;                                        // path and query, as received
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// A controller's session as the server holds it. States: "PENDING" (waiting for the person at
// the device), "ACCEPTED", "OFFERED" (the controller's offer went to the agent), "ANSWERED" (the
// agent's answer was verified), "DISCONNECTED" (ended: refused, expired, deleted by the
// controller or ended by the agent with "bye").
struct SessionInfo {
    std::string session_id;
    std::string device_id;
    std::vector<std::string> permissions;
    std::string state;
    std::optional<bool> accepted;        // the agent's consent answer, once it came
    std::string end_reason;              // the agent's refusal text, "expired", "deleted" or "bye"
    std::string offer;                   // the last offer's SDP
    std::string answer;                  // the agent's verified answer to it, empty until then
    std::vector<std::string> agent_ice;  // the agent's candidates since the last offer
    std::vector<std::string> controller_ice;  // every candidate the controller posted
    int offers = 0;
    int refused_answers = 0;  // answers whose signature did not verify
};

class Server {
  public:
    explicit Server(Options options = {});  // listening when the constructor returns
    ~Server();                              // stops and joins its thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"

    // Scripting.
    void set_agent_link_fault(AgentLinkFault fault, int upgrade_status = 0);
    void set_registration_script(RegistrationScript script);
    // Scripts the answer for one path ("/api/remote/status"; the query plays no part); a
    // default ReplyScript gives the normal answer again.
    void set_reply_script(const std::string& path, ReplyScript script);
    // What GET /ice-servers, "ready" and "open_session" give from now on.
    void set_ice_servers(std::vector<IceServer> servers);

    // Every HTTP request received, oldest first, whatever the answer was.
    std::vector<Request> requests() const;
    // Waits for the next request for this path (query excluded) after `after` requests already
    // seen (index into requests()); nullopt at the deadline.
    std::optional<Request> wait_request(const std::string& path, std::size_t after,
                                        std::chrono::milliseconds limit) const;

    // Controller sessions.
    std::vector<SessionInfo> sessions() const;
    std::optional<SessionInfo> session(const std::string& session_id) const;
    // Waits until the session exists and `ready` holds for it: the session then, nullopt at the
    // deadline.
    std::optional<SessionInfo> wait_session(const std::string& session_id,
                                            const std::function<bool(const SessionInfo&)>& ready,
                                            std::chrono::milliseconds limit) const;

    // Devices and pairing.
    std::vector<DeviceInfo> devices() const;
    std::optional<DeviceInfo> device(const std::string& device_id) const;
    // Pairs the device that holds this code (as POST /api/remote/pair does); false if none.
    bool pair(const std::string& code);
    // Registered request bodies, oldest first (raw JSON texts as received).
    std::vector<std::string> registrations() const;
    // Waits until `count` registrations were received; false at the deadline.
    bool wait_registrations(std::size_t count, std::chrono::milliseconds limit) const;

    // Agent links.
    std::vector<Received> received() const;
    // Waits for the next message of this type from any agent after `after` messages already
    // seen (index into received()); nullopt at the deadline.
    std::optional<Received> wait_message(const std::string& type, std::size_t after,
                                         std::chrono::milliseconds limit) const;
    bool wait_online(const std::string& device_id, bool online,
                     std::chrono::milliseconds limit) const;
    // Sends a server message (any JSON text) to the online agent; false when it is not online.
    bool send_to_agent(const std::string& device_id, const std::string& text);
    // Drops the agent's connection without a close frame.
    void drop_agent(const std::string& device_id);
    // Headers of the last agent upgrade request (lower-case names), for checks such as x-api-key.
    std::vector<std::pair<std::string, std::string>> last_upgrade_headers() const;
    std::string last_upgrade_target() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes a test CA and a server certificate for 127.0.0.1 and localhost in `dir`: ca.pem,
// server.pem (chain) and server.key. Tests point SSL_CERT_FILE at ca.pem.
void make_test_certificates(const std::filesystem::path& dir);

}  // namespace vz::standin

// The stand-in rendezvous server: a faithful local substitute for the real server, for tests and
// local trials. It speaks what the agent and the controller expect of the real one: device
// registration with signature check and pairing codes, the agent WebSocket (challenge, auth,
// ready, then the session messages), and the controller REST API under "/api/remote".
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
    std::vector<IceServer> ice_servers;               // sent in "ready" and "open_session"
    std::uint64_t pairing_expires_in = 600;           // seconds, in the registration answer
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

// The registration answer, scripted for the next requests (until changed).
struct RegistrationScript {
    int status = 0;    // 0: normal answer; else answer with this status ...
    std::string body;  // ... and this raw body
    std::chrono::milliseconds delay{0};
    bool drop = false;      // close the connection without answering
    bool cut_body = false;  // announce one byte more than the body, send it, close
};

struct Received {
    std::string device_id;
    nlohmann::json message;  // each text message the agent sent after auth, as JSON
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

// The stand-in's answers, apart from the network: the REST routes under "/api/remote" (device
// registration and the controller's session calls included), the pieces of the agent WebSocket's
// handshake, and what the agent says about a session. The network side (server.cpp) turns each
// request into a Request, writes back the HttpReply and sends its texts to the agents.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"
#include "sessions.hpp"

namespace vz::standin {

// A text for a device's agent WebSocket; dropped when the device is not online.
struct AgentText {
    std::string device_id;
    std::string text;
};

struct HttpReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;  // besides Content-Type and Content-Length
    std::chrono::milliseconds delay{0};
    bool drop = false;                 // close the connection without answering
    bool cut_body = false;             // announce the body's length, then close before sending it
    bool hang = false;                 // never answer
    std::vector<AgentText> to_agents;  // sent before the answer is written
    // When set, the answer waits for the agent's consent to this session: consent_outcome()
    // gives it, or expire_consent() at the consent limit.
    std::optional<std::string> await_consent;
};

// A target split into its path and its query parameters (percent-decoded).
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};
Target split_target(std::string_view target);

inline constexpr std::string_view kAgentPath = "/api/remote/agent/ws";
inline constexpr std::string_view kRegisterPath = "/api/remote/devices/register";

class Api {
  public:
    Api(const Options& options, Registry& registry, Sessions& sessions);

    // Every REST request, whatever its path.
    HttpReply handle(const Request& request) const;
    // The answer to POST /sessions once the agent answered; nothing while it has not.
    std::optional<HttpReply> consent_outcome(const std::string& session_id) const;
    // The consent limit passed: the request is closed (and the agent told so).
    HttpReply expire_consent(const std::string& session_id) const;

    // A text message that an authenticated agent sent: session replies, answers, candidates
    // and bye change the device's sessions; everything else is only recorded by the caller.
    void agent_message(const std::string& device_id, const std::string& text) const;

    // The "x-api-key" check shared by every entry point.
    bool api_key_ok(const Request& request) const;
    static HttpReply detail_reply(int status, std::string_view detail);

    // Agent WebSocket texts.
    static std::string fresh_nonce();
    static std::string challenge_text(const std::string& nonce);
    std::string ready_text() const;
    static std::string error_text(std::string_view detail);
    // Whether `text` is an "auth" message whose signature over the "agent" text of this device
    // and nonce verifies with the device's stored key.
    bool auth_ok(const DeviceInfo& device, const std::string& nonce, const std::string& text) const;

  private:
    struct Call;
    HttpReply route(const Request& request, const Target& target) const;
    HttpReply register_device(const Call& call) const;
    HttpReply list_devices(const Call& call) const;
    HttpReply pair(const Call& call) const;
    HttpReply status(const Call& call) const;
    HttpReply open_session(const Call& call) const;
    HttpReply ice_servers(const Call& call) const;
    HttpReply offer(const Call& call) const;
    HttpReply controller_ice(const Call& call) const;
    HttpReply signaling_view(const Call& call) const;
    HttpReply reconnect(const Call& call) const;
    HttpReply delete_session(const Call& call) const;
    // Runs `change` on a session that the controller may still negotiate (accepted and not
    // ended, its device online); the refusal otherwise.
    std::optional<HttpReply> change_live_session(
        const std::string& session_id, const std::function<void(SessionInfo&)>& change) const;

    const Options& options_;
    Registry& registry_;
    Sessions& sessions_;
    std::string tag_;
};

}  // namespace vz::standin

// The stand-in's answers, apart from the network: the REST routes under "/api/remote" (device
// registration included) and the pieces of the agent WebSocket's handshake. The network side
// (server.cpp) turns each request into an HttpRequest and writes back the HttpReply.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "registry.hpp"

namespace vz::standin {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query, as received
    Headers headers;     // lower-case names
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;
    Headers headers;  // besides Content-Type (application/json) and Content-Length
    std::chrono::milliseconds delay{0};
    bool drop = false;      // close the connection without answering
    bool cut_body = false;  // announce the body's length, then close before sending it
};

// A target split into its path and its query parameters (percent-decoded).
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};
Target split_target(std::string_view target);

inline constexpr std::string_view kAgentPath = "/api/remote/agent/ws";

class Api {
  public:
    Api(const Options& options, Registry& registry);

    // Every REST request, whatever its path.
    HttpReply handle(const HttpRequest& request) const;

    // The "x-api-key" check shared by every entry point.
    bool api_key_ok(const HttpRequest& request) const;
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
    HttpReply register_device(const HttpRequest& request) const;
    HttpReply list_devices(const HttpRequest& request) const;
    HttpReply pair(const HttpRequest& request) const;
    HttpReply status(const HttpRequest& request) const;

    const Options& options_;
    Registry& registry_;
    std::string tag_;
};

}  // namespace vz::standin

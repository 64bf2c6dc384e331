// The shell's client for one call to the rendezvous server's controller API ("/api/remote"),
// with the controller key in the header "x-api-key".
//
// An ApiClient lives for one command: save_settings and api_request build one from the stored or
// typed address and key, make their call and drop it. The key goes only into that header: never
// into a URL, an answer, a log line or an error text, and never to an address that failed
// parse_server_address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "server_address.hpp"

namespace vz {

inline constexpr std::chrono::seconds kApiCallLimit{75};
// The largest answer body read; a longer one counts as an unreadable body.
inline constexpr std::size_t kApiMaxBody = 4 * 1024 * 1024;

struct ApiClient {
    ServerAddress base;
    std::string key;  // trimmed
    std::chrono::steady_clock::duration limit = kApiCallLimit;
};

// One request below "/api/remote", not yet sent.
struct ApiCall {
    std::string method;
    std::string path;  // "/status", "/devices?x=1": appended to the address and "/api/remote"
    std::optional<std::string> body;  // JSON text
};

// The address check first, then the key (trimmed; empty: "Saisis la clé du contrôleur.").
Result<ApiClient> build_api_client(std::string_view server, std::string_view key,
                                   std::chrono::steady_clock::duration limit = kApiCallLimit);

ApiCall api_get(std::string path);

// Sends the call once and gives the server's JSON answer, or the French text of the failure:
// the server's "detail" text when a failure status carries one, else the shell's own. Runs on
// the caller's executor, which must be a strand or have one thread.
boost::asio::awaitable<Result<nlohmann::ordered_json>> api_call(const ApiClient& client,
                                                                ApiCall call);

// The outcome of an answer that came: its status and its body as read (empty when the body could
// not be read).
Result<nlohmann::ordered_json> api_answer(unsigned status, std::string_view body);

}  // namespace vz

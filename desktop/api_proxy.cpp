/*
 * Forwards a call to the rendezvous server when its method and path fit a fixed table. api_request
 * loads the settings anew for each call, so a changed address or key applies to the next one. It
 * then builds the client and asks api_call_allowed; the request goes out after all of these have
 * passed. The query is held to the character test alone, as the table describes just the path.
 */
#include "api_proxy.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "api_client.hpp"
#include "settings_file.hpp"

namespace vz {

namespace {

constexpr const char* kNotConfigured = "Renseigne d'abord le serveur et la clé dans les réglages.";
constexpr const char* kNotAllowed = "Appel non autorisé.";

// Stand-ins for one segment in the allowlist; no real segment can spell them (the character test
// refuses braces).
constexpr std::string_view kAny = "{any}";
constexpr std::string_view kDeviceId = "{any but register}";

// The segments are the path cut at each "/", without the leading one: "/sessions/ab/signaling" is
// "sessions", "ab", "signaling".
struct AllowedCall {
    std::string_view method;
    std::vector<std::string_view> segments;
};

// Returned by reference so that begin() and end() at the call site belong to the same array. A new
// row needs the count raised in both places, or it does not compile.
const std::array<AllowedCall, 13>& allowlist() {
    static const std::array<AllowedCall, 13> rows{{
        {"GET", {"status"}},
        {"GET", {"devices"}},
        {"GET", {"ice-servers"}},
        {"GET", {"devices", kDeviceId}},
        {"GET", {"sessions", kAny}},
        {"GET", {"sessions", kAny, "signaling"}},
        {"POST", {"pair"}},
        {"POST", {"sessions"}},
        {"POST", {"signaling", "offer"}},
        {"POST", {"signaling", "answer"}},
        {"POST", {"signaling", "ice"}},
        {"POST", {"sessions", kAny, "reconnect"}},
        {"DELETE", {"sessions", kAny}},
    }};
    return rows;
}

// ASCII letters and digits, "&", "-", "/", "=" and "_"; the empty text passes.
bool is_api_path_text(std::string_view text) {
    // "%" is not in the set, so a segment cannot carry an encoded slash: "/devices/a%2Fb" is
    // refused. Neither is "?", so a second one in the query fails too.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '&' || c == '-' || c == '/' || c == '=' || c == '_';
    });
}

bool segment_matches(std::string_view pattern, std::string_view segment) {
    if (pattern == kAny) {
        return true;
    }
    if (pattern == kDeviceId) {
        // Without this exception "/devices/register" would pass as a device called "register".
        return segment != "register";
    }
    return pattern == segment;
}

}  // namespace

bool api_call_allowed(std::string_view method, std::string_view path) {
    auto question = path.find('?');
    // Without a "?" the position is npos and substr gives the whole path.
    std::string_view part = path.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
    if (!part.starts_with('/') || part.find("..") != std::string_view::npos ||
        part.find("//") != std::string_view::npos || !is_api_path_text(part) ||
        !is_api_path_text(query)) {
        return false;
    }
    std::vector<std::string_view> segments;
    // Starts at 1 to skip the leading slash checked above. For "/sessions/ab" the slash at 9 gives
    // "sessions", then start is 10 and no slash is left; the count npos - 10 is cut by substr to
    // what remains, "ab".
    for (std::size_t start = 1;;) {
        auto slash = part.find('/', start);
        segments.push_back(part.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return std::any_of(allowlist().begin(), allowlist().end(), [&](const AllowedCall& row) {
        // The sizes must be compared before std::equal, which reads as many segments as the row
        // has and would run past the end of a shorter path.
        return row.method == method && row.segments.size() == segments.size() &&
               std::equal(row.segments.begin(), row.segments.end(), segments.begin(),
                          segment_matches);
    });
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> api_request(
    std::string method, std::string path, nlohmann::json body,
    std::chrono::steady_clock::duration limit) {
    SettingsFile settings = load_settings_file();
    if (settings.server.empty() || settings.key.empty()) {
        co_return Error(kNotConfigured);
    }
    auto client = build_api_client(settings.server, settings.key, limit);
    if (!client) {
        co_return std::move(client).error();
    }
    if (!api_call_allowed(method, path)) {
        co_return Error(kNotAllowed);
    }
    // The method is copied, not moved, because the next line still tests it.
    ApiCall call{method, std::move(path), std::nullopt};
    if (method == "POST") {
        nlohmann::json sent = body.is_null() ? nlohmann::json::object() : std::move(body);
        // The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw.
        call.body = sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // Awaited here instead of handing the awaitable back: api_call refers to the client, which
    // lives in this coroutine's frame.
    co_return co_await api_call(client.value(), std::move(call));
}

}  // namespace vz

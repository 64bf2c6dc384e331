// The check of the page's REST calls ("METHOD path" in the input) against an oracle written
// from its rules: the allowlist as patterns, the characters as a set.
#include <regex>
#include <string>

#include "api_proxy.hpp"
#include "fuzz_check.hpp"

namespace {

// Whether the call may go to the server. A path part holds segments of the allowed characters
// ("any" segment: possibly empty) and never "//"; the query holds the same characters and "/".
bool oracle(const std::string& method, const std::string& path) {
    static const std::string id = "[A-Za-z0-9&=_-]*";
    static const std::string query = "(\\?[A-Za-z0-9&=_/-]*)?";
    static const std::regex get("/(status|devices|ice-servers|devices/(?!register(\\?|$))" + id +
                                "|sessions/" + id + "|sessions/" + id + "/signaling)" + query);
    static const std::regex post("/(pair|sessions|signaling/(offer|answer|ice)|sessions/" + id +
                                 "/reconnect)" + query);
    static const std::regex del("/sessions/" + id + query);
    const std::string part = path.substr(0, path.find('?'));
    if (part.find("//") != std::string::npos) {
        return false;
    }
    if (method == "GET") {
        return std::regex_match(path, get);
    }
    if (method == "POST") {
        return std::regex_match(path, post);
    }
    return method == "DELETE" && std::regex_match(path, del);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = vz::fuzz::as_text(data, size);
    if (text.size() > 512) {
        return 0;  // the patterns are the slow part; length adds nothing to the paths
    }
    auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    const std::string method(text.substr(0, space));
    const std::string path(text.substr(space + 1));
    vz::fuzz::check(vz::api_call_allowed(method, path) == oracle(method, path),
                    oracle(method, path) ? "a call of the allowlist refused" : "a call let through",
                    text);
    return 0;
}

// ICE server URLs as the session gives them, checked and mapped to the STUN server and TURN URIs
// webrtcbin takes, credentials percent-encoded. Plain functions: any thread.
#include <string>

#include "network/webrtc.hpp"

namespace vz {

namespace {

// Turns the session's ICE server entries into the strings webrtcbin accepts. map_ice_servers walks
// the entries in order and gives each URL to parse_ice_url, which splits and checks it; the
// accepted parts are then joined again with "://" and, for TURN, with the credentials passed
// through percent_encode. is_unreserved serves both ends: it decides which characters a host name
// may hold and which credential bytes stay literal. The first URL refused ends the whole mapping
// with an error, so a caller gets a full result or none.
bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// For "TURN:relay:3478?transport=udp" the parts are "turn", "relay:3478" and "transport=udp"; the
// "?" is not kept, so map_ice_servers puts it back.
struct IceUrl {
    std::string scheme;     // lower case
    std::string authority;  // host, then ":port" when given
    std::string query;      // "transport=udp" or "transport=tcp", TURN only
};

// scheme ":" host [":" port] ["?transport=" udp|tcp], the host a name made of unreserved
// characters, an IPv4 address or a bracketed IPv6 address.
Result<IceUrl> parse_ice_url(std::string_view url) {
    const Error invalid("adresse invalide");
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.find("//") != std::string_view::npos) {
        return invalid;
    }
    IceUrl out;
    for (char c : url.substr(0, colon)) {
        out.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    bool turn = out.scheme == "turn" || out.scheme == "turns";
    if (!turn && out.scheme != "stun" && out.scheme != "stuns") {
        return Error("schéma non pris en charge");
    }
    std::string_view rest = url.substr(colon + 1);
    // The query is cut off first, so the host and port checks below never see it. The comparison
    // is exact: an empty query, another case or a second parameter is refused.
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
        if (!turn || (out.query != "transport=udp" && out.query != "transport=tcp")) {
            return invalid;
        }
    }
    std::string_view host;
    std::string_view after;
    // An IPv6 address holds colons itself, so its host ends at "]" and not at the first colon: in
    // "[::1]:3478", close is 4, host is "[::1]" and after is ":3478".
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) {
            return invalid;
        }
        for (char c : rest.substr(1, close - 1)) {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') {
                return invalid;
            }
        }
        host = rest.substr(0, close + 1);
        after = rest.substr(close + 1);
    } else {
        std::size_t port_colon = rest.find(':');
        host = rest.substr(0, port_colon);
        // Without a port, port_colon is npos; substr(npos) would throw, hence the separate case.
        after = port_colon == std::string_view::npos ? std::string_view() : rest.substr(port_colon);
        if (host.empty()) {
            return invalid;
        }
        for (char c : host) {
            if (!is_unreserved(c)) {
                return invalid;
            }
        }
    }
    if (!after.empty()) {
        std::string_view digits = after.substr(1);
        // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before
        // the range check. This also refuses "host:" and any text after "]" that does not start
        // with a colon.
        if (after.front() != ':' || digits.empty() || digits.size() > 5) {
            return invalid;
        }
        unsigned port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                return invalid;
            }
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) {
            return invalid;
        }
    }
    out.authority = std::string(host) + std::string(after);
    return out;
}

}  // namespace

// Encodes byte by byte, so a ":" or "@" inside a credential cannot pass for a URI separator. "%"
// is encoded too: text that is already encoded gets encoded a second time.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (is_unreserved(c)) {
            out += c;
        } else {
            // char may be signed; without the cast, a byte such as 0xC3 could give a negative
            // table index.
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

Result<StackIceServers> map_ice_servers(const std::vector<IceServerConfig>& servers) {
    StackIceServers out;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const IceServerConfig& entry = servers[i];
        const std::string where = "serveur ICE n° " + std::to_string(i + 1);
        // A missing credential and an empty one count the same, and only TURN URLs look at them.
        const std::string username = entry.username.value_or("");
        const std::string credential = entry.credential.value_or("");
        for (const std::string& text : entry.urls) {
            auto url = parse_ice_url(text);
            if (!url) {
                return url.error().context(where);
            }
            if (url->scheme == "turn" || url->scheme == "turns") {
                if (username.empty() || credential.empty()) {
                    return Error("un serveur TURN exige un nom d'utilisateur et un mot de passe")
                        .context(where);
                }
                std::string uri = url->scheme + "://" + percent_encode(username) + ":" +
                                  percent_encode(credential) + "@" + url->authority;
                if (!url->query.empty()) {
                    uri += "?" + url->query;
                }
                out.turn.push_back(std::move(uri));
            } else if (url->scheme == "stun" && !out.stun) {
                // Only the first "stun" URL is kept; later ones, and "stuns" URLs, are checked but
                // left out of the result.
                out.stun = "stun://" + url->authority;
            }
        }
    }
    return out;
}

}  // namespace vz

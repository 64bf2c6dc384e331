/*
 * Turns a typed server address into checked parts, then into the Url for a request.
 * parse_server_address trims the text, settles the scheme, cuts off the path and user information,
 * and splits host from port before it judges the characters. Plain http is then accepted only for
 * local names and private IPv4 addresses. The port stays text until server_url reads it as a
 * number, so an address can pass validate_server_address and still be refused there. The helpers
 * work on views into the typed text, and the results are copied into strings before returning.
 */
#include "server_address.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "text.hpp"

namespace vz {

namespace {

constexpr const char* kEmpty = "Saisis l'adresse du serveur de rendez-vous.";
constexpr const char* kScheme =
    "L'adresse doit commencer par https:// (ou http:// sur un réseau local).";
constexpr const char* kNoHost = "Adresse invalide : il manque le nom du serveur.";
constexpr const char* kMalformed = "Adresse invalide : nom du serveur mal formé.";
constexpr const char* kNeedsHttps =
    "Un serveur sur Internet doit utiliser https:// : la clé ne doit pas circuler en clair.";

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, whatever the locale; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool has_unicode_space(std::string_view text) {
    // The loop has no step of its own: it relies on next_code_point to move i past each character.
    for (std::size_t i = 0; i < text.size();) {
        if (is_unicode_space(next_code_point(text, i))) {
            return true;
        }
    }
    return false;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 user information, reg-name and port characters: unreserved, sub-delims, ":" and
// percent escapes. "@" only separates the user information; brackets are checked apart.
bool authority_text_ok(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (is_alnum(c) || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos) {
            continue;
        }
        // An escape needs two hex digits: "%2F" passes, "%2" and "%zz" are refused. The i += 2 and
        // the loop's own step together pass its three characters.
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The value of each dot-separated piece that reads as an unsigned 8-bit decimal number (one
// optional leading "+", leading zeros allowed); the other pieces are passed over.
std::vector<unsigned> ipv4_octets(std::string_view host) {
    std::vector<unsigned> out;
    for (std::size_t start = 0;;) {
        auto dot = host.find('.', start);
        // Without a further dot, the length is larger than what remains, and substr cuts it to the
        // end of the host.
        std::string_view piece = host.substr(start, dot - start);
        if (piece.starts_with('+')) {
            piece.remove_prefix(1);
        }
        bool digits = !piece.empty();
        unsigned value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            // Capping at 256 keeps a long run of digits from overflowing while marking it too
            // large: "2560" goes 2, 25, 256, 256 and is rejected below.
            value = std::min(value * 10 + unsigned(c - '0'), 256u);
        }
        if (digits && value <= 255) {
            out.push_back(value);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return out;
}

bool private_ipv4(std::string_view host) {
    // Pieces are counted apart because ipv4_octets drops those it cannot read: "10.0.0.1.lan"
    // yields four octets but five pieces, so it is not taken for an address.
    std::size_t pieces = 1;
    for (char c : host) {
        pieces += c == '.';
    }
    auto octets = ipv4_octets(host);
    if (pieces != 4 || octets.size() != 4) {
        return false;
    }
    return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
           (octets[0] == 192 && octets[1] == 168);
}

}  // namespace

bool plain_http_allowed(std::string_view host) {
    // Names are compared exactly as given, without folding case. A bracketed IPv6 host matches
    // none of these tests, so it needs https.
    return host == "localhost" || host == "127.0.0.1" || host.ends_with(".local") ||
           private_ipv4(host);
}

Result<ServerAddress> parse_server_address(std::string_view typed) {
    std::string_view text = trim(typed);
    if (text.empty()) {
        return Error(kEmpty);
    }
    ServerAddress out;
    std::string_view rest = text;
    // Only "://" marks a scheme, so "nas.local:8080" is a host with a port and gets https.
    if (auto sep = text.find("://"); sep != std::string_view::npos) {
        std::string_view scheme = text.substr(0, sep);
        if (eq_ignore_ascii_case(scheme, "http")) {
            out.scheme = "http";
        } else if (eq_ignore_ascii_case(scheme, "https")) {
            out.scheme = "https";
        } else {
            return Error(kScheme);
        }
        rest = text.substr(sep + 3);
    } else {
        out.scheme = "https";
    }
    // Trailing slashes go first so that the suffix test also sees "/api/remote/":
    // "h.example/api/remote/" becomes "h.example".
    while (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    if (rest.ends_with("/api/remote")) {
        rest.remove_suffix(std::string_view("/api/remote").size());
    }

    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    // Keeps its leading delimiter and any query or fragment: "h.example/base?x" gives "/base?x".
    // It is empty when nothing follows the authority.
    out.path = std::string(rest.substr(authority.size()));
    std::string_view userinfo;
    std::string_view hostport = authority;
    // The last "@" separates. An earlier one stays in the user information, where
    // authority_text_ok refuses it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
    }
    std::string_view host = hostport;
    std::optional<std::string_view> port;
    bool literal_ok = true;
    if (hostport.starts_with('[')) {
        // An IP literal: brackets around hex digits, ":" and "." (IPv6, with an IPv4 tail).
        auto close = hostport.find(']');
        // A position above 1 requires something between the brackets, so "[]" fails. On failure
        // host remains the whole hostport, which is not empty, and the answer is kMalformed, not
        // kNoHost.
        literal_ok = close != std::string_view::npos && close > 1;
        if (literal_ok) {
            host = hostport.substr(0, close + 1);
            std::string_view after = hostport.substr(close + 1);
            for (char c : host.substr(1, host.size() - 2)) {
                literal_ok = literal_ok && (is_hex(c) || c == ':' || c == '.');
            }
            // Only a port may follow the bracket: "[::1]:8443" gives host "[::1]" and port "8443",
            // while "[::1]x" is malformed.
            if (after.starts_with(':')) {
                port = after.substr(1);
            } else {
                literal_ok = literal_ok && after.empty();
            }
        }
    } else if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon. With "h:" the port is present but empty, and server_url then
        // uses the scheme's default.
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }

    // Searches the whole rest, so a space in the path is refused too, with the same message as an
    // empty host.
    if (host.empty() || has_unicode_space(rest)) {
        return Error(kNoHost);
    }
    // Brackets are not among the characters authority_text_ok accepts, so a literal is replaced by
    // an empty view here; its content was checked above.
    bool reg_name = !hostport.starts_with('[');
    if (!literal_ok || !authority_text_ok(userinfo) ||
        !authority_text_ok(reg_name ? host : std::string_view()) ||
        (port && !authority_text_ok(*port))) {
        return Error(kMalformed);
    }
    if (out.scheme == "http" && !plain_http_allowed(host)) {
        return Error(kNeedsHttps);
    }
    out.host = std::string(host);
    out.port = port ? std::string(*port) : std::string();
    out.authority_hostport = std::string(hostport);
    out.text = out.scheme + "://" + std::string(rest);
    return out;
}

Result<std::string> validate_server_address(std::string_view typed) {
    auto parsed = parse_server_address(typed);
    if (!parsed) {
        return std::move(parsed).error();
    }
    return std::move(parsed->text);
}

Result<Url> server_url(const ServerAddress& address, std::string_view suffix) {
    Url url;
    url.scheme = address.scheme;
    // The brackets belong to address syntax, not to the IP itself, so they are taken off here;
    // url.authority below keeps them.
    url.host = address.host.starts_with('[') ? address.host.substr(1, address.host.size() - 2)
                                             : address.host;
    url.port = address.scheme == "https" ? 443 : 80;
    if (!address.port.empty()) {
        unsigned value = 0;
        const char* end = address.port.data() + address.port.size();
        auto [stop, ec] = std::from_chars(address.port.data(), end, value);
        // from_chars stops at the first character that is not a digit, so "80a" leaves stop short
        // of end. It reports a value too large for unsigned through ec, and the range test makes
        // the narrowing below lossless.
        if (ec != std::errc() || stop != end || value == 0 || value > 65535) {
            return Error("adresse invalide : port illisible");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.authority = address.authority_hostport;
    url.target = address.path + std::string(suffix);
    // A request target must begin with a slash: an empty path with suffix "x" gives "/x", and path
    // "?a" gives "/?a" before the suffix.
    if (!url.target.starts_with('/')) {
        url.target.insert(0, "/");
    }
    return url;
}

}  // namespace vz

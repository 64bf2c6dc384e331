#include "network/url.hpp"

#include <charconv>

namespace vz {

Result<Url> parse_url(std::string_view text) {
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) {
        return Error("adresse invalide : schéma manquant");
    }
    url.scheme = std::string(text.substr(0, sep));
    std::uint16_t default_port = 0;
    if (url.scheme == "http" || url.scheme == "ws") {
        default_port = 80;
    } else if (url.scheme == "https" || url.scheme == "wss") {
        default_port = 443;
    } else {
        return Error("adresse invalide : schéma « " + url.scheme + " » non pris en charge");
    }
    std::string_view rest = text.substr(sep + 3);
    auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    url.authority = std::string(authority);
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return Error("adresse invalide : « ] » manquant");
        }
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':' || after.size() == 1) {
                return Error("adresse invalide : port illisible");
            }
            port = after.substr(1);
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty()) {
            return Error("adresse invalide : port illisible");
        }
    }
    if (host.empty()) {
        return Error("adresse invalide : hôte manquant");
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F) {
            return Error("adresse invalide : hôte illisible");
        }
    }
    url.host = std::string(host);
    url.port = default_port;
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return Error("adresse invalide : port illisible");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7F) {
            return Error("adresse invalide : caractère interdit dans le chemin");
        }
    }
    url.target = target.empty() ? "/" : std::string(target);
    if (url.target.front() == '?') {
        url.target.insert(0, "/");
    }
    return url;
}

std::string base_url(std::string_view server) {
    while (!server.empty() && server.back() == '/') {
        server.remove_suffix(1);
    }
    return std::string(server);
}

Status check_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return Error("valeur d'en-tête HTTP invalide (caractère de contrôle)");
        }
    }
    return ok();
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vz

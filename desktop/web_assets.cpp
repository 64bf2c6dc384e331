/*
 * Maps request paths to file names and MIME types, and prepares the page's script policy.
 * script_hash_source produces one quoted source per script, and add_script_hashes takes such
 * sources and writes them into the page.
 */
#include "web_assets.hpp"

#include <sodium.h>

#include <array>

#include "identity.hpp"

namespace vz {

std::optional<std::string> asset_file_for_path(std::string_view path) {
    if (path == "/" || path.empty()) {
        return "index.html";
    }
    if (path.front() != '/') {
        return std::nullopt;
    }
    std::string_view name = path.substr(1);
    // The name must be a single visible component: "/app.js" gives "app.js", while "/../x", "/.x"
    // and "/a/b" give nothing. No percent-decoding happens here, so "/a%2Fb" yields the name
    // "a%2Fb".
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name);
}

std::string mime_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    }};
    for (auto [suffix, type] : kTypes) {
        // The size test keeps the subtraction from wrapping around on names shorter than the
        // suffix.
        if (file_name.size() >= suffix.size() &&
            file_name.substr(file_name.size() - suffix.size()) == suffix) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

bool is_script_module(std::string_view file_name) {
    return file_name.ends_with(".js");
}

std::string script_hash_source(std::string_view script) {
    std::string text;
    text.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        // Skips a CR only when an LF follows, so "a\r\nb" is hashed as the three bytes "a\nb".
        // Browsers hash inline scripts after newline normalization, so hashing the raw CRLF would
        // give a source that does not match.
        if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') {
            continue;
        }
        text.push_back(script[i]);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return "'sha256-" + base64_encode(digest.data(), digest.size()) + "'";
}

std::string add_script_hashes(std::string_view page, std::span<const std::string> sources) {
    constexpr std::string_view directive = "script-src 'self'";
    std::string out(page);
    auto at = out.find(directive);
    if (at == std::string::npos) {
        return out;
    }
    std::string extra;
    for (const auto& source : sources) {
        extra += " " + source;
    }
    // Inserts right after the first match, inside the directive: "script-src 'self';" becomes
    // "script-src 'self' 'sha256-...';". Each source brings its own leading space, and an empty
    // list changes nothing.
    out.insert(at + directive.size(), extra);
    return out;
}

}  // namespace vz

// Addresses of the rendezvous server, split for connecting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vz {

struct Url {
    std::string scheme;  // http, https, ws, wss
    std::string host;    // without brackets for IPv6
    std::uint16_t port = 0;
    std::string target;     // path and query, "/" at least
    std::string authority;  // the Host header: host[:port] as written, without user part

    bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute http(s) or ws(s) URL. The error names the fault.
Result<Url> parse_url(std::string_view text);

// The address without its trailing "/" characters (all of them).
std::string base_url(std::string_view server);

// A header value must not hold control characters other than tab, nor DEL.
Status check_header_value(std::string_view value);

// A query's key or value decoded as a form does it: "+" is a space, "%XX" a byte; a "%" without
// two hex digits stays as it is.
std::string form_decode(std::string_view text);

}  // namespace vz

// The rendezvous server's address as the user types it: checked, normalised, and parsed once.
//
// What validate_server_address accepts is exactly what the API client connects to: both use the
// one parse below. The normalised text is what the settings file stores.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "network/url.hpp"

namespace vz {

struct ServerAddress {
    std::string text;  // normalised: scheme, "://", the rest without trailing "/" or "/api/remote"
    std::string scheme;              // "http" or "https"
    std::string host;                // as written; an IPv6 address keeps its brackets
    std::string port;                // as written after the host's ":"; empty when none
    std::string authority_hostport;  // host and port as written, without user information
    std::string path;                // what follows the authority: path, query, fragment
};

// The checks in this order, each with its French text: empty, scheme, host missing or white
// space, characters outside RFC 3986 in the authority (a backslash included), plain HTTP to a
// host that is not on the local network. No side effect.
Result<ServerAddress> parse_server_address(std::string_view typed);
// The normalised text of parse_server_address.
Result<std::string> validate_server_address(std::string_view typed);

// Where to connect for `suffix` below the address (suffix starts with "/"). Fails, in the
// client's terms, when the port is not a number from 1 to 65535.
Result<Url> server_url(const ServerAddress& address, std::string_view suffix);

// True for the hosts that may be reached over plain HTTP: localhost, 127.0.0.1, names ending in
// ".local" and private IPv4 addresses, compared byte for byte.
bool plain_http_allowed(std::string_view host);

}  // namespace vz

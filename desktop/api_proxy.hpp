// api_request: the page's calls to the rendezvous server, through a fixed allowlist, with the
// stored address and key. The page never sees the key and cannot reach anything else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vz {

// True when the method and the path (below "/api/remote", with an optional "?" and query) pass
// the character test and match a row of the allowlist.
bool api_call_allowed(std::string_view method, std::string_view path);

// Reads the settings file, builds a client, checks the call, and sends it with the path as given.
// POST sends `body` (an empty object when it is null); GET and DELETE send no body.
boost::asio::awaitable<Result<nlohmann::ordered_json>> api_request(
    std::string method, std::string path, nlohmann::json body,
    std::chrono::steady_clock::duration limit);

}  // namespace vz

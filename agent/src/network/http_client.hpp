// A small HTTP/1.1 client over TCP or TLS: one request per connection, no redirects followed,
// one overall time limit for the whole exchange. Beast stays inside http_client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"
#include "network/url.hpp"
#include "network/ws_client.hpp"

namespace vz {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // values are checked: a control character fails the request
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::chrono::steady_clock::duration limit = std::chrono::seconds(15);
    std::size_t max_body = 8 * 1024 * 1024;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    // Set when the status line and headers came but the body could not be read whole.
    std::optional<Error> body_error;
};

// Fails when no answer came: bad address or header, name look-up, connection, TLS, transport,
// or the time limit.
boost::asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string http_status_text(unsigned status);

}  // namespace vz

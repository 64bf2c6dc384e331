// The one HTTP/1.1 client of the agent and the shell: one request per connection, no redirect
// followed, one overall time limit for the whole exchange (name look-up, connection, TLS, writing
// the request, reading the answer), an explicit limit on the answer's body.
//
// TLS verifies the chain against the system's CA store (SSL_CERT_FILE and SSL_CERT_DIR point
// OpenSSL elsewhere; tests give their own CA that way) and the host name, and sends SNI.
//
// Call from a strand or from a one-thread executor: the look-up's completion is bound to the
// caller's executor. Beast stays inside the client's .cpp files, one per stream kind.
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
    HeaderList headers;  // values are checked: a control character fails the request, unsent
    std::optional<std::string> body;
    std::string content_type = "application/json";
    std::chrono::steady_clock::duration limit = std::chrono::seconds(15);
    std::size_t max_body = 8 * 1024 * 1024;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;
    // Set when the status line and headers came but the body could not be read whole (cut, or
    // larger than max_body).
    std::optional<Error> body_error;
};

// Sends the request to an address parsed beforehand, so that what the caller checked is what is
// connected to. Fails when no answer came: bad target or header value (nothing is sent), name
// look-up, connection, TLS, transport, or the time limit (is_timeout). Error texts name the host
// and the step; they never hold a header value.
boost::asio::awaitable<Result<HttpResponse>> http_request(Url url, HttpRequest request);
// The same for an address in text form (parse_url).
boost::asio::awaitable<Result<HttpResponse>> http_request(std::string url, HttpRequest request);

// True when a time-out stands anywhere in the failure's chain: the request's limit, or a
// connection that timed out in the operating system.
bool is_timeout(const Error& error);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string http_status_text(unsigned status);

}  // namespace vz

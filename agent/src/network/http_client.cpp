/*
 * Runs one HTTP exchange from an address to an answer. The text overload parses and hands over to
 * the Url overload, which checks the input, builds the request, resolves, connects and passes the
 * stream to the plain or TLS exchange. A single deadline, fixed before the look-up, covers all the
 * network steps. Time-outs are recognised by their text, which step_error writes and is_timeout
 * searches for.
 */
#include "network/http_client.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "network/connect.hpp"
#include "network/http_exchange.hpp"

namespace vz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Must stay identical to the text that connect.cpp gives a timed-out look-up: is_timeout compares
// whole entries of the chain, and would otherwise miss that case.
constexpr const char* kTimedOut = "délai dépassé";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A request line or Host header must hold printable ASCII only: anything else could split the
// request or name another target than the one checked.
bool printable_ascii(std::string_view text) {
    // Bytes 0x21 to 0x7E pass. A space (0x20) fails because it separates the parts of a request
    // line, and so does "é" (0xC3 0xA9 in UTF-8). An empty text passes.
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

namespace http_detail {

Error step_error(std::string_view step, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        return Error(kTimedOut).context(step);
    }
    return Error(ec.message()).context(step);
}

}  // namespace http_detail

bool is_timeout(const Error& error) {
    const auto& chain = error.chain();
    return std::find(chain.begin(), chain.end(), kTimedOut) != chain.end();
}

std::string http_status_text(unsigned status) {
    // The registered reason phrases; Beast also knows a few unofficial codes (such as 599),
    // which count as unknown here.
    static constexpr unsigned kRegistered[] = {
        100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
        302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408,
        409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 426,
        428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
    bool registered =
        std::find(std::begin(kRegistered), std::end(kRegistered), status) != std::end(kRegistered);
    auto known = http::int_to_status(status);
    // Both tests are needed: the list shuts out Beast's unofficial codes, and the second covers a
    // listed code that Beast itself does not know.
    std::string reason = registered && known != http::status::unknown
                             ? std::string(http::obsolete_reason(known))
                             : std::string("<unknown status code>");
    return std::to_string(status) + " " + reason;
}

// Both parameters are taken by value: an awaitable starts only when awaited, and by then a
// reference to the caller's temporary could be dead.
asio::awaitable<Result<HttpResponse>> http_request(std::string url, HttpRequest request) {
    auto parsed = parse_url(url);
    if (!parsed) {
        co_return std::move(parsed).error();
    }
    co_return co_await http_request(std::move(parsed).value(), std::move(request));
}

asio::awaitable<Result<HttpResponse>> http_request(Url url, HttpRequest request) {
    if (url.scheme != "http" && url.scheme != "https") {
        co_return Error("adresse invalide : http:// ou https:// attendu");
    }
    if (!printable_ascii(url.target) || !printable_ascii(url.authority)) {
        co_return Error("adresse invalide : caractère interdit");
    }
    for (const auto& header : request.headers) {
        if (auto checked = check_header_value(header.second); !checked) {
            co_return checked.error();
        }
    }
    http_detail::Outgoing req;
    req.method_string(request.method);
    req.target(url.target);
    req.version(11);
    req.set(http::field::host, url.authority);
    req.set(http::field::connection, "close");
    for (const auto& header : request.headers) {
        // set replaces a field of the same name, so a caller's header overrides the Host and
        // Connection set above, and the last of two equal names wins. Content-Type is set later,
        // so with a body the request's content_type wins over a header.
        req.set(header.first, header.second);
    }
    if (request.body) {
        req.set(http::field::content_type, request.content_type);
        req.body() = std::move(*request.body);
    }
    // Derives the length header from the body, so it must come after the body is in place.
    req.prepare_payload();

    // A fixed point in time, not a duration restarted at each step: with a limit of 15 s, a
    // look-up that takes 4 s leaves 11 s for the connection, TLS and the exchange together.
    const auto deadline = std::chrono::steady_clock::now() + request.limit;
    auto ex = co_await asio::this_coro::executor;
    Result<Endpoints> endpoints =
        co_await resolve_host(url.host, url.port, deadline - std::chrono::steady_clock::now());
    if (!endpoints) {
        co_return std::move(endpoints).error();
    }

    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);  // bounds the connection and every later step
    // Given the whole list, Beast tries the endpoints in turn until one connects, all under the
    // same expiry.
    auto connected = co_await stream.async_connect(endpoints.value(), tuple_awaitable);
    if (std::get<0>(connected)) {
        co_return http_detail::step_error(
            "connexion à " + url.host + ":" + std::to_string(url.port), std::get<0>(connected));
    }
    if (url.secure()) {
        // Awaited here, not handed back to the caller, because stream and req live in this
        // coroutine's frame and the exchange holds references to them. It gets the host name,
        // since the connected address would not do for verifying the certificate.
        co_return co_await http_detail::exchange_tls(stream, req, request.max_body, url.host);
    }
    co_return co_await http_detail::exchange_plain(stream, req, request.max_body, url.host);
}

}  // namespace vz

#include "network/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "network/tls.hpp"

#include <algorithm>

namespace vz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream,
                                               http::request<http::string_body>& req,
                                               std::size_t max_body) {
    auto [wec, written] = co_await http::async_write(stream, req, tuple_awaitable);
    if (wec) {
        co_return Error(wec.message());
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    auto [hec, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (hec) {
        co_return Error(hec.message());
    }
    HttpResponse res;
    res.status = parser.get().result_int();
    auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (bec) {
        res.body_error = Error(bec.message());
    } else {
        res.body = std::move(parser.get().body());
    }
    co_return res;
}

}  // namespace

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
    std::string reason = registered && known != http::status::unknown
                             ? std::string(http::obsolete_reason(known))
                             : std::string("<unknown status code>");
    return std::to_string(status) + " " + reason;
}

asio::awaitable<Result<HttpResponse>> http_request(HttpRequest request) {
    auto url = parse_url(request.url);
    if (!url) {
        co_return std::move(url).error();
    }
    if (url->scheme != "http" && url->scheme != "https") {
        co_return Error("adresse invalide : http:// ou https:// attendu");
    }
    for (const auto& [name, value] : request.headers) {
        if (auto checked = check_header_value(value); !checked) {
            co_return checked.error();
        }
    }
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(url->target);
    req.version(11);
    req.set(http::field::host, url->authority);
    req.set(http::field::connection, "close");
    for (const auto& [name, value] : request.headers) {
        req.set(name, value);
    }
    if (request.body) {
        req.set(http::field::content_type, request.content_type);
        req.body() = *request.body;
    }
    req.prepare_payload();

    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + request.limit;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto resolved =
        co_await (resolver.async_resolve(url->host, std::to_string(url->port), tuple_awaitable) ||
                  timer.async_wait(tuple_awaitable));
    if (resolved.index() == 1) {
        co_return Error(asio::error::make_error_code(asio::error::timed_out).message());
    }
    auto [rec, endpoints] = std::get<0>(resolved);
    if (rec) {
        co_return Error(rec.message());
    }
    beast::tcp_stream tcp_stream(ex);
    tcp_stream.expires_at(deadline);
    auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, tuple_awaitable);
    if (cec) {
        co_return Error(cec.message());
    }
    if (!url->secure()) {
        co_return co_await exchange(tcp_stream, req, request.max_body);
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), client_tls_context());
    if (auto prepared = prepare_tls_handle(tls.native_handle(), url->host); !prepared) {
        co_return prepared.error();
    }
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) {
        co_return Error(hec.message());
    }
    co_return co_await exchange(tls, req, request.max_body);
}

}  // namespace vz

// The HTTP exchange over TLS: Beast's HTTP and TLS operations for this stream kind live here only.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "network/http_exchange.hpp"
#include "network/tls.hpp"

namespace vz::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<Result<HttpResponse>> exchange_tls(beast::tcp_stream& stream, Outgoing& request,
                                                   std::size_t max_body, const std::string& host) {
    // The TLS stream takes over the connection: the caller's stream is left moved-from, and the
    // connection ends with this local object when the coroutine finishes.
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), client_tls_context());
    // The handle is set up for this host before the handshake, which runs with whatever it then
    // holds.
    if (auto prepared = prepare_tls_handle(tls.native_handle(), host); !prepared) {
        co_return prepared.error();
    }
    auto shaken = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
    // The tuple form delivers a failed handshake as a value, so it becomes a Result rather than an
    // exception.
    if (std::get<0>(shaken)) {
        co_return step_error("TLS avec " + host, std::get<0>(shaken));
    }
    co_return co_await exchange(tls, request, max_body, host);
}

}  // namespace vz::http_detail

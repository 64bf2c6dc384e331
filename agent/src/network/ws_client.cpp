#include "network/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "network/tls.hpp"

namespace vz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WsClient::Impl {
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    beast::flat_buffer buffer;
    bool ended = false;
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error from(const boost::system::error_code& ec) {
    return Error(ec.message());
}

// Upgrades an open stream; fills the failure on error.
template <class Ws>
asio::awaitable<bool> upgrade(Ws& ws, const Url& url, const HeaderList& headers,
                              const WsClient::Limits& limits, WsConnectFailure& failure) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.step;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        for (const auto& [name, value] : headers) {
            req.set(name, value);
        }
    }));
    ws.read_message_max(limits.max_message);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, url.authority, url.target, tuple_awaitable);
    if (ec) {
        failure.http_status = ec == websocket::error::upgrade_declined ? res.result_int() : 0;
        failure.error = from(ec);
        co_return false;
    }
    co_return true;
}

template <class Ws>
asio::awaitable<WsRead> read_from(Ws& ws, WsClient::Impl& impl) {
    for (;;) {
        impl.buffer.clear();
        auto [ec, n] = co_await ws.async_read(impl.buffer, tuple_awaitable);
        if (ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            impl.ended = true;
            co_return WsClosed{};
        }
        if (ec) {
            impl.ended = true;
            co_return from(ec);
        }
        if (ws.got_text()) {
            co_return beast::buffers_to_string(impl.buffer.data());
        }
        // Binary data: not for us.
    }
}

template <class Ws>
asio::awaitable<Status> write_to(Ws& ws, std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    if (ec) {
        co_return from(ec);
    }
    co_return ok();
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

asio::awaitable<WsClient::ConnectResult> WsClient::connect(Url url, HeaderList headers,
                                                           Limits limits) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(limits.step);
    auto resolved =
        co_await (resolver.async_resolve(url.host, std::to_string(url.port), tuple_awaitable) ||
                  timer.async_wait(tuple_awaitable));
    if (resolved.index() == 1) {
        co_return WsConnectFailure{0, from(asio::error::timed_out)};
    }
    auto [rec, endpoints] = std::get<0>(resolved);
    if (rec) {
        co_return WsConnectFailure{0, from(rec)};
    }

    beast::tcp_stream tcp_stream(ex);
    tcp_stream.expires_after(limits.step);
    auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, tuple_awaitable);
    if (cec) {
        co_return WsConnectFailure{0, from(cec)};
    }
    tcp_stream.socket().set_option(tcp::no_delay(true));

    auto impl = std::make_unique<Impl>();
    WsConnectFailure failure;
    if (url.secure()) {
        auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), client_tls_context());
        if (auto prepared = prepare_tls_handle(ws->next_layer().native_handle(), url.host);
            !prepared) {
            co_return WsConnectFailure{0, prepared.error()};
        }
        beast::get_lowest_layer(*ws).expires_after(limits.step);
        auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                               tuple_awaitable);
        if (hec) {
            co_return WsConnectFailure{0, from(hec)};
        }
        if (!co_await upgrade(*ws, url, headers, limits, failure)) {
            co_return failure;
        }
        impl->ws = std::move(ws);
    } else {
        auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
        if (!co_await upgrade(*ws, url, headers, limits, failure)) {
            co_return failure;
        }
        impl->ws = std::move(ws);
    }
    co_return std::make_unique<WsClient>(std::move(impl));
}

asio::awaitable<WsRead> WsClient::read() {
    if (impl_->ended) {
        co_return WsClosed{};
    }
    if (auto* plain = std::get_if<0>(&impl_->ws)) {
        co_return co_await read_from(**plain, *impl_);
    }
    co_return co_await read_from(*std::get<1>(impl_->ws), *impl_);
}

void WsClient::abort() {
    boost::system::error_code ec;
    std::visit([&](auto& ws) { beast::get_lowest_layer(*ws).socket().close(ec); }, impl_->ws);
    impl_->ended = true;
}

asio::awaitable<Status> WsClient::send_text(std::string text) {
    if (auto* plain = std::get_if<0>(&impl_->ws)) {
        co_return co_await write_to(**plain, std::move(text));
    }
    co_return co_await write_to(*std::get<1>(impl_->ws), std::move(text));
}

}  // namespace vz

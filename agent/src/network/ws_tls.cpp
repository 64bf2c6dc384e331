// The TLS (wss://) kind of WsClient: the chain and the URL's host are verified before the upgrade.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "network/tls.hpp"
#include "network/ws_stream.hpp"

namespace vz::ws_detail {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<WsClient::ConnectResult> open_tls(asio::ip::tcp::socket socket, const Url& url,
                                                  const HeaderList& headers,
                                                  const WsClient::Limits& limits) {
    const std::string where = "négociation TLS avec " + url.host;
    auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), client_tls_context());
    if (auto prepared = prepare_tls_handle(ws->next_layer().native_handle(), url.host); !prepared) {
        co_return WsConnectFailure{0, prepared.error().context(where)};
    }
    beast::get_lowest_layer(*ws).expires_after(limits.step);
    auto done =
        co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (std::get<0>(done)) {
        co_return WsConnectFailure{0, Error(std::get<0>(done).message()).context(where)};
    }
    co_return co_await StreamClient<TlsWs>::upgrade(std::move(ws), url, headers, limits);
}

}  // namespace vz::ws_detail

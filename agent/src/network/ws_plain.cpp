// The plain (ws://) kind of WsClient.
#include "network/ws_stream.hpp"

namespace vz::ws_detail {

using PlainWs = websocket::stream<beast::tcp_stream>;

asio::awaitable<WsClient::ConnectResult> open_plain(asio::ip::tcp::socket socket, const Url& url,
                                                    const HeaderList& headers,
                                                    const WsClient::Limits& limits) {
    auto ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
    co_return co_await StreamClient<PlainWs>::upgrade(std::move(ws), url, headers, limits);
}

}  // namespace vz::ws_detail

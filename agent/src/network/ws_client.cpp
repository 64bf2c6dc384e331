#include "network/ws_client.hpp"

#include "network/ws_kinds.hpp"

namespace vz {

boost::asio::awaitable<WsClient::ConnectResult> WsClient::connect(Url url, HeaderList headers,
                                                                  Limits limits,
                                                                  NameLookup lookup) {
    auto socket = co_await connect_tcp(url.host, url.port, limits.step, lookup);
    if (!socket) {
        co_return WsConnectFailure{0, std::move(socket).error()};
    }
    if (url.secure()) {
        co_return co_await ws_detail::open_tls(std::move(socket).value(), url, headers, limits);
    }
    co_return co_await ws_detail::open_plain(std::move(socket).value(), url, headers, limits);
}

}  // namespace vz

// The two stream kinds of WsClient, each compiled in its own translation unit (ws_plain.cpp,
// ws_tls.cpp). Only ws_client.cpp calls them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/ws_client.hpp"

namespace vz::ws_detail {

// Upgrade a connected socket to a WebSocket (after a TLS handshake for the second).
boost::asio::awaitable<WsClient::ConnectResult> open_plain(boost::asio::ip::tcp::socket socket,
                                                           const Url& url,
                                                           const HeaderList& headers,
                                                           const WsClient::Limits& limits);
boost::asio::awaitable<WsClient::ConnectResult> open_tls(boost::asio::ip::tcp::socket socket,
                                                         const Url& url, const HeaderList& headers,
                                                         const WsClient::Limits& limits);

}  // namespace vz::ws_detail

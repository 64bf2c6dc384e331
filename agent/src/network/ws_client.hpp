// A WebSocket client over TCP or TLS, for the agent's link to the rendezvous server.
//
// One connection, used from one strand: at most one read and one write in flight. Pings are
// answered by the client itself; binary messages are passed over. No Beast header leaks out of
// here: the stream types are instantiated once, in ws_client.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "network/url.hpp"

namespace vz {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsClosed {};
// One read: a text message, the end of the link (close frame, end of stream, or any read after
// a failure), or the failure itself.
using WsRead = std::variant<std::string, WsClosed, Error>;

// Why a connection could not be opened. http_status is the server's status when it answered
// the upgrade request with something other than 101; 0 otherwise.
struct WsConnectFailure {
    unsigned http_status = 0;
    Error error;
};

class WsClient {
  public:
    struct Limits {
        // Each step of the opening (name look-up, TCP connect, TLS handshake, upgrade).
        std::chrono::steady_clock::duration step = std::chrono::seconds(15);
        std::size_t max_message = 16 * 1024 * 1024;
    };
    using ConnectResult = std::variant<std::unique_ptr<WsClient>, WsConnectFailure>;

    // Opens ws:// or wss:// with the extra request headers (values already checked).
    static boost::asio::awaitable<ConnectResult> connect(Url url, HeaderList headers,
                                                         Limits limits);

    ~WsClient();  // drops the connection without a close frame

    boost::asio::awaitable<Status> send_text(std::string text);
    boost::asio::awaitable<WsRead> read();

    // Closes the TCP connection at once (no close frame): a pending read completes. Call it on
    // the connection's strand.
    void abort();

    struct Impl;
    explicit WsClient(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz

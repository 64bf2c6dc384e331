// A WebSocket client over TCP or TLS, for the agent's link to the rendezvous server.
//
// One connection, used from one strand: at most one read and one write in flight at a time (a read
// and a write may overlap). Pings are answered by the client itself; binary messages are passed
// over; a link on which the server sends nothing at all for `idle` is closed (the client sends a
// ping halfway through, which any live server answers). Every operation honours terminal
// cancellation. No Beast header leaks out of here: each stream kind is instantiated once, in
// ws_plain.cpp and ws_tls.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "network/connect.hpp"
#include "network/url.hpp"

namespace vz {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsClosed {};
// One read: a text message, the end of the link (close frame, end of stream, or any read after
// a failure), or the failure itself.
using WsRead = std::variant<std::string, WsClosed, Error>;

// Why a connection could not be opened. http_status is the server's status when it answered
// the upgrade request with something other than 101; 0 otherwise. The error names the host and
// the step that failed.
struct WsConnectFailure {
    unsigned http_status = 0;
    Error error;
};

class WsClient {
  public:
    struct Limits {
        // Each step of the opening: name look-up, TCP connection, TLS handshake, upgrade.
        std::chrono::steady_clock::duration step = std::chrono::seconds(15);
        // Once open: the longest time without a byte from the server.
        std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
        std::size_t max_message = 1024 * 1024;
    };
    using ConnectResult = std::variant<std::unique_ptr<WsClient>, WsConnectFailure>;

    // Opens ws:// or wss:// with the extra request headers (values already checked). TLS
    // verifies the chain and the URL's host.
    static boost::asio::awaitable<ConnectResult> connect(Url url, HeaderList headers, Limits limits,
                                                         NameLookup lookup = {});

    virtual ~WsClient() = default;  // drops the connection without a close frame

    // One text message, in one final frame; done once it is written.
    virtual boost::asio::awaitable<Status> send_text(std::string text) = 0;
    virtual boost::asio::awaitable<WsRead> read() = 0;

    // Closes the TCP connection at once (no close frame): pending operations complete and every
    // later read gives WsClosed. Call it on the connection's strand.
    virtual void abort() = 0;
};

}  // namespace vz

/*
 * Puts plain TCP and TLS sockets behind one type-erased stream, so that the code above can read,
 * write, shake hands and end a connection without knowing which it holds. The factories at the end
 * turn Nagle's algorithm off, wrap the socket in an implementation and hand it to an AnyStream by
 * shared pointer. Each operation then goes to the socket or to the TLS layer over it, and
 * completes through the handler it was given. A TLS stream needs its handshake before any read or
 * write.
 */
#include "any_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vz::standin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void close_socket(tcp::socket& socket, bool reset) {
    boost::system::error_code ignored;
    // Linger on with a time of 0 makes the close abort the connection: unsent data is dropped and
    // the peer gets a RST instead of the usual FIN.
    if (reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    socket.close(ignored);
}

class PlainStream final : public AnyStream::Impl {
  public:
    explicit PlainStream(tcp::socket socket) : socket_(std::move(socket)) {}

    AnyStream::executor_type get_executor() override { return socket_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, AnyStream::IoHandler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void write_some(asio::const_buffer buffer, AnyStream::IoHandler handler) override {
        socket_.async_write_some(buffer, std::move(handler));
    }
    void handshake(AnyStream::Handler handler) override {
        // Nothing to negotiate, but the handler is posted rather than called here, so it never
        // runs inside handshake() and callers see the same order as with TLS.
        asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{});
        });
    }
    void teardown(boost::beast::role_type role, AnyStream::Handler handler) override {
        // Beast posts with the handler's executor, which a type-erased handler (Boost 1.81)
        // cannot give with the blocking.never property: bind the socket's.
        boost::beast::websocket::async_teardown(
            role, socket_, asio::bind_executor(socket_.get_executor(), std::move(handler)));
    }
    void close() override { close_socket(socket_, false); }
    void reset() override { close_socket(socket_, true); }

  private:
    tcp::socket socket_;
};

class TlsStream final : public AnyStream::Impl {
  public:
    TlsStream(tcp::socket socket, asio::ssl::context& context,
              asio::ssl::stream_base::handshake_type role)
        : stream_(std::move(socket), context), role_(role) {}

    // Client side: the name the certificate must match.
    void expect_host(const std::string& host) {
        boost::system::error_code ec;
        asio::ip::make_address(host, ec);
        if (ec) {
            SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
        }
        // Both settings must be in place before the handshake: the first makes it fail on a
        // certificate chain that does not verify, the second on one issued for another host.
        stream_.set_verify_mode(asio::ssl::verify_peer);
        stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    }

    AnyStream::executor_type get_executor() override { return stream_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, AnyStream::IoHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void write_some(asio::const_buffer buffer, AnyStream::IoHandler handler) override {
        stream_.async_write_some(buffer, std::move(handler));
    }
    void handshake(AnyStream::Handler handler) override {
        stream_.async_handshake(role_, std::move(handler));
    }
    void teardown(boost::beast::role_type role, AnyStream::Handler handler) override {
        boost::beast::async_teardown(
            role, stream_, asio::bind_executor(stream_.get_executor(), std::move(handler)));
    }
    // Closes the TCP socket under the TLS layer, without a close_notify; the orderly TLS shutdown
    // is in teardown().
    void close() override { close_socket(stream_.next_layer(), false); }
    void reset() override { close_socket(stream_.next_layer(), true); }

  private:
    asio::ssl::stream<tcp::socket> stream_;
    asio::ssl::stream_base::handshake_type role_;
};

// Writes go out one buffer at a time (an HTTP header, then its body): without this, Nagle's
// algorithm holds the second piece until the peer's delayed acknowledgement.
tcp::socket no_delay(tcp::socket socket) {
    boost::system::error_code ignored;
    // A failure costs only latency, so the stream is still made.
    socket.set_option(tcp::no_delay(true), ignored);
    return socket;
}

}  // namespace

AnyStream make_plain_stream(tcp::socket socket) {
    socket = no_delay(std::move(socket));
    return AnyStream(std::make_shared<PlainStream>(std::move(socket)));
}

AnyStream make_tls_stream(tcp::socket socket, asio::ssl::context& context) {
    socket = no_delay(std::move(socket));
    return AnyStream(
        std::make_shared<TlsStream>(std::move(socket), context, asio::ssl::stream_base::server));
}

AnyStream make_tls_client_stream(tcp::socket socket, asio::ssl::context& context,
                                 const std::string& host) {
    socket = no_delay(std::move(socket));
    auto stream =
        std::make_shared<TlsStream>(std::move(socket), context, asio::ssl::stream_base::client);
    // Done while the pointer still has its concrete type, and before the caller can start the
    // handshake.
    stream->expect_host(host);
    return AnyStream(std::move(stream));
}

}  // namespace vz::standin

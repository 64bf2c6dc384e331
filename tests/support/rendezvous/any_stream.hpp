// One stream type for plain TCP and TLS connections, so that the HTTP and WebSocket code above it
// is compiled once. Each operation hands a type-erased handler to the concrete stream, which lives
// in any_stream.cpp.
//
// Reads and writes move at most one buffer per call (as read_some and write_some may); the
// composed operations of Beast and Asio loop over the rest.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace vz::standin {

class AnyStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using Handler = boost::asio::any_completion_handler<void(error_code)>;

    class Impl {
      public:
        virtual ~Impl() = default;
        virtual executor_type get_executor() = 0;
        virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
        virtual void write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
        virtual void handshake(Handler handler) = 0;
        virtual void teardown(boost::beast::role_type role, Handler handler) = 0;
        virtual void close() = 0;
        virtual void reset() = 0;
    };

    AnyStream() = default;
    explicit AnyStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    executor_type get_executor() { return impl_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, std::shared_ptr<Impl> impl, boost::asio::mutable_buffer buffer) {
                impl->read_some(buffer, std::move(handler));
            },
            token, impl_, first_buffer<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, std::shared_ptr<Impl> impl, boost::asio::const_buffer buffer) {
                impl->write_some(buffer, std::move(handler));
            },
            token, impl_, first_buffer<boost::asio::const_buffer>(buffers));
    }

    // The TLS handshake; a plain stream completes at once.
    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<Impl> impl) { impl->handshake(std::move(handler)); },
            token, impl_);
    }

    template <class Token>
    auto async_teardown(boost::beast::role_type role, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [](auto handler, std::shared_ptr<Impl> impl, boost::beast::role_type r) {
                impl->teardown(r, std::move(handler));
            },
            token, impl_, role);
    }

    // Closes the TCP socket at once: pending operations end with an error, the peer sees the
    // end of the stream.
    void close() { impl_->close(); }
    // Closes the TCP socket with a reset (no orderly end of stream for the peer).
    void reset() { impl_->reset(); }

    std::shared_ptr<Impl> impl() const { return impl_; }

  private:
    template <class Buffer, class Sequence>
    static Buffer first_buffer(const Sequence& buffers) {
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return Buffer();
    }

    std::shared_ptr<Impl> impl_;
};

AnyStream make_plain_stream(boost::asio::ip::tcp::socket socket);
// The context must outlive the stream. The server side takes the handshake's server role; the
// client side sends the host name (SNI, for names only) and verifies the certificate against it.
AnyStream make_tls_stream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
AnyStream make_tls_client_stream(boost::asio::ip::tcp::socket socket,
                                 boost::asio::ssl::context& context, const std::string& host);

// Customisation points that Beast's WebSocket stream finds by argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.async_teardown(role, std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
    stream.close();
    ec = {};
}
inline void beast_close_socket(AnyStream& stream) {
    stream.close();
}

}  // namespace vz::standin

// The test client's Beast side. Like server.cpp it works on AnyStream only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <stdexcept>

#include "any_stream.hpp"
#include "network/url.hpp"
#include "rendezvous/test_client.hpp"

namespace vz::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// With this token co_await yields the error code as the first element of a tuple and does not
// throw, which is why the calls below unpack their results and test the error themselves.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The base address of the server, as the agent reads it.
Url address_of(const std::string& base_url) {
    auto url = parse_url(base_url);
    if (!url) {
        throw std::invalid_argument("bad address " + base_url + ": " + url.error().text());
    }
    return std::move(url).value();
}

// For steps where an error ends the whole operation. Thrown inside a coroutine, the exception
// reaches the caller through run_for.
void check(const boost::system::error_code& ec, const char* what) {
    if (ec) {
        throw std::runtime_error(std::string(what) + ": " + ec.message());
    }
}

// Runs one operation on the client's own io_context. Past the limit the context is stopped and
// the operation abandoned (it is destroyed with the context): the result is then nothing.
template <class T>
std::optional<T> run_for(asio::io_context& ioc, asio::awaitable<T> operation,
                         std::chrono::milliseconds limit) {
    // The completion handler writes to these locals by reference. After a timeout the context must
    // therefore not be run again: http_request and the WsClient constructor throw and drop it,
    // while send and next clear `open` and refuse further calls.
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ioc, std::move(operation), [&](std::exception_ptr e, T value) {
        done = true;
        error = e;
        if (!e) {
            result = std::move(value);
        }
    });
    // A run that finished its work leaves the context stopped, and without restart the next
    // run_for would return at once. WsClient uses one context for many operations, so this matters
    // from its second call on.
    ioc.restart();
    // Returns as soon as the operation is finished, or at the limit. Between calls nothing runs on
    // this context, so incoming data waits in the socket until the next operation.
    ioc.run_for(limit);
    if (!done) {
        ioc.stop();
        return std::nullopt;
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return result;
}

struct ClientContext {
    // Reading the system's CA store takes a while: only for https.
    explicit ClientContext(bool tls) {
        if (tls) {
            // OpenSSL's default paths can be redirected with the environment variables
            // SSL_CERT_FILE and SSL_CERT_DIR, which is a way to have a private CA accepted.
            ssl.set_default_verify_paths();
        }
    }
    // Streams abandoned at a deadline go with the io_context, before the TLS context.
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    asio::io_context ioc;
};

// Resolves, connects and shakes hands, throwing with the name of the step that failed. The URL is
// taken by value so that the coroutine frame owns it; the TLS context is a reference and must
// outlive the stream.
asio::awaitable<AnyStream> open_stream(Url url, asio::ssl::context& ssl) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), tok);
    check(resolve_error, "resolve");
    tcp::socket socket(executor);
    // A name may resolve to several addresses; async_connect tries them in turn and reports an
    // error when none accepts.
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, tok);
    check(connect_error, "connect");
    AnyStream stream = url.secure() ? make_tls_client_stream(std::move(socket), ssl, url.host)
                                    : make_plain_stream(std::move(socket));
    // Called for plain streams too, so the code from here on is the same for http and https.
    auto [handshake_error] = co_await stream.async_handshake(tok);
    check(handshake_error, "TLS handshake");
    co_return stream;
}

}  // namespace

// Sends one request on a connection of its own. An HTTP error status such as 404 is returned as an
// answer; a bad address, a failed step or a passed limit throws.
HttpAnswer http_request(const std::string& base_url, const std::string& method,
                        const std::string& target, const std::string& body,
                        const HeaderList& headers, std::chrono::milliseconds limit) {
    const Url url = address_of(base_url);
    ClientContext context(url.secure());
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, url.authority);
    // Set replaces, so a caller's header can override the host above, and of two entries with the
    // same name the last one wins.
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    // This comes after the caller's headers, so a request with a body goes out as JSON whatever
    // content type was passed. A POST gets the type even when its body is empty.
    if (!body.empty() || method == "POST") {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    request.keep_alive(false);
    // Computes Content-Length from the body, so it must follow the assignment of the body.
    request.prepare_payload();

    // Captures nothing: its arguments are moved or copied into the coroutine frame, which may
    // outlive this lambda when the operation is abandoned at the limit.
    auto exchange = [](Url where, asio::ssl::context& ssl,
                       http::request<http::string_body> message) -> asio::awaitable<HttpAnswer> {
        AnyStream stream = co_await open_stream(where, ssl);
        auto [write_error, written] = co_await http::async_write(stream, message, tok);
        check(write_error, "write");
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // 1 << 24 is 16,777,216 bytes; a longer body ends the read with an error.
        parser.body_limit(1 << 24);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, tok);
        check(read_error, "read");
        stream.close();
        const auto& response = parser.get();
        HttpAnswer answer;
        answer.status = static_cast<int>(response.result_int());
        answer.body = response.body();
        answer.content_type = std::string(response[http::field::content_type]);
        co_return answer;
    };
    auto answer = run_for(context.ioc, exchange(url, context.ssl, std::move(request)), limit);
    if (!answer) {
        throw std::runtime_error("no answer within the limit");
    }
    return *answer;
}

// The context is declared before the stream, so the stream is destroyed first, while its executor
// and TLS context still exist. The stream is optional because it can be built only once a
// connection is open.
struct WsClient::Impl {
    explicit Impl(bool tls) : context(tls) {}
    ClientContext context;
    std::optional<websocket::stream<AnyStream>> ws;
    beast::flat_buffer buffer;
    int status = 0;
    int pings = 0;
    bool open = false;
};

// Throws when no HTTP answer to the upgrade is obtained. A server that declines does not throw:
// with a 401, for example, status() is 401 and is_open() is false.
WsClient::WsClient(const std::string& base_url, const std::string& target,
                   const HeaderList& headers, std::chrono::milliseconds limit) {
    const Url url = address_of(base_url);
    impl_ = std::make_unique<Impl>(url.secure());
    Impl& impl = *impl_;
    // The captures live in this lambda object and not in the coroutine frame, so it has to be a
    // named local that is still there while run_for drives the coroutine.
    auto connect = [&impl, url, target, headers]() -> asio::awaitable<bool> {
        impl.ws.emplace(co_await open_stream(url, impl.context.ssl));
        // The decorator runs while the handshake builds its request, so it must be installed
        // before async_handshake to get the caller's headers in.
        impl.ws->set_option(
            websocket::stream_base::decorator([headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) {
                    request.set(name, value);
                }
            }));
        // Beast answers pings by itself, and does so, like this callback, from inside a read. The
        // count therefore moves only while next() is waiting.
        impl.ws->control_callback([&impl](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                ++impl.pings;
            }
        });
        websocket::response_type response;
        auto [ec] = co_await impl.ws->async_handshake(response, url.authority, target, tok);
        // Stored before the error is examined, so that the status of a declined upgrade is kept as
        // well.
        impl.status = static_cast<int>(response.result_int());
        if (ec && ec != websocket::error::upgrade_declined) {
            check(ec, "upgrade");
        }
        co_return !ec;
    };
    auto opened = run_for(impl.context.ioc, connect(), limit);
    if (!opened) {
        throw std::runtime_error("no answer to the upgrade within the limit");
    }
    impl.open = *opened;
}

WsClient::~WsClient() = default;

int WsClient::status() const {
    return impl_->status;
}

bool WsClient::is_open() const {
    return impl_->open;
}

int WsClient::pings() const {
    return impl_->pings;
}

// False means the text was not sent in full within the limit or the connection was already
// unusable. After a failure the connection stays closed to further calls.
bool WsClient::send(const std::string& text, std::chrono::milliseconds limit) {
    Impl& impl = *impl_;
    if (!impl.open) {
        return false;
    }
    // The message is a by-value parameter because asio::buffer only points at it; the frame keeps
    // it alive until the write ends.
    auto write = [&impl](std::string message) -> asio::awaitable<bool> {
        impl.ws->text(true);
        auto [ec, n] = co_await impl.ws->async_write(asio::buffer(message), tok);
        co_return !ec;
    };
    auto written = run_for(impl.context.ioc, write(text), limit);
    if (!written || !*written) {
        impl.open = false;
        return false;
    }
    return true;
}

// Waits for one whole message or the end of the connection. A timeout is final too: it abandons
// the read midway, so the following call returns Failed with "not open".
WsClient::Event WsClient::next(std::chrono::milliseconds limit) {
    Impl& impl = *impl_;
    if (!impl.open) {
        return {Kind::Failed, "not open"};
    }
    auto read = [&impl]() -> asio::awaitable<Event> {
        // async_read appends to the buffer, so without this the previous message would be returned
        // again in front of the new one.
        impl.buffer.clear();
        auto [ec, n] = co_await impl.ws->async_read(impl.buffer, tok);
        // A close by the peer is reported as its own kind, with the reason text from the close
        // frame; other errors become Failed with the error's message.
        if (ec == websocket::error::closed) {
            co_return Event{Kind::Closed, std::string(impl.ws->reason().reason.data(),
                                                      impl.ws->reason().reason.size())};
        }
        if (ec) {
            co_return Event{Kind::Failed, ec.message()};
        }
        co_return Event{impl.ws->got_text() ? Kind::Text : Kind::Binary,
                        beast::buffers_to_string(impl.buffer.data())};
    };
    auto event = run_for(impl.context.ioc, read(), limit);
    if (!event) {
        impl.open = false;
        return {Kind::Timeout, {}};
    }
    if (event->kind == Kind::Closed || event->kind == Kind::Failed) {
        impl.open = false;
    }
    return *event;
}

}  // namespace vz::standin

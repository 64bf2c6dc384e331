#include "network/http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Sockets of the page must not leak into programs the agent starts (the consent dialog): a
// child holding a connection would keep it open after the agent closed it.
void close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// One served connection.
struct Connection {
    beast::tcp_stream* stream = nullptr;    // set while its task runs
    bool counted = true;                    // false once evicted: it no longer holds a slot
    std::list<Connection*>::iterator idle;  // its place in Server::idle while it may be evicted
    bool is_idle = false;
};

struct Server {
    Server(tcp::acceptor a, HttpHandler h, HttpServerLimits l)
        : acceptor(std::move(a)),
          handler(std::move(h)),
          limits(l),
          slot_freed(acceptor.get_executor()),
          pause(acceptor.get_executor()) {}

    // A connection begins or ends waiting for a request's header (or, its answer sent, for its
    // client to close): while it waits, it may be evicted.
    void set_idle(Connection& c, bool idle_now) {
        if (idle_now && !c.is_idle) {
            c.idle = idle.insert(idle.end(), &c);
            slot_freed.cancel();  // it may be evicted now
        } else if (!idle_now && c.is_idle) {
            idle.erase(c.idle);
        }
        c.is_idle = idle_now;
    }

    // Frees the slot of the connection that has waited longest: a client that holds connections
    // open without finishing a request cannot keep others out.
    void evict_oldest_idle() {
        Connection& c = *idle.front();
        set_idle(c, false);
        c.counted = false;
        --active;
        boost::system::error_code ignored;
        c.stream->socket().close(ignored);
    }

    // Everything below is touched on the acceptor's strand only.
    tcp::acceptor acceptor;
    HttpHandler handler;
    HttpServerLimits limits;
    // Connections that hold a slot: never more than limits.max_connections, as only the accept
    // loop adds to it, and it accepts a client only once a slot is free.
    std::size_t active = 0;
    std::list<Connection*> idle;    // connections that may be evicted, longest waiting first
    asio::steady_timer slot_freed;  // cancelled when a slot is freed or may be taken
    asio::steady_timer pause;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::span_body<const char>>;

HttpHead head_of(const Request& request) {
    HttpHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    for (const auto& field : request) {
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return head;
}

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const HttpServerLimits& limits,
                                   const HttpAnswer& answer, unsigned version, bool keep_alive) {
    Response response;
    response.version(version);
    response.result(answer.status);
    for (const auto& [name, value] : answer.headers) {
        response.set(name, value);
    }
    std::string_view body =
        std::visit([](const auto& b) { return std::string_view(b); }, answer.body);
    response.body() = boost::span<const char>(body.data(), body.size());
    response.keep_alive(keep_alive);
    // No length at all on a 204: it has no body by definition.
    if (answer.status != 204) {
        response.prepare_payload();
    }
    stream.expires_after(limits.read_limit);
    auto written = co_await http::async_write(stream, response, tok);
    co_return !std::get<0>(written);
}

// Ends our side, then reads and drops what the client still sends until it closes too: closing
// with unread data would reset the connection, and the client could lose the answer (a 413 for a
// large body, for example).
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       const HttpServerLimits& limits) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(limits.read_limit);
    for (;;) {
        buffer.clear();
        auto got = co_await stream.async_read_some(buffer.prepare(kReadChunk), tok);
        if (std::get<0>(got)) {
            break;
        }
    }
    stream.socket().close(ignored);
}

asio::awaitable<HttpBody> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& parser,
                                    const HttpServerLimits& limits, std::size_t limit) {
    HttpBody body;
    if (parser.is_done()) {
        co_return body;
    }
    auto length = parser.content_length();
    if (length && *length > limit) {
        body.failure = HttpBody::Failure::TooLarge;
        body.cause = beast::error_code(http::error::body_limit).message();
        co_return body;
    }
    auto expect = parser.get().find(http::field::expect);
    if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.read_limit);
        auto sent = co_await asio::async_write(
            stream, asio::buffer(kContinue.data(), kContinue.size()), tok);
        if (std::get<0>(sent)) {
            body.failure = HttpBody::Failure::Unreadable;
            body.cause = std::get<0>(sent).message();
            co_return body;
        }
    }
    parser.body_limit(limit);
    stream.expires_after(limits.read_limit);
    auto got = co_await http::async_read(stream, buffer, parser, tok);
    auto ec = std::get<0>(got);
    if (ec == http::error::body_limit) {
        body.failure = HttpBody::Failure::TooLarge;
        body.cause = ec.message();
    } else if (ec) {
        body.failure = HttpBody::Failure::Unreadable;
        body.cause = ec.message();
    } else {
        body.text = std::move(parser.get().body());
    }
    co_return body;
}

// Notes, ahead of the parser, a header line folded onto the one before it (a line that begins
// with a space or a tab). The parser would join the two lines in silence, where another reader
// of the same bytes may not: such a request is refused instead.
class FoldWatch {
  public:
    // Takes the bytes of one request in order, each once, however they were cut; true once a
    // folded line shows before the header's end.
    bool folded(std::string_view more) {
        for (char c : more) {
            if (ended_) {
                break;
            }
            if (before_last_ == '\r' && last_ == '\n') {
                if (c == ' ' || c == '\t') {
                    return true;
                }
                ended_ = c == '\r';  // the empty line: what follows is the body
            }
            before_last_ = last_;
            last_ = c;
        }
        return false;
    }

  private:
    char before_last_ = 0;
    char last_ = 0;
    bool ended_ = false;
};

// Reads a request's header into the parser, as http::async_read_header does, and refuses a
// folded header line with the parser's own error for a line that begins with white space.
asio::awaitable<beast::error_code> read_header(beast::tcp_stream& stream,
                                               beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser) {
    FoldWatch folds;
    std::size_t fresh = buffer.size();  // the start of the next request may be read already
    for (;;) {
        if (fresh != 0) {
            const std::string_view bytes(static_cast<const char*>(buffer.data().data()),
                                         buffer.size());
            if (folds.folded(bytes.substr(bytes.size() - fresh))) {
                co_return http::error::bad_field;
            }
            beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec != http::error::need_more) {
                co_return ec;  // the header is whole, or refused
            }
        }
        auto got = co_await stream.async_read_some(buffer.prepare(kReadChunk), tok);
        fresh = std::get<1>(got);
        buffer.commit(fresh);
        auto ec = std::get<0>(got);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) {
                co_return http::error::end_of_stream;
            }
            beast::error_code end;
            parser.put_eof(end);  // partial_message: the header was cut short
            co_return end;
        }
        if (ec) {
            co_return ec;
        }
    }
}

// Elements of the comma-separated lists in the values of all fields of that name.
std::vector<std::string_view> list_elements(const Request& request, http::field name) {
    std::vector<std::string_view> elements;
    auto [first, last] = request.equal_range(name);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view element = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
                element.remove_prefix(1);
            }
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
                element.remove_suffix(1);
            }
            if (!element.empty()) {
                elements.push_back(element);
            }
        }
    }
    return elements;
}

// What the server answers by itself to a header that another reader of the same bytes could
// take otherwise (which Host it names, where its body ends); nullopt when there is no doubt.
std::optional<HttpAnswer> ambiguity_refusal(const Request& request) {
    HttpAnswer answer;
    answer.status = 400;
    answer.close = true;
    if (request.count(http::field::host) > 1) {
        return answer;
    }
    if (request.find(http::field::transfer_encoding) == request.end()) {
        return std::nullopt;
    }
    // The body's end is told by the chunked coding alone: applied last and once, without a
    // length beside it, and in HTTP/1.1, where it exists.
    const auto codings = list_elements(request, http::field::transfer_encoding);
    const auto is_chunked = [](std::string_view coding) {
        return beast::iequals(coding, "chunked");
    };
    if (request.version() < 11 || request.count(http::field::content_length) != 0 ||
        codings.empty() || !is_chunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), is_chunked) != 1) {
        return answer;
    }
    if (codings.size() > 1) {
        answer.status = 501;  // the body can be found, but not undone: no other coding is known
        return answer;
    }
    return std::nullopt;
}

// What the server answers by itself to a request its parser refuses; nullopt when the client
// went away or was too slow, and there is nobody to answer.
std::optional<HttpAnswer> parse_refusal(const beast::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;
    }
    HttpAnswer answer;
    answer.status = ec == http::error::header_limit ? 431 : 400;
    answer.close = true;
    return answer;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server,
                                       std::shared_ptr<Connection> connection, tcp::socket socket) {
    const HttpServerLimits& limits = server->limits;
    beast::tcp_stream stream(std::move(socket));
    connection->stream = &stream;
    struct Done {
        Server& server;
        Connection& connection;
        ~Done() {
            server.set_idle(connection, false);
            connection.stream = nullptr;
        }
    } done{*server, *connection};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The handler sets the body's limit; a length over it is refused there, not here.
        parser.body_limit(boost::none);
        stream.expires_after(limits.read_limit);
        server->set_idle(*connection, connection->counted);
        auto ec = co_await read_header(stream, buffer, parser);
        server->set_idle(*connection, false);
        std::optional<HttpAnswer> refusal;
        if (ec) {
            refusal = parse_refusal(ec);
            if (!refusal) {
                co_return;
            }
        } else {
            refusal = ambiguity_refusal(parser.get());
        }
        if (refusal) {
            // Named results: GCC 12 miscompiles some co_await forms inside conditions.
            bool sent = co_await write_answer(stream, limits, *refusal, 11, false);
            if (sent) {
                server->set_idle(*connection, connection->counted);
                co_await close_gracefully(stream, buffer, limits);
            }
            co_return;
        }
        const unsigned version = parser.get().version();
        HttpStep step = server->handler(head_of(parser.get()));
        HttpAnswer answer;
        if (auto* need = std::get_if<HttpNeedBody>(&step)) {
            HttpBody body = co_await read_body(stream, buffer, parser, limits, need->limit);
            answer = need->then(std::move(body));
        } else {
            answer = std::move(std::get<HttpAnswer>(step));
        }
        // A body left unread (not wanted, or refused) cannot be told from the next request.
        bool keep = parser.is_done() && parser.get().keep_alive() && !answer.close;
        bool sent = co_await write_answer(stream, limits, answer, version, keep);
        if (!sent) {
            co_return;
        }
        if (!keep) {
            server->set_idle(*connection, connection->counted);
            co_await close_gracefully(stream, buffer, limits);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
    for (;;) {
        // A client waits in the listen queue.
        auto waited = co_await server->acceptor.async_wait(tcp::acceptor::wait_read, tok);
        boost::system::error_code ec = std::get<0>(waited);
        if (!ec && server->active >= server->limits.max_connections) {
            // Full: the client takes the slot of the connection that has waited longest for a
            // header; when none waits, it stays in the queue until a connection ends or begins
            // to wait. The slot is freed before the accept, while nothing else can take it: a
            // connection that begins a request meanwhile keeps its own.
            if (server->idle.empty()) {
                server->slot_freed.expires_at(asio::steady_timer::time_point::max());
                co_await server->slot_freed.async_wait(tok);
                continue;
            }
            server->evict_oldest_idle();
        }
        tcp::socket socket(server->acceptor.get_executor());
        if (!ec) {
            auto accepted = co_await server->acceptor.async_accept(tok);
            ec = std::get<0>(accepted);
            socket = std::move(std::get<1>(accepted));
        }
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            // Out of descriptors, for example: wait a little rather than spin.
            server->pause.expires_after(kAcceptPause);
            co_await server->pause.async_wait(tok);
            continue;
        }
        close_on_exec(socket.native_handle());
        ++server->active;
        auto connection = std::make_shared<Connection>();
        asio::co_spawn(server->acceptor.get_executor(),
                       serve_connection(server, connection, std::move(socket)),
                       [server, connection](const std::exception_ptr&) {
                           if (connection->counted) {
                               --server->active;
                           }
                           server->slot_freed.cancel();
                       });
    }
}

}  // namespace

const std::string* HttpHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

struct HttpListener::Impl {
    tcp::acceptor acceptor;
    std::uint16_t port;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

std::uint16_t HttpListener::port() const {
    return impl_->port;
}

Result<HttpListener> http_listen(const asio::any_io_executor& executor, const std::string& address,
                                 std::uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        return Error::system(ec);
    }
    tcp::endpoint endpoint(ip, port);
    // One strand for the whole server: the connection count and every connection share it.
    tcp::acceptor acceptor(asio::make_strand(executor));
    if (acceptor.open(endpoint.protocol(), ec); ec) {
        return Error::system(ec);
    }
    close_on_exec(acceptor.native_handle());
    if (acceptor.bind(endpoint, ec); ec) {
        return Error::system(ec);
    }
    // The longest queue the system allows: connections beyond it would wait for their client's
    // next connection attempt (a second or more) while the server could take them at once.
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return Error::system(ec);
    }
    auto bound = acceptor.local_endpoint(ec);
    if (ec) {
        return Error::system(ec);
    }
    return HttpListener(std::make_unique<HttpListener::Impl>(
        HttpListener::Impl{std::move(acceptor), bound.port()}));
}

void http_serve(HttpListener listener, HttpHandler handler, HttpServerLimits limits) {
    auto server =
        std::make_shared<Server>(std::move(listener.impl_->acceptor), std::move(handler), limits);
    auto executor = server->acceptor.get_executor();
    asio::co_spawn(executor, accept_loop(std::move(server)), asio::detached);
}

}  // namespace vz

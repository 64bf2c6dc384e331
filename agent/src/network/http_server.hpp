// A small HTTP/1.1 server on plain TCP, for the agent's loopback page. Beast stays inside
// http_server.cpp.
//
// Each request reaches the handler in two steps: its header first, and its body only when the
// handler asks for it, so that a request can be refused before a byte of its body is read. The
// handler runs on the server's strand and must not block.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace vz {

// A request as far as its header.
struct HttpHead {
    std::string method;
    std::string target;                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

    // The value of the first header of that name (names compare without regard to case), or
    // nullptr.
    const std::string* header(std::string_view name) const;
};

struct HttpAnswer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Owned text, or a view of text that outlives the server (the embedded page).
    std::variant<std::string, std::string_view> body;
    bool close = false;  // close the connection after this answer
};

// A request's body as the server could read it.
struct HttpBody {
    enum class Failure { None, TooLarge, Unreadable };
    Failure failure = Failure::None;
    std::string text;   // the whole body when failure is None
    std::string cause;  // the reader's message otherwise
};

// The handler wants the body, at most `limit` bytes, and answers with `then`.
struct HttpNeedBody {
    std::size_t limit = 0;
    std::function<HttpAnswer(HttpBody)> then;
};

using HttpStep = std::variant<HttpAnswer, HttpNeedBody>;
using HttpHandler = std::function<HttpStep(const HttpHead&)>;

struct HttpServerLimits {
    // Connections served at once, never more. Beyond it, a new client takes the slot of the
    // connection that has waited longest for a request's header (which is closed); when none
    // waits, further clients wait in the listen queue.
    std::size_t max_connections = 64;
    // To read a request's header, to read its body and to write the answer: a slow or silent
    // client cannot keep a connection for longer.
    std::chrono::steady_clock::duration read_limit = std::chrono::seconds(10);
};

// A bound, listening TCP socket that nobody serves yet.
class HttpListener {
  public:
    HttpListener(HttpListener&&) noexcept;
    HttpListener& operator=(HttpListener&&) noexcept;
    ~HttpListener();

    std::uint16_t port() const;

  private:
    struct Impl;
    explicit HttpListener(std::unique_ptr<Impl> impl);
    friend Result<HttpListener> http_listen(const boost::asio::any_io_executor&, const std::string&,
                                            std::uint16_t);
    friend void http_serve(HttpListener, HttpHandler, HttpServerLimits);
    std::unique_ptr<Impl> impl_;
};

// Binds to the address (an IP address text) and port (0: the system chooses) and listens with the
// longest backlog the system allows. The error is the system's text of the failed step.
Result<HttpListener> http_listen(const boost::asio::any_io_executor& executor,
                                 const std::string& address, std::uint16_t port);

// Serves the listener's connections as a detached task on its executor, until that executor's
// context stops; nothing waits for the task. Answers the handler does not give, after which the
// connection closes: 400 (431 for a header over 64 KiB) to a request the parser refuses, and 400
// to one that another reader could take otherwise: more than one Host field, a header line
// folded onto the one before, a Transfer-Encoding beside a Content-Length, in HTTP/1.0, or whose
// codings do not end with one chunked; 501 to other codings under chunked. A connection also
// closes after an answer that asks for it, after a request whose body was not read whole, and
// at the client's wish.
void http_serve(HttpListener listener, HttpHandler handler, HttpServerLimits limits = {});

}  // namespace vz

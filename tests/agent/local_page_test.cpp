// The agent's local page over real loopback connections: the request guard, the routes, the body
// and query readers, and the server's connection handling. A small blocking client sends exactly
// the bytes each case needs (a missing Host header, a forged one, a chunked body).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch.hpp"
#include "agent/start.hpp"
#include "eventually.hpp"
#include "held_connections.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"
#include "ui/local_page.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What Client::reply() understood of one answer. Headers stay in a vector in the order they
// arrived, so a repeated name keeps its separate entries and header() finds the first of them.
struct Reply {
    int status = 0;  // 0: the connection ended before an answer
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Matches exactly, so the name must be passed in lower case, the form reply() stores. Null
    // means the header was absent, which several tests assert. The pointer leads into this Reply's
    // own vector and is valid only while that Reply lives unchanged.
    const std::string* header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }
};

// One TCP connection to the server. Reads give up after 10 s, so a server that never answers
// fails the test instead of hanging it.
class Client {
  public:
    // Connects at once and records the outcome in connected_ instead of throwing, so a test has to
    // ask connected() or notice a failed send() or a status of 0.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // One limit for both directions. An expired receive makes recv return -1, not 0, which
        // lets fill() tell a server that stays silent from one that has closed.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order, hence htons and htonl.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    // The destructor closes fd_. A copy would hold the same descriptor and close it a second time,
    // perhaps after the number had been given to another connection.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // False when the server ended the connection before taking everything.
    bool send(std::string_view bytes) {
        // A single send may take just part of the bytes, above all with the bodies of two
        // mebibytes, so the loop drops what was taken and goes on with the rest.
        while (!bytes.empty()) {
            // With MSG_NOSIGNAL, writing to a connection the server has closed returns an error.
            // Without it, SIGPIPE would end the whole test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Takes exactly one answer off the stream and leaves later bytes in buffer_ for the next call.
    // That is how one connection can carry several answers, such as a 100 followed by a 204. If
    // the stream ends or times out before the header is complete, the Reply comes back with status
    // 0.
    Reply reply() {
        Reply r;
        std::size_t end;
        // The search starts again from the front of the buffer after each read, so a blank line
        // split between two reads is still found.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return r;
            }
        }
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        // In "HTTP/1.1 204 No Content" the first eight characters are the version and the ninth is
        // a space, so the three digits of the status start at index 9.
        r.status = std::stoi(head.substr(9, 3));
        // Stays 0 for an answer without Content-Length, such as a 204 or a 100, and the body is
        // then empty. Chunked answers are not decoded here.
        std::size_t length = 0;
        // line_end is the end of the line just handled; the next one starts two characters on,
        // after the CRLF. For the last header line find() gives npos, substr then takes the rest
        // of head, and the loop ends. A head made of the status line alone skips the loop.
        while (line_end != std::string::npos) {
            std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string line = head.substr(start, line_end - start);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive, so they are lowered once here. The cast to
            // unsigned char is needed because tolower is undefined for negative values other than
            // EOF.
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (name == "content-length") {
                length = std::stoul(value);
            }
            r.headers.emplace_back(name, value);
        }
        // The body may come in later reads than the header. If it is cut short, the status goes
        // back to 0, so that a truncated answer is not mistaken for a complete one, even though
        // its headers are already filled in.
        while (buffer_.size() < length) {
            if (!fill()) {
                r.status = 0;
                return r;
            }
        }
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // Sends each byte in a segment of its own, so that the server reads the request in pieces.
    bool send_bytewise(std::string_view bytes) {
        // Turns off the gathering of small writes. Otherwise the kernel could hold back a byte
        // while an earlier one is unacknowledged and then send several together.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (char c : bytes) {
            if (!send(std::string_view(&c, 1))) {
                return false;
            }
        }
        return true;
    }

    // True when nothing arrives for that long. Only for what must not happen: a wrong server
    // fails it when it answers in time, and a right one never fails it.
    bool silent_for(std::chrono::milliseconds time) {
        // Bytes already read past the previous answer sit in buffer_, where poll cannot see them,
        // so the buffer has to be empty too. A close by the server also makes the socket readable,
        // and therefore counts as not silent.
        pollfd p{fd_, POLLIN, 0};
        return buffer_.empty() && ::poll(&p, 1, static_cast<int>(time.count())) == 0;
    }

    // True when the server has closed its side: the next read finds the end of the stream.
    bool closed_by_server() {
        // Reads and keeps whatever still arrives until a read fails. Only an orderly end of stream
        // sets eof_; a timeout or a reset leaves it false, so a server that keeps the connection
        // open makes this return false after the 10 s limit.
        while (fill()) {
        }
        return eof_;
    }

  private:
    // One recv, appended to buffer_. False covers the end of the stream, the timeout and errors
    // alike; eof_ says afterwards whether it was the first of these.
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = n == 0;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    // Bytes received and not yet consumed by reply(). It outlives a call because a read can bring
    // in more than one answer.
    std::string buffer_;
};

// Which X-Token line text_of() writes. None leaves the header out; Short and LastCharWrong are
// near misses of the real token, which a comparison of just a prefix would let through.
enum class Token { Right, None, Short, LastCharWrong };

// The defaults describe a request that succeeds: a GET of the state with the right Host and token.
// A test then changes just the fields it is about, and text_of() turns the result into bytes.
struct Request {
    std::string method = "GET";
    std::string target = "/api/state";
    std::optional<std::string> host = "";  // "": the right one; nullopt: no Host header
    Token token = Token::Right;
    // Without a value, no Content-Type line is sent at all, which is a case of its own for the
    // JSON routes.
    std::optional<std::string> content_type;
    std::string body;
    // Whole header lines, each with its own CRLF, copied as they are. If they contain
    // "Transfer-Encoding" in this spelling, text_of() leaves out the Content-Length.
    std::string extra_headers;
};

// Starts a real server for each test and keeps the receiving end of its command channel, so the
// test stands in for the agent loop and can look at what the routes queued. The port, the token
// and the poll stamp are read from the shared ui_.
class LocalPageTest : public testing::Test {
  protected:
    void SetUp() override { start({}); }

    // SetUp() calls this with the default limits. A test that needs others replaces runtime_ first
    // and calls it again, which also replaces the receiver and ui_ of the earlier server.
    void start(HttpServerLimits limits) {
        auto [sender, receiver] = make_channel<AgentCommand>();
        // Keeping the receiver alive keeps the channel open. Once it is destroyed, the POST routes
        // answer 503.
        receiver_.emplace(std::move(receiver));
        AgentStatus status = new_agent_status("dev_0011223344556677", "Poste", "abcd", "");
        auto ui = start_web_ui(runtime_->executor(), std::move(status), std::move(sender), limits);
        ASSERT_TRUE(ui) << ui.error().text();
        ui_ = std::move(ui).value();
    }

    // The port is known only after the start, so the Host value is built from ui_ at the time of
    // each request.
    std::string host() const { return "127.0.0.1:" + std::to_string(ui_->port); }

    // Writes the request by hand so that it can also be wrong: a missing Host, a damaged token or
    // no content type, which an ordinary HTTP client would correct or refuse to send.
    std::string text_of(const Request& req) const {
        std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
        if (req.host) {
            // An empty string stands for the right Host, so a Host line with an empty value cannot
            // be asked for through Request.
            text += "Host: " + (req.host->empty() ? host() : *req.host) + "\r\n";
        }
        std::string token = ui_->token;
        switch (req.token) {
            case Token::Right:
                text += "X-Token: " + token + "\r\n";
                break;
            case Token::None:
                break;
            case Token::Short:
                text += "X-Token: " + token.substr(0, token.size() - 1) + "\r\n";
                break;
            case Token::LastCharWrong:
                // The replacement has to differ from the original: a final '0' becomes '1', and
                // any other character becomes '0'. The length stays right, so only the comparison
                // of the last character can refuse it.
                token.back() = token.back() == '0' ? '1' : '0';
                text += "X-Token: " + token + "\r\n";
                break;
        }
        if (req.content_type) {
            text += "Content-Type: " + *req.content_type + "\r\n";
        }
        // The length follows the body, so a test cannot get it wrong by accident. It is left out
        // for a chunked body because the server refuses a request that carries both.
        if (req.method == "POST" &&
            req.extra_headers.find("Transfer-Encoding") == std::string::npos) {
            text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
        }
        text += req.extra_headers + "\r\n" + req.body;
        return text;
    }

    // One request on a connection of its own, closed on return. The result of send() is ignored
    // since the server may answer before it has taken everything; a lost answer shows as status 0.
    // EXPECT is used because ASSERT returns without a value and would not compile here.
    Reply call(const Request& req) {
        Client client(ui_->port);
        EXPECT_TRUE(client.connected());
        client.send(text_of(req));
        return client.reply();
    }

    // Sends the right Host and token, so the outcome depends on the route, the body and the
    // content type. Pass nullopt to send no Content-Type.
    Reply post(const std::string& path, const std::string& body,
               std::optional<std::string> content_type = "application/json") {
        Request req;
        req.method = "POST";
        req.target = path;
        req.body = body;
        req.content_type = std::move(content_type);
        return call(req);
    }

    // Takes out what is waiting without blocking, so each call sees just the commands since the
    // previous one. Call it after the answer has been read, and not after receiver_ has been
    // reset.
    std::vector<AgentCommand> queued() {
        std::vector<AgentCommand> out;
        while (auto c = receiver_->try_receive()) {
            out.push_back(std::move(*c));
        }
        return out;
    }

    // The server writes this field while it handles a poll, at the same time as the test runs, so
    // it is read under the mutex they share.
    bool stamped() const {
        std::lock_guard lock(ui_->poll_mutex);
        return ui_->last_visible_poll.has_value();
    }

    // Held by pointer so that a test can end the running server and start another with different
    // limits.
    std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(1);
    // Optional so that a test can destroy it and play an agent loop that has ended.
    std::optional<CommandReceiver> receiver_;
    UiRef ui_;

    // Members are destroyed in reverse order, which would release ui_ and the receiver while the
    // runtime could still be running the server. Dropping the runtime first avoids that.
    void TearDown() override { runtime_.reset(); }
};

// Answers that passed the guard carry both headers; the guard's refusals carry neither, have no
// body and no content type, and end the connection.
void expect_guard_refusal(const Reply& r, Client& client) {
    // These absent headers are what tells a refusal by the guard from an error given by a route,
    // which goes through expect_page_headers().
    EXPECT_EQ(r.header("cache-control"), nullptr);
    EXPECT_EQ(r.header("x-frame-options"), nullptr);
    EXPECT_EQ(r.header("content-type"), nullptr);
    EXPECT_EQ(r.body, "");
    // Needs the same connection the answer came on, after that answer has been read: it waits for
    // the server's close.
    EXPECT_TRUE(client.closed_by_server());
}

// The ASSERTs protect the dereferences. A fatal failure leaves this helper only; the calling test
// carries on.
void expect_page_headers(const Reply& r) {
    ASSERT_NE(r.header("cache-control"), nullptr);
    EXPECT_EQ(*r.header("cache-control"), "no-store");
    ASSERT_NE(r.header("x-frame-options"), nullptr);
    EXPECT_EQ(*r.header("x-frame-options"), "DENY");
}

// The table fixes the order of the checks. A wrong Host without a token gives 403, not 401, so the
// Host comes first. An unknown path without a token gives 401, so a caller without one cannot
// learn which paths exist. Only "/" is open without a token, and it still needs the right Host.
TEST_F(LocalPageTest, GuardChecksHostThenToken) {
    const std::string port = std::to_string(ui_->port);
    // A valid port that is sure to differ from the server's: 40000 gives 40001, and 65535 gives 1
    // because 65536 is no port.
    const std::string other_port = std::to_string(ui_->port == 65535 ? 1 : ui_->port + 1);
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        std::optional<std::string> host;
        Token token;
        int status;
    };
    // An empty host means the right one, as in Request. The names are compared exactly:
    // "localhost" with the port passes, while capitals, a missing port and the IPv6 form do not.
    const Case cases[] = {
        {"right host and token", "GET", "/api/state", "", Token::Right, 200},
        {"localhost with port", "GET", "/api/state", "localhost:" + port, Token::Right, 200},
        {"capital localhost", "GET", "/api/state", "LOCALHOST:" + port, Token::Right, 403},
        {"address without port", "GET", "/api/state", "127.0.0.1", Token::Right, 403},
        {"another port", "GET", "/api/state", "127.0.0.1:" + other_port, Token::Right, 403},
        {"IPv6 loopback", "GET", "/api/state", "[::1]:" + port, Token::Right, 403},
        {"rebound name", "GET", "/api/state", "attacker.example:" + port, Token::Right, 403},
        {"no Host on the page", "GET", "/", std::nullopt, Token::None, 403},
        {"wrong Host without token", "GET", "/api/state", "evil:" + port, Token::None, 403},
        {"no token", "GET", "/api/state", "", Token::None, 401},
        {"token one short", "GET", "/api/state", "", Token::Short, 401},
        {"last character wrong", "GET", "/api/state", "", Token::LastCharWrong, 401},
        {"page without token", "GET", "/", "", Token::None, 200},
        {"page with a query", "GET", "/?t=anything", "", Token::None, 200},
        {"unknown path without token", "GET", "/nope", "", Token::None, 401},
        {"unknown path", "GET", "/nope", "", Token::Right, 404},
        {"path with capitals", "GET", "/API/STATE", "", Token::Right, 404},
        {"path with a trailing slash", "GET", "/api/state/", "", Token::Right, 404},
        {"POST on the page", "POST", "/", "", Token::None, 405},
        {"GET on a POST route", "GET", "/api/quit", "", Token::Right, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request req;
        req.method = c.method;
        req.target = c.target;
        req.host = c.host;
        req.token = c.token;
        // Not call(), because the refusal check must see this same connection being closed.
        Client client(ui_->port);
        ASSERT_TRUE(client.send(text_of(req)));
        Reply r = client.reply();
        EXPECT_EQ(r.status, c.status);
        // A 401 or 403 comes from the guard, the other statuses from behind it, and the two kinds
        // carry different headers.
        if (c.status == 401 || c.status == 403) {
            expect_guard_refusal(r, client);
        } else {
            expect_page_headers(r);
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(r.body, "");
        }
    }
    // No case may queue a command, not even the GET on /api/quit with a valid token.
    EXPECT_TRUE(queued().empty());
}

TEST_F(LocalPageTest, PageIsTheEmbeddedDocument) {
    Request req;
    req.target = "/";
    req.token = Token::None;
    Reply r = call(req);
    EXPECT_EQ(r.status, 200);
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kLocalPageHtml);
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with". The other prefix checks here use the same form.
    EXPECT_EQ(r.body.rfind("<!doctype html>", 0), 0u);
}

// A poll leaves its time in last_visible_poll only when v is 1. Other valid values and unknown
// keys get the state without a stamp, and a v that cannot be read is refused with 400.
TEST_F(LocalPageTest, StateQueryAndVisiblePollStamp) {
    struct Case {
        const char* query;
        int status;
        bool stamps;
    };
    // Names and values are percent-decoded before they are compared: %31 is "1" and %76 is "v".
    // The value is read as a number, so 001 counts as 1, while 256, a sign, an empty value or
    // trailing letters are refused. A second v is refused even if both are 1, and an empty pair
    // between two & is skipped.
    const Case cases[] = {
        {"", 200, false},         {"?v=0", 200, false},  {"?v=2", 200, false},
        {"?x=1&y", 200, false},   {"?v=1", 200, true},   {"?a=b&&v=1", 200, true},
        {"?v=%31", 200, true},    {"?%76=1", 200, true}, {"?v=001", 200, true},
        {"?v=1&v=1", 400, false}, {"?v=", 400, false},   {"?v", 400, false},
        {"?v=256", 400, false},   {"?v=1a", 400, false}, {"?v=-1", 400, false},
        {"?v=+1", 400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        {
            // Clears the stamp of the previous case, which would otherwise make the next one look
            // stamped. The block ends the lock before the request goes out: the server needs this
            // mutex to stamp, so holding it would stall the answer.
            std::lock_guard lock(ui_->poll_mutex);
            ui_->last_visible_poll.reset();
        }
        Request req;
        req.target = std::string("/api/state") + c.query;
        Reply r = call(req);
        EXPECT_EQ(r.status, c.status);
        // A refused query has already passed the guard, so its 400 carries the page's headers.
        expect_page_headers(r);
        EXPECT_EQ(stamped(), c.stamps);
        if (c.status == 400) {
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
            EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(LocalPageTest, StateIsTheOrderedSnapshotWithTextsEscapedOrKept) {
    // Changes the live status of the running server, so the next request has to show these values.
    ui_->with_status([](AgentStatus& s) {
        s.pairing_code = "123456";
        s.pairing_expires_ms = 1700000000000;
        s.consent = ConsentInfo{"s1", {"control_mouse", "view_screen"}, 1700000000001};
        s.events.emplace_back(1700000000002, "a \"q\"\nb é <b>x</b>");
        // A stray invalid byte (from a server text, say) must not cost the page its state.
        s.events.emplace_back(1700000000003, "bad \xff byte");
    });
    Reply r = call(Request{});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    // The expected text comes from the same snapshot and serializer, so the comparison covers the
    // order of the fields as well as their values.
    auto state = ui_state_snapshot(*ui_);
    // The snapshot still holds the raw byte FF, while the answer carries the replacement character
    // U+FFFD, which is EF BF BD in UTF-8. Putting it in by hand is also needed for dump(), which
    // throws on invalid UTF-8 by default. It relies on the damaged event being the last one added.
    state.events.back().second = "bad \xef\xbf\xbd byte";
    EXPECT_EQ(r.body, ui_state_json_ordered(state).dump());
    EXPECT_NE(r.body.find(R"("a \"q\"\nb é <b>x</b>")"), std::string::npos);
}

// One POST and its outcome. A command is given exactly when the body is accepted; without one, the
// case expects a refusal and an empty queue.
struct BodyCase {
    const char* path;
    std::optional<std::string> content_type;
    // May contain NUL bytes. Those cases give the string its length, since construction from a
    // plain literal stops at the first NUL: 37 is 32 bytes of JSON, the NUL and "junk".
    std::string body;
    int status;
    std::optional<AgentCommand> command;
};

const char* const kJson = "application/json";

// Three kinds of refusal are kept apart: 415 for the content type, 400 for text that is not one
// JSON value, and 422 for valid JSON of the wrong shape. An array may stand for the record, with
// its fields in order.
TEST_F(LocalPageTest, JsonBodiesBecomeCommandsOrAreRefused) {
    // Some neighbours differ on purpose. An array that is too short gives 422, one that is too
    // long 400. A known field given twice is refused with 422, while an unknown one may repeat. A
    // missing api_key becomes an empty text, but an explicit null is refused.
    const BodyCase cases[] = {
        // /api/allow
        {"/api/allow", kJson, R"({"mouse":true,"keyboard":false,"x":[1,{"y":2,"y":3}]})", 204,
         cmd::SetAllow{true, false}},
        {"/api/allow", kJson, R"([false,true])", 204, cmd::SetAllow{false, true}},
        {"/api/allow", kJson, R"({"x":1,"x":2,"mouse":true,"keyboard":true})", 204,
         cmd::SetAllow{true, true}},
        {"/api/allow", kJson, " {\"mouse\":true,\"keyboard\":true}\r\n\t ", 204,
         cmd::SetAllow{true, true}},
        {"/api/allow", kJson, R"({"mouse":true})", 422, std::nullopt},
        {"/api/allow", kJson, R"({"mouse":"yes","keyboard":false})", 422, std::nullopt},
        {"/api/allow", kJson, R"({"mouse":null,"keyboard":false})", 422, std::nullopt},
        {"/api/allow", kJson, R"({"mouse":true,"keyboard":false,"mouse":true})", 422, std::nullopt},
        {"/api/allow", kJson, R"({"Mouse":true,"keyboard":false})", 422, std::nullopt},
        {"/api/allow", kJson, R"([false])", 422, std::nullopt},
        {"/api/allow", kJson, R"(true)", 422, std::nullopt},
        {"/api/allow", kJson, R"([false,true,true])", 400, std::nullopt},
        {"/api/allow", kJson, R"({)", 400, std::nullopt},
        {"/api/allow", kJson, R"({"mouse":true,"keyboard":false}x)", 400, std::nullopt},
        {"/api/allow", kJson, R"({"mouse":true,"keyboard":false}{})", 400, std::nullopt},
        {"/api/allow", kJson, "", 400, std::nullopt},
        {"/api/allow", kJson, "{\"mouse\":true,\"keyboard\":false,\"x\":\"\xff\"}", 400,
         std::nullopt},
        // A NUL byte is not the end of the body.
        {"/api/allow", kJson, std::string("{\"mouse\":false,\"keyboard\":false}\0junk", 37), 400,
         std::nullopt},
        {"/api/allow", kJson, std::string("[true,true]\0", 12), 400, std::nullopt},
        {"/api/allow", kJson, std::string("[true,true] \0 ", 14), 400, std::nullopt},
        {"/api/consent", kJson, std::string("{\"session_id\":\"s\0\",\"accept\":true}", 33), 400,
         std::nullopt},
        // Content types: checked before the body is read.
        {"/api/allow", "text/plain", R"([true,true])", 415, std::nullopt},
        {"/api/allow", std::nullopt, R"([true,true])", 415, std::nullopt},
        {"/api/allow", "application/jsonx", R"([true,true])", 415, std::nullopt},
        {"/api/allow", "application/json; charset", R"([true,true])", 415, std::nullopt},
        {"/api/allow", "json", R"([true,true])", 415, std::nullopt},
        {"/api/allow", "application/json; charset=utf-8", R"([true,true])", 204,
         cmd::SetAllow{true, true}},
        {"/api/allow", "Application/JSON", R"([true,false])", 204, cmd::SetAllow{true, false}},
        {"/api/allow", "application/problem+json", R"([false,false])", 204,
         cmd::SetAllow{false, false}},
        {"/api/allow", R"(application/json; a="unclosed)", R"([true,true])", 415, std::nullopt},
        {"/api/allow", "application/json ;charset=utf-8;", R"([true,true])", 204,
         cmd::SetAllow{true, true}},
        {"/api/allow", R"(application/json; a="x;y"; b=c)", R"([false,true])", 204,
         cmd::SetAllow{false, true}},
        // /api/consent
        {"/api/consent", kJson, R"({"session_id":"s1","accept":false,"more":1})", 204,
         cmd::Consent{"s1", false}},
        {"/api/consent", kJson, R"(["s2",true])", 204, cmd::Consent{"s2", true}},
        {"/api/consent", kJson, R"(["s2"])", 422, std::nullopt},
        {"/api/consent", kJson, R"({"session_id":"s","accept":"true"})", 422, std::nullopt},
        {"/api/consent", kJson, R"({"accept":true})", 422, std::nullopt},
        {"/api/consent", "text/plain", R"({"session_id":"s","accept":true})", 415, std::nullopt},
        // /api/setup: texts go into the command unchanged.
        {"/api/setup", kJson, R"({"server":"  h:1  "})", 204, cmd::Configure{"  h:1  ", ""}},
        {"/api/setup", kJson, R"({"server":" a ","api_key":" k "})", 204,
         cmd::Configure{" a ", " k "}},
        {"/api/setup", kJson, R"(["h","k"])", 204, cmd::Configure{"h", "k"}},
        {"/api/setup", kJson, R"(["h"])", 204, cmd::Configure{"h", ""}},
        {"/api/setup", kJson, R"([])", 422, std::nullopt},
        {"/api/setup", kJson, R"({"api_key":"k"})", 422, std::nullopt},
        {"/api/setup", kJson, R"({"server":"h","api_key":null})", 422, std::nullopt},
        {"/api/setup", kJson, R"(["h","k",""])", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.content_type.value_or("(none)") + " " + c.body);
        Reply r = post(c.path, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << r.body;
        expect_page_headers(r);
        // Drained for each case, refused ones included, so that a command queued by mistake is
        // caught here and does not turn up in the next case.
        auto commands = queued();
        if (c.command) {
            // Fatal, because the next line indexes the first element.
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0], *c.command);
            EXPECT_EQ(r.header("content-type"), nullptr);
            // A 204 has no body, and HTTP does not allow it a Content-Length.
            EXPECT_EQ(r.header("content-length"), nullptr);
            EXPECT_EQ(r.body, "");
            continue;
        }
        EXPECT_TRUE(commands.empty());
        ASSERT_NE(r.header("content-type"), nullptr);
        EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
        // Only the fixed beginning of the message is compared; the detail that follows depends on
        // the error found.
        const char* prefix =
            c.status == 415   ? "Expected request with `Content-Type: application/json`"
            : c.status == 422 ? "Failed to deserialize the JSON body into the target type: "
                              : "Failed to parse the request body as JSON: ";
        EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    }
}

// A JSON body of exactly `size` bytes: the allow record padded with spaces.
std::string allow_body_of_size(std::size_t size) {
    // The record takes 30 bytes, so size must be at least that, or resize would cut it. Spaces
    // after a JSON value are allowed, so the padded body still parses and only its size can be the
    // reason for a refusal.
    std::string body = R"({"mouse":true,"keyboard":true})";
    body.resize(size, ' ');
    return body;
}

TEST_F(LocalPageTest, BodyLimitIsTwoMebibytesAndALargerBodyGetsItsAnswer) {
    // A body of exactly the limit is accepted; the loop below goes one byte over. The queue is
    // emptied at once so that the check at the end sees just the large requests.
    EXPECT_EQ(post("/api/allow", allow_body_of_size(kLocalPageBodyLimit)).status, 204);
    EXPECT_EQ(queued().size(), 1u);

    // The client writes the whole body before it reads: the server must take it in and answer,
    // not drop the connection under it. Announced with a length, or chunked.
    Request req;
    req.method = "POST";
    req.target = "/api/allow";
    req.content_type = kJson;
    // Both rounds reuse req, and the order matters: extra_headers is still empty in the first, so
    // text_of() announces a length, and once set for the second it would stay.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        std::string body = allow_body_of_size(kLocalPageBodyLimit + 1);
        if (chunked) {
            req.extra_headers = "Transfer-Encoding: chunked\r\n";
            char size[32];
            // Chunk sizes are written in hexadecimal: with a limit of 2097152 bytes, the body of
            // 2097153 is announced as "200001".
            std::snprintf(size, sizeof size, "%zx\r\n", body.size());
            // The whole body as a single chunk, then the chunk of size zero and the empty line
            // that end it.
            req.body = size + body + "\r\n0\r\n\r\n";
        } else {
            req.body = body;
        }
        Client client(ui_->port);
        // Fails if the server closes while the body is still being written, since send() returns
        // true only after everything has been taken.
        ASSERT_TRUE(client.send(text_of(req)));
        Reply r = client.reply();
        EXPECT_EQ(r.status, 413);
        expect_page_headers(r);
        EXPECT_EQ(r.body.rfind("Failed to buffer the request body: ", 0), 0u) << r.body;
        EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(LocalPageTest,
       RoutesWithoutFieldsIgnoreTheirBodyAndAllPostRoutesAnswer503OnceTheLoopIsGone) {
    // These three routes check neither the content type nor the JSON: plain text, no type at all
    // and an empty object are equally accepted.
    EXPECT_EQ(post("/api/stop", "not json", "text/plain").status, 204);
    EXPECT_EQ(post("/api/pairing-code", "", std::nullopt).status, 204);
    EXPECT_EQ(post("/api/quit", "{}").status, 204);
    // Each answer was read before the next request was sent, so the order in the queue is the
    // order of the calls.
    EXPECT_EQ(queued(),
              (std::vector<AgentCommand>{cmd::StopSession{}, cmd::NewPairingCode{}, cmd::Quit{}}));

    receiver_.reset();  // the agent loop has ended
    // The bodies are valid for their routes, so a 503 can only come from the closed channel and
    // not from a refused body.
    const std::pair<const char*, const char*> posts[] = {
        {"/api/consent", R"(["s",true])"}, {"/api/stop", ""},         {"/api/allow", "[true,true]"},
        {"/api/setup", R"(["h"])"},        {"/api/pairing-code", ""}, {"/api/quit", "{}"},
    };
    for (const auto& [path, body] : posts) {
        SCOPED_TRACE(path);
        Reply r = post(path, body);
        EXPECT_EQ(r.status, 503);
        expect_page_headers(r);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("content-type"), nullptr);
    }
    // The page and the state do not need the agent loop, so they go on answering after it has
    // ended.
    Request page;
    page.target = "/";
    EXPECT_EQ(call(page).status, 200);
    EXPECT_EQ(call(Request{}).status, 200);
}

// The three answers come over a single connection, which works only if each one ends exactly where
// its Content-Length says and the server keeps reading afterwards.
TEST_F(LocalPageTest, ConnectionStaysOpenBetweenRequestsAndAMalformedRequestIsRefused) {
    Client client(ui_->port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(text_of(Request{})));
        EXPECT_EQ(client.reply().status, 200);
    }
    Client garbage(ui_->port);
    ASSERT_TRUE(garbage.send("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_EQ(garbage.reply().status, 400);
    EXPECT_TRUE(garbage.closed_by_server());
}

// A request that two readers could take in two ways (which Host, where the body ends, what a
// line folded onto the next belongs to) is refused before it reaches the guard, and its
// connection ends. Each case is a POST to /api/allow with header lines of its own.
TEST_F(LocalPageTest, RequestsReadableTwoWaysAreRefusedBeforeTheGuard) {
    // The requests are put together by hand because text_of() writes at most one Host line and
    // always completes the headers itself.
    const std::string port_host = host();
    const std::string host_line = "Host: " + port_host + "\r\n";
    const std::string token_line = "X-Token: " + ui_->token + "\r\n";
    const std::string plain = "[true,true]";
    // The chunk size "b" is hexadecimal for 11, the length of [true,true], and equals the
    // Content-Length below. In the case that sends both, the two therefore agree, and it is
    // refused all the same.
    const std::string chunked = "b\r\n[true,true]\r\n0\r\n\r\n";
    const std::string length = "Content-Length: 11\r\n";
    struct Case {
        const char* what;
        std::string lines;  // after the request line, before the Content-Type
        std::string body;
        int status;
        // Last in the struct and with a default, so that just the HTTP/1.0 case has to name it.
        const char* version = "HTTP/1.1";
    };
    // The three cases with 204 are the controls: they show that the common lines are accepted, so
    // the refusals come from the line that was added or changed. Where chunked is the last coding
    // over another one, the answer is 501; where it is not last, is repeated or is unknown, it is
    // 400.
    const Case cases[] = {
        {"as it should be", host_line + token_line + length, plain, 204},
        {"chunked, as it should be", host_line + token_line + "Transfer-Encoding: chunked\r\n",
         chunked, 204},
        {"chunked in capitals", host_line + token_line + "Transfer-Encoding: Chunked\r\n", chunked,
         204},
        // Host
        {"the right Host, then another", host_line + "Host: evil.example\r\n" + token_line + length,
         plain, 400},
        {"another Host, then the right one",
         "Host: evil.example\r\n" + host_line + token_line + length, plain, 400},
        {"the right Host twice", host_line + token_line + host_line + length, plain, 400},
        {"the right Host twice, in other cases",
         host_line + "hOST: " + port_host + "\r\n" + token_line + length, plain, 400},
        // Transfer-Encoding
        {"an unknown coding and a length",
         host_line + token_line + "Transfer-Encoding: xchunked\r\n" + length, plain, 400},
        {"a length and an unknown coding",
         host_line + token_line + length + "Transfer-Encoding: xchunked\r\n", plain, 400},
        {"chunked and a length", host_line + token_line + "Transfer-Encoding: chunked\r\n" + length,
         chunked, 400},
        {"an unknown coding alone", host_line + token_line + "Transfer-Encoding: xchunked\r\n",
         plain, 400},
        {"no coding at all", host_line + token_line + "Transfer-Encoding: \r\n" + length, plain,
         400},
        {"chunked, then another coding",
         host_line + token_line + "Transfer-Encoding: chunked, gzip\r\n", chunked, 400},
        {"chunked twice", host_line + token_line + "Transfer-Encoding: chunked, chunked\r\n",
         chunked, 400},
        {"chunked twice, on two lines",
         host_line + token_line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunked, 400},
        {"another coding under chunked",
         host_line + token_line + "Transfer-Encoding: gzip, chunked\r\n", chunked, 501},
        {"another coding under chunked, on two lines",
         host_line + token_line + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         chunked, 501},
        {"chunked in HTTP/1.0", host_line + token_line + "Transfer-Encoding: chunked\r\n", chunked,
         400, "HTTP/1.0"},
        // Lines folded onto the previous one
        {"a folded line", host_line + token_line + "X-Note: a\r\n b\r\n" + length, plain, 400},
        {"a folded Host", "Host:\r\n " + port_host + "\r\n" + token_line + length, plain, 400},
        {"a folded token", host_line + "X-Token:\r\n\t" + ui_->token + "\r\n" + length, plain, 400},
        {"a line that begins with a space", " " + host_line + token_line + length, plain, 400},
    };
    // The second round delivers the same bytes one by one. The verdict must not depend on how a
    // header line is split between reads.
    for (bool bytewise : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? ", a byte at a time" : ""));
            Client client(ui_->port);
            const std::string request = std::string("POST /api/allow ") + c.version + "\r\n" +
                                        c.lines + "Content-Type: application/json\r\n\r\n" + c.body;
            ASSERT_TRUE(bytewise ? client.send_bytewise(request) : client.send(request));
            Reply r = client.reply();
            EXPECT_EQ(r.status, c.status);
            if (c.status == 204) {
                // Both halves matter: the body was read to its proper end, and exactly one command
                // came of it.
                EXPECT_EQ(queued(), (std::vector<AgentCommand>{cmd::SetAllow{true, true}}));
                continue;
            }
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("cache-control"), nullptr);  // the guard never saw it
            EXPECT_TRUE(client.closed_by_server());
            EXPECT_TRUE(queued().empty());
        }
    }
}

TEST_F(LocalPageTest, ASilentClientLosesItsSlotAfterTheReadLimit) {
    // Ends the server that SetUp() started before start() replaces the receiver and ui_ it was
    // given.
    runtime_ = std::make_unique<Runtime>(1);
    // With a single slot, the later request can be served only if the silent connection has really
    // given its own back.
    start({.max_connections = 1, .read_limit = 100ms});
    Client silent(ui_->port);
    ASSERT_TRUE(silent.connected());
    // Returns true only for an orderly close, and the client waits at most 10 s for it, far more
    // than the 100 ms limit.
    EXPECT_TRUE(silent.closed_by_server());
    // The only slot is free again.
    EXPECT_EQ(call(Request{}).status, 200);
}

// With every slot taken by a connection in the middle of a request, a new client waits in the
// listen queue, even when that connection was waiting for a header as the server looked for one
// to evict: it is served once the request is done, and the finished connection, waiting again,
// is the one to go.
TEST_F(LocalPageTest, ANewClientWaitsWhileEverySlotIsInARequest) {
    runtime_ = std::make_unique<Runtime>(1);
    start({.max_connections = 1});
    Client busy(ui_->port);
    // A complete header with the body held back. Because of Expect: 100-continue the server says
    // when it has reached the body, so the test knows the state of the connection without
    // sleeping.
    ASSERT_TRUE(busy.send("POST /api/allow HTTP/1.1\r\nHost: " + host() +
                          "\r\nX-Token: " + ui_->token +
                          "\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                          "Expect: 100-continue\r\n\r\n"));
    // Its header is read and its body awaited: it holds the only slot.
    ASSERT_EQ(busy.reply().status, 100);

    // The kernel completes the connection and buffers the request even though the server has not
    // accepted it, so connecting and sending succeed while the slot is taken.
    Client next(ui_->port);
    Request stop;
    stop.method = "POST";
    stop.target = "/api/stop";
    ASSERT_TRUE(next.send(text_of(stop)));
    // An answer here would mean that the server had taken the new client in beyond its limit, or
    // had dropped the busy one.
    EXPECT_TRUE(next.silent_for(300ms));

    // The 11 announced bytes complete the request. Its connection then waits for another header
    // and can be closed to make room for the client in the queue.
    ASSERT_TRUE(busy.send("[true,true]"));
    EXPECT_EQ(busy.reply().status, 204);
    EXPECT_EQ(next.reply().status, 204);
    EXPECT_TRUE(busy.closed_by_server());
    // The order shows that the waiting request was handled after the one in progress.
    EXPECT_EQ(queued(), (std::vector<AgentCommand>{cmd::SetAllow{true, true}, cmd::StopSession{}}));
}

// Another local process holds connections open without finishing their header, more of them than
// the server takes at once, and opens again each one that is closed: the page's own poll is still
// answered, well before those connections' read limit (the client gives up after 10 s).
TEST_F(LocalPageTest, ThePollIsAnsweredWhileOtherConnectionsHangInTheirHeader) {
    runtime_ = std::make_unique<Runtime>(1);
    // Longer than the 10 s the client waits, so an answer in time cannot be due to the held
    // connections expiring.
    start({.read_limit = 120s});  // a held connection is never dropped for being slow
    // Two sizes, each with a holder of its own that is gone before the next round begins.
    for (std::size_t held : {70u, 250u}) {
        SCOPED_TRACE(held);
        test::HeldConnections holder(ui_->port, held);
        // The polls start only once that many connections have been begun; before that they might
        // find free slots and prove nothing.
        ASSERT_TRUE(test::eventually([&] { return holder.begun() >= held; }, 30s));
        // Repeated because the closed connections are opened again: one answer could be luck, and
        // each poll has to get through anew.
        for (int i = 0; i < 5; ++i) {
            {
                std::lock_guard lock(ui_->poll_mutex);
                ui_->last_visible_poll.reset();
            }
            Request req;
            req.target = "/api/state?v=1";
            EXPECT_EQ(call(req).status, 200);
            // Besides being answered, the poll must leave its stamp, which was cleared before the
            // request.
            EXPECT_TRUE(stamped());
        }
    }
}

// The agent start in local-page mode, with a run loop that records the commands it receives.
class LocalPageStartTest : public testing::Test {
  protected:
    test::TempDir dir_;
    // Points the configuration directory at the temporary one, so the start does not depend on the
    // settings of the user who runs the tests. It is declared after dir_ because its initialiser
    // reads the path of dir_.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
};

TEST_F(LocalPageStartTest, EachRouteReachesTheRunningLoopAndThePageOutlivesIt) {
    // Shared between the test and the runner, so the list stays valid whichever of them ends
    // first.
    auto seen = std::make_shared<std::vector<AgentCommand>>();
    // The captured pointer lives in the lambda object, not in the coroutine frame, so the runner
    // has to outlive the coroutine that it starts.
    AgentRunner record = [seen](AgentContext& ctx) -> asio::awaitable<Status> {
        for (;;) {
            // as_tuple puts the error in the first element instead of throwing it. Just the second
            // is looked at: an empty value means that the channel is closed, and the loop ends
            // normally.
            auto got = co_await ctx.commands.async_receive(asio::as_tuple(asio::use_awaitable));
            auto& command = std::get<1>(got);
            if (!command) {
                co_return ok();
            }
            // Recorded before the check for Quit, so that Quit itself appears in the list.
            seen->push_back(*command);
            if (std::holds_alternative<cmd::Quit>(*command)) {
                co_return ok();
            }
        }
    };
    AgentOptions options;
    options.ui_mode = UiMode::LocalPage;
    // Capturing begins before the start because the address is printed during it, and ends before
    // the first ASSERT, so a failed start does not leave stdout captured.
    testing::internal::CaptureStdout();
    auto handle = start_agent(options, record);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(handle) << handle.error().text();
    // Refers to data that the handle keeps alive, so it may be used only until the handle is given
    // to stop_agent().
    const UiShared& ui = *handle->ui;

    // The address, with its token, is printed once and kept in the handle.
    ASSERT_TRUE(handle->url);
    EXPECT_EQ(*handle->url, "http://127.0.0.1:" + std::to_string(ui.port) + "/?t=" + ui.token);
    EXPECT_NE(out.find("Fenêtre de l'agent : " + *handle->url + "\n"), std::string::npos) << out;
    // First and last occurrence are the same, so the token was printed once. The line above makes
    // sure that it was printed at all.
    EXPECT_EQ(out.find(ui.token), out.rfind(ui.token));
    EXPECT_EQ(ui_state_snapshot(ui).link, "setup");

    // Unlike the fixture's requests, these use the name localhost in the Host line, the other form
    // that the guard accepts.
    auto post = [&](const std::string& path, const std::string& body) {
        Client client(ui.port);
        client.send("POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(ui.port) +
                    "\r\nX-Token: " + ui.token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.reply().status;
    };
    EXPECT_EQ(post("/api/consent", R"({"session_id":"s9","accept":true})"), 204);
    EXPECT_EQ(post("/api/stop", "{}"), 204);
    EXPECT_EQ(post("/api/allow", R"({"mouse":true,"keyboard":true})"), 204);
    EXPECT_EQ(post("/api/setup", R"({"server":"h:1","api_key":"k"})"), 204);
    EXPECT_EQ(post("/api/pairing-code", "{}"), 204);
    // Has to come last: the recording loop ends on it, and later commands would have no receiver.
    EXPECT_EQ(post("/api/quit", "{}"), 204);
    // The result becomes ready when the loop has ended. Only then is the list complete and no
    // longer being written, so the test must not read it earlier.
    ASSERT_EQ(handle->result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*seen, (std::vector<AgentCommand>{
                         cmd::Consent{"s9", true}, cmd::StopSession{}, cmd::SetAllow{true, true},
                         cmd::Configure{"h:1", "k"}, cmd::NewPairingCode{}, cmd::Quit{}}));

    // The loop has ended; the page still answers until the handle goes.
    EXPECT_EQ(post("/api/stop", "{}"), 503);
    Client client(ui.port);
    client.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui.port) +
                "\r\nX-Token: " + ui.token + "\r\n\r\n");
    EXPECT_EQ(client.reply().status, 200);

    // A second start draws another token.
    std::string first_token = ui.token;
    stop_agent(std::move(handle).value(), 5s);
    // Keeps the second address, with its token, out of the test's own output.
    testing::internal::CaptureStdout();
    auto second = start_agent(options, record);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second);
    EXPECT_NE(second->ui->token, first_token);
    stop_agent(std::move(second).value(), 5s);
}

}  // namespace
}  // namespace vz

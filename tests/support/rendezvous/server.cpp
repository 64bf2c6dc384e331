// The network side of the stand-in: the accept loop, HTTP requests and the agent WebSocket, all
// on one io_context run by the server's thread. Everything here runs on that thread except the
// public methods, which go through the registry's lock or post to the thread.
//
// This is one of the two translation units that instantiate Beast (with client.cpp): both work
// on AnyStream only, so plain and TLS connections share every instantiation.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "any_stream.hpp"
#include "api.hpp"
#include "registry.hpp"
#include "rendezvous/stand_in.hpp"
#include "text.hpp"

namespace vz::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<AnyStream>;
using BeastRequest = http::request<http::string_body>;

namespace {

// With as_tuple, an awaited operation gives its error code as the first element of its result
// instead of throwing, so each caller below unpacks `ec` and decides how the connection ends.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// 1 MiB, or 1,048,576 bytes. A larger body makes the read in serve() fail, which closes the
// connection without an answer.
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::chrono::seconds kHandshakeLimit{15};

// The endpoint of "HOST:PORT", HOST an IP address (IPv6 in brackets).
tcp::endpoint listen_endpoint(const std::string& listen) {
    // The last colon is the separator, so an IPv6 host keeps its own: "[::1]:8000" splits into
    // "[::1]" and "8000". With no colon at all, host and port are both empty and the text is
    // refused below.
    const auto colon = listen.rfind(':');
    std::string host = listen.substr(0, colon == std::string::npos ? 0 : colon);
    const std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
    // make_address() takes the bare address, so "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    // The order matters: std::stoi only sees one to five digits, so it can neither throw nor
    // overflow. "70000" passes the digit test and fails the range test.
    const bool port_ok =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoi(port) <= 65535;
    if (ec || !port_ok) {
        throw std::invalid_argument("invalid listen address \"" + listen +
                                    "\": give an IP address and a port, such as 127.0.0.1:8000 "
                                    "(port 0 takes any free port)");
    }
    // The range was checked above, so the cast loses nothing. Port 0 is let through, and the
    // system picks a port at bind.
    return {address, static_cast<std::uint16_t>(std::stoi(port))};
}

// A plain sentence for a listening socket that could not be set up.
std::runtime_error listen_failure(const tcp::endpoint& endpoint,
                                  const boost::system::error_code& ec) {
    // The system's own message stays for errors that have no plainer wording below.
    std::string why = ec.message();
    if (ec == asio::error::address_in_use) {
        why = "the port is already in use by another program";
    } else if (ec == asio::error::access_denied) {
        why = "permission denied (ports below 1024 need privileges)";
    } else if (ec == boost::system::errc::address_not_available) {
        why = "this machine has no such address";
    }
    std::ostringstream where;
    where << endpoint;
    return std::runtime_error("cannot listen on " + where.str() + ": " + why);
}

// Copies the request into the form the Api and the registry take. The Beast request stays intact
// because it is still needed afterwards, for the WebSocket accept and for the keep-alive decision.
Request plain_request(const BeastRequest& request) {
    Request out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request) {
        // HTTP header names are case-insensitive; in lower case they can be compared exactly. A
        // repeated header stays as separate entries.
        out.headers.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
    }
    out.body = request.body();
    return out;
}

// Stored as JSON when it is JSON, else as a JSON string holding the raw text.
nlohmann::json as_json(const std::string& text) {
    // The `false` turns parse exceptions off: bad text gives a discarded value instead. So {"a":1}
    // is stored as an object, while hello becomes the JSON string "hello".
    auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_discarded() ? nlohmann::json(text) : json;
}

}  // namespace

// One authenticated or authenticating agent WebSocket. The link's own coroutine reads; after
// "ready" a writer coroutine owns all writes, fed by send().
struct AgentLink {
    // `ws` is declared before `wake`, so its executor exists when the timer is built from it.
    AgentLink(AnyStream stream, std::string id)
        : ws(std::move(stream)), device_id(std::move(id)), wake(ws.get_executor()) {}

    // Only queues the text; writer() sends it, because a Beast stream allows one write at a time.
    // Cancelling the timer wakes a sleeping writer, and a writer busy with a message finds the new
    // one on its next round. Neither the queue nor the timer is locked, so call this on the server
    // thread only.
    void send(std::string text) {
        outbox.push_back(std::move(text));
        wake.cancel();
    }
    // Ends the link without a close frame.
    void drop() {
        // Set before the wake-up, so that the writer sees it and ends. Texts still in the outbox
        // are discarded.
        closed = true;
        wake.cancel();
        ws.next_layer().close();
    }

    WebSocket ws;
    std::string device_id;
    std::deque<std::string> outbox;
    asio::steady_timer wake;
    bool closed = false;
};

// accept_loop() spawns one serve() per connection. serve() answers HTTP requests in turn or hands
// the stream to agent_link(), which upgrades it and runs agent_session(); that one spawns writer()
// once the agent is authenticated.
struct Server::Impl {
    // The members are built from the `options` member, not from `opts`, which has been moved from.
    // They initialise in declaration order, so options, registry and sessions must stay declared
    // ahead of api.
    explicit Impl(Options opts)
        : options(std::move(opts)), registry(options), api(options, registry, sessions) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<HttpReply> await_consent(std::string session_id);
    asio::awaitable<bool> write_reply(AnyStream& stream, const HttpReply& reply, unsigned version,
                                      bool keep_alive);
    asio::awaitable<void> agent_link(AnyStream stream, BeastRequest request, const Request& plain);
    asio::awaitable<void> agent_session(std::shared_ptr<AgentLink> link, AgentLinkFault fault);
    asio::awaitable<void> writer(std::shared_ptr<AgentLink> link);
    void spawn(asio::awaitable<void> task);
    void send_to_agents(const std::vector<AgentText>& texts);
    void wake_waiters();

    // Declaration order is destruction order in reverse: the io_context goes before the TLS
    // context its streams use, before the registry that ending links still report to, and before
    // the list that suspended waiters leave when they are destroyed with it.
    Options options;
    Registry registry;
    Sessions sessions;
    Api api;
    // Empty for plain HTTP; serve() and url() both choose by it.
    std::optional<asio::ssl::context> tls;
    std::string host;
    // The port really bound, which differs from the requested one when that was 0.
    std::uint16_t port = 0;
    // The timers live in the frames of suspended await_consent() coroutines, and each one takes
    // its own entry out before it dies.
    std::list<asio::steady_timer*> waiters;  // requests waiting for a session change
    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    // At most one link per device id, entered after authentication. The session's coroutines share
    // ownership, so erasing or replacing an entry does not destroy a link still in use.
    std::map<std::string, std::shared_ptr<AgentLink>> links;  // server thread only
    std::thread thread;
};

// Runs a coroutine on the io_context with nobody awaiting it. A standard exception that leaves it
// is logged here, so it ends that one connection and not the server's thread.
void Server::Impl::spawn(asio::awaitable<void> task) {
    asio::co_spawn(ioc, std::move(task), [this](std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            registry.log(std::string("connection ended by an error: ") + e.what());
        }
    });
}

void Server::Impl::send_to_agents(const std::vector<AgentText>& texts) {
    for (const auto& [device_id, text] : texts) {
        // A text for a device without a link is discarded, not kept for a later connection.
        if (auto link = links.find(device_id); link != links.end()) {
            link->second->send(text);
        }
    }
}

// Wakes every waiting request, whichever session changed; each looks at its own session again and
// goes back to sleep if nothing came. cancel() only queues the completions, so no waiter leaves
// the list during this loop.
void Server::Impl::wake_waiters() {
    for (auto* timer : waiters) {
        timer->cancel();
    }
}

asio::awaitable<void> Server::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(tok);
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
            co_return;
        }
        if (ec) {
            // Out of file descriptors (or memory): the pending connection stays in the backlog
            // and the next accept would fail at once. Wait a little instead of spinning.
            registry.log("accept failed: " + ec.message());
            asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
            co_await pause.async_wait(tok);
            continue;
        }
        // Runs as a coroutine of its own, so a slow client does not hold up the next accept.
        spawn(serve(std::move(socket)));
    }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
    AnyStream stream =
        tls ? make_tls_stream(std::move(socket), *tls) : make_plain_stream(std::move(socket));
    if (tls) {
        auto [ec] = co_await stream.async_handshake(tok);
        if (ec) {
            stream.close();
            co_return;
        }
    }
    // Lives as long as the connection: a read may already take in bytes of the next request, and
    // the next round parses them from here.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, tok);
        if (ec) {
            stream.close();
            co_return;
        }
        BeastRequest request = parser.release();
        Request plain = plain_request(request);
        if (websocket::is_upgrade(request)) {
            // The stream is moved away, so this coroutine must not touch it again. `plain` goes by
            // reference, which holds because this frame stays alive while it awaits the call.
            co_await agent_link(std::move(stream), std::move(request), plain);
            co_return;
        }
        HttpReply reply = api.handle(plain);
        // Done before the reply is delayed, held back or dropped: the request's effect reaches
        // agents and waiting requests whatever happens to its own answer.
        send_to_agents(reply.to_agents);
        wake_waiters();
        if (reply.await_consent) {
            // The outcome is a new reply, so the scripted delay, drop, cut and hang have to be
            // carried over from the first one or they would be lost.
            HttpReply outcome = co_await await_consent(*reply.await_consent);
            outcome.delay = reply.delay;
            outcome.drop = reply.drop;
            outcome.cut_body = reply.cut_body;
            outcome.hang = reply.hang;
            reply = std::move(outcome);
        }
        if (reply.delay.count() > 0) {
            // The delay starts after any consent wait and adds to it: consent after 2 s with a 500
            // ms delay answers at about 2.5 s.
            asio::steady_timer timer(ioc, reply.delay);
            co_await timer.async_wait(tok);
        }
        if (reply.hang) {
            // No answer: read and drop whatever comes until the client leaves.
            std::array<char, 512> sink;
            for (;;) {
                auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), tok);
                if (read_error) {
                    break;
                }
            }
        }
        if (reply.drop || reply.hang) {
            stream.close();
            co_return;
        }
        // A cut reply promises a byte that never comes, so the connection has to end for the
        // client to notice.
        const bool keep_alive = request.keep_alive() && !reply.cut_body;
        if (!co_await write_reply(stream, reply, request.version(), keep_alive) || !keep_alive) {
            if (reply.cut_body) {
                stream.close();
            } else {
                co_await stream.async_teardown(beast::role_type::server, tok);
            }
            co_return;
        }
    }
}

// The answer to POST /sessions: it comes once the agent answered, or at the consent limit.
asio::awaitable<HttpReply> Server::Impl::await_consent(std::string session_id) {
    // Fixed once, so wake-ups caused by other sessions do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + options.consent_limit;
    asio::steady_timer timer(ioc);
    // Takes the timer off the list however the coroutine ends, also when it is destroyed while
    // suspended. It is declared after the timer and so is destroyed before it, and a std::list
    // iterator stays valid while other waiters come and go.
    struct Waiting {
        std::list<asio::steady_timer*>& list;
        std::list<asio::steady_timer*>::iterator self;
        ~Waiting() { list.erase(self); }
    } waiting{waiters, waiters.insert(waiters.end(), &timer)};
    for (;;) {
        // Checked before the deadline, so an answer that is already there wins even when the limit
        // has just passed.
        if (auto outcome = api.consent_outcome(session_id)) {
            co_return std::move(*outcome);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            HttpReply expired = api.expire_consent(session_id);
            send_to_agents(expired.to_agents);
            co_return expired;
        }
        timer.expires_at(deadline);
        // A wake-up and a timeout are treated alike: the error code is ignored and the two checks
        // at the top of the loop decide.
        auto [ec] = co_await timer.async_wait(tok);
        (void)ec;
    }
}

asio::awaitable<bool> Server::Impl::write_reply(AnyStream& stream, const HttpReply& reply,
                                                unsigned version, bool keep_alive) {
    const auto status = static_cast<unsigned>(reply.status);
    // Built by hand, since prepare_payload() would announce the true length. A 10-byte body goes
    // out with Content-Length 11.
    if (reply.cut_body) {
        // Headers announcing one byte more than is sent: the client cannot read the body.
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(status))) +
                           "\r\nContent-Type: " + reply.content_type +
                           "\r\nContent-Length: " + std::to_string(reply.body.size() + 1) +
                           "\r\nConnection: close\r\n\r\n" + reply.body;
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), tok);
        co_return !ec;
    }
    http::response<http::string_body> response(http::int_to_status(status), version);
    // The constructor's int_to_status() turns a code Beast does not list into `unknown`. Setting
    // the number again keeps it, so a scripted 299 goes out as 299.
    response.result(status);
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) {
        // set() replaces: a scripted content-type overrides the one above, and of two headers with
        // the same name the last one stays.
        response.set(name, value);
    }
    response.keep_alive(keep_alive);
    // HTTP allows no body with these statuses, and prepare_payload() throws if one is set, so a
    // scripted body is left out.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    response.body() = bodiless ? std::string() : reply.body;
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, response, tok);
    co_return !ec;
}

asio::awaitable<void> Server::Impl::agent_link(AnyStream stream, BeastRequest request,
                                               const Request& plain) {
    // Recorded before any check, so a test can look at the headers of a refused upgrade too.
    registry.set_last_upgrade(plain.target, plain.headers);
    // Read once per connection: a fault set later applies to the next upgrade, not to this link.
    const auto [fault, upgrade_status] = registry.agent_link_fault();
    const Target target = split_target(plain.target);

    std::optional<HttpReply> refusal;
    // The scripted refusal comes first, then the path, then the key, so a wrong path with a wrong
    // key gets 404. A status of 0 stands for 403, and a redirect status also gets a location
    // header.
    if (fault == AgentLinkFault::RefuseUpgrade) {
        refusal = Api::detail_reply(upgrade_status != 0 ? upgrade_status : 403, "Refusé.");
        if (refusal->status >= 300 && refusal->status < 400) {
            refusal->headers.emplace_back("location", "/elsewhere");
        }
    } else if (target.path != kAgentPath) {
        refusal = Api::detail_reply(404, "Not Found");
    } else if (!api.api_key_ok(plain)) {
        refusal = Api::detail_reply(401, "Clé d'API invalide.");
    }
    if (refusal) {
        if (co_await write_reply(stream, *refusal, request.version(), false)) {
            co_await stream.async_teardown(beast::role_type::server, tok);
        }
        co_return;
    }

    auto id = target.query.find("device_id");
    // A missing device_id becomes an empty id here; agent_session() looks it up like any other
    // after the upgrade.
    auto link =
        std::make_shared<AgentLink>(std::move(stream), id == target.query.end() ? "" : id->second);
    // Limits the opening and closing handshakes only. There is no idle limit and Beast sends no
    // pings of its own, so a silent agent stays connected.
    link->ws.set_option(
        websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    // Has to be set before async_accept(), which builds the upgrade response.
    link->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "rendezvous-stand-in");
    }));
    auto [ec] = co_await link->ws.async_accept(request, tok);
    if (ec) {
        link->ws.next_layer().close();
        co_return;
    }
    co_await agent_session(link, fault);
    // The writer may still be asleep and holds a share of the link. Without this flag and the
    // wake-up it would sleep on and keep the link alive.
    link->closed = true;
    link->wake.cancel();
    link->ws.next_layer().close();
}

asio::awaitable<void> Server::Impl::agent_session(std::shared_ptr<AgentLink> link,
                                                  AgentLinkFault fault) {
    WebSocket& ws = link->ws;
    beast::flat_buffer buffer;
    // Writes directly, which is allowed only until writer() is spawned; after that, two writes
    // could overlap.
    auto write_text = [&](const std::string& text) -> asio::awaitable<bool> {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), tok);
        co_return !ec;
    };
    // The next text message; binary ones are passed over. Nothing when the link ends.
    auto read_text = [&]() -> asio::awaitable<std::optional<std::string>> {
        for (;;) {
            // async_read() appends, so the previous message has to go first.
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, tok);
            if (ec) {
                co_return std::nullopt;
            }
            if (ws.got_text()) {
                co_return beast::buffers_to_string(buffer.data());
            }
        }
    };
    // Ignores what the agent says but keeps reading, because Beast answers pings and close frames
    // only while a read is running.
    auto until_end = [&]() -> asio::awaitable<void> {
        while (co_await read_text()) {
        }
    };
    auto close = [&](websocket::close_code code) -> asio::awaitable<void> {
        auto [ec] = co_await ws.async_close(code, tok);
        (void)ec;
    };

    // Faults that act before the challenge. Silent and ReadyFirst end the session here; the
    // garbage, binary and ping cases break out and go on with the normal handshake, so they test
    // an unexpected first frame followed by a regular one.
    switch (fault) {
        case AgentLinkFault::Silent:
            co_await until_end();
            co_return;
        case AgentLinkFault::ReadyFirst:
            if (co_await write_text(api.ready_text())) {
                co_await until_end();
            }
            co_return;
        case AgentLinkFault::GarbageFirst:
            if (!co_await write_text("this is not JSON {")) {
                co_return;
            }
            break;
        case AgentLinkFault::BinaryFirst: {
            static constexpr unsigned char bytes[] = {0x00, 0x9f, 0x92, 0x96, 0xff};
            // The mode lasts beyond this write; write_text() sets it back to text before the
            // challenge.
            ws.binary(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), tok);
            if (ec) {
                co_return;
            }
            break;
        }
        case AgentLinkFault::PingFirst: {
            auto [ec] = co_await ws.async_ping({}, tok);
            if (ec) {
                co_return;
            }
            break;
        }
        default:
            break;
    }

    const auto device = registry.device(link->device_id);
    // An unknown or unpaired device gets no challenge, just a close with the normal code 1000.
    if (!device || !device->paired) {
        co_await close(websocket::close_code::normal);
        co_return;
    }
    const std::string nonce = Api::fresh_nonce();
    if (!co_await write_text(Api::challenge_text(nonce))) {
        co_return;
    }
    // The first text message counts as the authentication, whatever it holds; auth_ok() judges it
    // against the same nonce further down.
    const auto auth = co_await read_text();
    if (!auth) {
        co_return;
    }
    // These faults act once the agent has answered but before the answer is checked, so they
    // happen with a wrong answer as well.
    switch (fault) {
        case AgentLinkFault::CloseAfterAuth:
            co_await close(websocket::close_code::normal);
            co_return;
        case AgentLinkFault::ResetAfterAuth:
            ws.next_layer().reset();
            co_return;
        case AgentLinkFault::ErrorAfterAuth:
            if (co_await write_text(Api::error_text("Identité refusée par le serveur."))) {
                co_await until_end();
            }
            co_return;
        case AgentLinkFault::SilentAfterAuth:
            co_await until_end();
            co_return;
        default:
            break;
    }
    if (!api.auth_ok(*device, nonce, *auth)) {
        registry.log("device " + link->device_id + ": authentication refused");
        co_await close(websocket::close_code::policy_error);
        co_return;
    }
    if (!co_await write_text(api.ready_text())) {
        co_return;
    }

    // Online: a newer link takes the device over from an older one.
    if (auto older = links.find(link->device_id); older != links.end()) {
        // Must come before the map entry is replaced, while the older link can still be found. The
        // older session then ends by itself when its read fails.
        older->second->drop();
    }
    links[link->device_id] = link;
    const std::uint64_t number = registry.link_up(link->device_id);
    // Started after "ready" has been written, so that no queued text can go out ahead of it. From
    // here on, this coroutine only reads.
    spawn(writer(link));
    while (auto text = co_await read_text()) {
        // Applied before it is recorded: a test that saw the message sees its effect.
        api.agent_message(link->device_id, *text);
        registry.add_received(Received{link->device_id, as_json(*text)});
        // After agent_message(), so a request waiting for this agent's consent finds the new state
        // when it looks again.
        wake_waiters();
    }
    registry.link_down(link->device_id, number);
    // Compares the link itself, not just the id: after a takeover the entry belongs to the newer
    // link and must stay.
    if (auto current = links.find(link->device_id);
        current != links.end() && current->second == link) {
        links.erase(current);
    }
}

// Sends the outbox in order, one message at a time, until the link is closed or a write fails.
asio::awaitable<void> Server::Impl::writer(std::shared_ptr<AgentLink> link) {
    while (!link->closed) {
        if (link->outbox.empty()) {
            // Sleeps without limit until send() or drop() cancels the timer. No wake-up is lost
            // between the empty check and the wait, since both callers run on this same thread.
            link->wake.expires_at(asio::steady_timer::time_point::max());
            co_await link->wake.async_wait(tok);
            continue;
        }
        // Moved into this frame because asio::buffer() only refers to the text, which has to stay
        // put while the write is suspended and send() may be adding to the queue.
        std::string text = std::move(link->outbox.front());
        link->outbox.pop_front();
        link->ws.text(true);
        auto [ec, n] = co_await link->ws.async_write(asio::buffer(text), tok);
        if (ec) {
            co_return;
        }
    }
}

// ---- public interface ----

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // Everything that can be refused is set up on the caller's thread, so bad options reach the
    // caller as exceptions. The thread starts last: a throw before that leaves no running thread
    // behind.
    Impl& impl = *impl_;
    if (impl.options.tls_cert || impl.options.tls_key) {
        if (!impl.options.tls_cert || !impl.options.tls_key) {
            throw std::invalid_argument("TLS needs both a certificate chain and a key");
        }
        impl.tls.emplace(asio::ssl::context::tls_server);
        // With these versions off, TLS 1.2 and newer remain.
        impl.tls->set_options(asio::ssl::context::default_workarounds |
                              asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        impl.tls->use_certificate_chain_file(impl.options.tls_cert->string(), ec);
        if (ec) {
            throw std::runtime_error("cannot use the certificate chain " +
                                     impl.options.tls_cert->string() + ": " + ec.message());
        }
        impl.tls->use_private_key_file(impl.options.tls_key->string(), asio::ssl::context::pem, ec);
        if (ec) {
            throw std::runtime_error("cannot use the private key " +
                                     impl.options.tls_key->string() + ": " + ec.message());
        }
    }
    const tcp::endpoint endpoint = listen_endpoint(impl.options.listen);
    impl.acceptor.emplace(impl.ioc);
    boost::system::error_code ec;
    impl.acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure.
    // reuse_address has to be set before bind() to have an effect.
    if (!ec) {
        impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        impl.acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw listen_failure(endpoint, ec);
    }
    const auto address = endpoint.address();
    impl.host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    impl.port = impl.acceptor->local_endpoint().port();
    // Queued before the thread starts: run() returns at once when the io_context has no work.
    impl.spawn(impl.accept_loop());
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

Server::~Server() {
    // stop() makes run() return without finishing the pending work. The join has to come before
    // the links are touched, since the map belongs to that thread.
    impl_->ioc.stop();
    impl_->thread.join();
    // The links still hold sockets: drop them while the io_context exists; the coroutines that
    // were suspended go with the io_context.
    impl_->links.clear();
    impl_->acceptor.reset();
}

std::uint16_t Server::port() const {
    return impl_->port;
}

std::string Server::url() const {
    return std::string(impl_->tls ? "https://" : "http://") + impl_->host + ":" +
           std::to_string(impl_->port);
}

void Server::set_agent_link_fault(AgentLinkFault fault, int upgrade_status) {
    impl_->registry.set_agent_link_fault(fault, upgrade_status);
}

void Server::set_registration_script(RegistrationScript script) {
    // Registration uses the same script table as the other paths, so this and set_reply_script()
    // with the registration path set the same entry.
    impl_->registry.set_reply_script(std::string(kRegisterPath), std::move(script));
}

void Server::set_reply_script(const std::string& path, ReplyScript script) {
    impl_->registry.set_reply_script(path, std::move(script));
}

void Server::set_ice_servers(std::vector<IceServer> servers) {
    impl_->registry.set_ice_servers(std::move(servers));
}

std::vector<Request> Server::requests() const {
    return impl_->registry.requests();
}

std::optional<Request> Server::wait_request(const std::string& path, std::size_t after,
                                            std::chrono::milliseconds limit) const {
    return impl_->registry.wait_request(path, after, limit);
}

std::vector<SessionInfo> Server::sessions() const {
    return impl_->sessions.all();
}

std::optional<SessionInfo> Server::session(const std::string& session_id) const {
    return impl_->sessions.get(session_id);
}

std::optional<SessionInfo> Server::wait_session(
    const std::string& session_id, const std::function<bool(const SessionInfo&)>& ready,
    std::chrono::milliseconds limit) const {
    return impl_->sessions.wait(session_id, ready, limit);
}

std::vector<DeviceInfo> Server::devices() const {
    return impl_->registry.devices();
}

std::optional<DeviceInfo> Server::device(const std::string& device_id) const {
    return impl_->registry.device(device_id);
}

bool Server::pair(const std::string& code) {
    return impl_->registry.pair(code).has_value();
}

std::vector<std::string> Server::registrations() const {
    return impl_->registry.registrations();
}

bool Server::wait_registrations(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->registry.wait_registrations(count, limit);
}

std::vector<Received> Server::received() const {
    return impl_->registry.received();
}

std::optional<Received> Server::wait_message(const std::string& type, std::size_t after,
                                             std::chrono::milliseconds limit) const {
    return impl_->registry.wait_message(type, after, limit);
}

bool Server::wait_online(const std::string& device_id, bool online,
                         std::chrono::milliseconds limit) const {
    return impl_->registry.wait_online(device_id, online, limit);
}

bool Server::send_to_agent(const std::string& device_id, const std::string& text) {
    // Answers from the registry on the caller's thread, since `links` may only be read on the
    // server's. True means the text was handed over, not delivered: the link can still go down
    // before the posted step runs, and then the text is discarded.
    if (!impl_->registry.is_online(device_id)) {
        return false;
    }
    // The id and text are captured by value because the caller's strings may be gone when this
    // runs.
    asio::post(impl_->ioc, [impl = impl_.get(), device_id, text] {
        if (auto link = impl->links.find(device_id); link != impl->links.end()) {
            link->second->send(text);
        }
    });
    return true;
}

void Server::drop_agent(const std::string& device_id) {
    // Returns before the link is dropped; a test that needs the device offline waits with
    // wait_online(device_id, false, limit).
    asio::post(impl_->ioc, [impl = impl_.get(), device_id] {
        if (auto link = impl->links.find(device_id); link != impl->links.end()) {
            link->second->drop();
        }
    });
}

std::vector<std::pair<std::string, std::string>> Server::last_upgrade_headers() const {
    return impl_->registry.last_upgrade_headers();
}

std::string Server::last_upgrade_target() const {
    return impl_->registry.last_upgrade_target();
}

}  // namespace vz::standin

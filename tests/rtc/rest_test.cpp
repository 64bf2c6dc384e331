// The test controller's REST back-end against the stand-in server, with an agent on the agent
// WebSocket that answers offers with the real peer connection (the agent's own session handling
// comes later). Runs inside support/with-netns.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "controller.hpp"
#include "network/signaling.hpp"
#include "runtime.hpp"
#include "standin_support.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using standin::kKey;
using standin::Server;
using standin::TestDevice;
using test::ControllerInbox;
using test::RestController;
using test::WaitQueue;
using namespace std::chrono_literals;

// Takes a RestController through a session's life, from open to renegotiation to close, and checks
// it from both sides: the Status each call returns and the requests and sessions the server
// recorded. SessionAgent plays the far end: its read loop turns server messages into replies, peer
// connections and log entries, and the main test pops that log in order to know how far the
// exchange has come. The device has to be registered and paired before an agent connects, which
// the fixture does in SetUp. The agent runs on its own thread and the controller on the fixture's
// Runtime, so results reach the test thread through wait queues and futures.
constexpr auto kLimit = 10s;

// A device's agent link reduced to what a session needs: it accepts every request, answers each
// offer with a new peer connection (closing the previous one), passes the controller's
// candidates on, and sends its own. Everything runs on one thread of its own.
class SessionAgent {
  public:
    // Returns once the server has accepted the device, so a test can open a session straight away.
    // An exception thrown in main() comes out of started.get().
    SessionAgent(const Server& server, const TestDevice& device) : device_(device) {
        // The sending end is kept for the replies and is also handed to each peer connection; the
        // receiving end goes to write().
        auto channel = make_channel<ClientMessage>();
        outgoing_ = std::move(channel.first);
        auto started =
            asio::co_spawn(ioc_, main(server.url(), std::move(channel.second)), asio::use_future);
        // Started after main() has been queued, because run() returns as soon as the io_context
        // has no work left.
        thread_ = std::jthread([this] { ioc_.run(); });
        EXPECT_EQ(started.wait_for(kLimit), std::future_status::ready);
        started.get();
    }

    ~SessionAgent() {
        // stop() runs on the agent's own thread, where read() also uses peer_, control and ws_, so
        // these need no lock. The get() waits until it has finished.
        asio::co_spawn(ioc_, stop(), asio::use_future).get();
        // An aborted WebSocket's idle timer stays queued until it expires: stop without waiting.
        ioc_.stop();
        // Joined by hand because members are destroyed in reverse order: ws_ and peer_ come after
        // thread_, so they would be gone before the jthread's own destructor joined.
        thread_.join();
    }

    WaitQueue<std::string> log;  // "open_session", "offer", "answer", "reconnect", "close_session"
    ControllerInbox inbox;       // the agent's side: channels opened, messages received
    std::shared_ptr<DataChannel> control;

  private:
    // Connects and authenticates, then reads on in the background.
    asio::awaitable<void> main(std::string server, Receiver<ClientMessage> outgoing) {
        auto url =
            parse_url("ws" + server.substr(4) + "/api/remote/agent/ws?device_id=" + device_.id);
        EXPECT_TRUE(url);
        HeaderList headers = {{"x-api-key", kKey}};
        WsClient::ConnectResult connected =
            co_await WsClient::connect(url.value(), std::move(headers), WsClient::Limits{});
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<WsClient>>(connected));
        ws_ = std::move(std::get<std::unique_ptr<WsClient>>(connected));
        // The server speaks first: it sends a challenge, the device answers with its nonce signed,
        // and Ready follows. std::get throws on any other message, which ends main().
        ReceiveOutcome first = co_await recv_server_message(*ws_);
        const auto& challenge = std::get<srv::Challenge>(std::get<ServerMessage>(first));
        Status sent = co_await ws_->send_text(device_.auth(challenge.nonce));
        EXPECT_TRUE(sent);
        ReceiveOutcome second = co_await recv_server_message(*ws_);
        EXPECT_TRUE(std::holds_alternative<srv::Ready>(std::get<ServerMessage>(second)));
        // The loops start only after Ready, so that read() does not compete with the handshake for
        // incoming messages.
        asio::co_spawn(ioc_, write(std::move(outgoing)), asio::detached);
        asio::co_spawn(ioc_, read(), asio::detached);
    }

    asio::awaitable<void> write(Receiver<ClientMessage> outgoing) {
        for (;;) {
            // as_tuple delivers the end of the channel as an error code in the result instead of
            // an exception.
            auto got = co_await outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
            if (std::get<0>(got) || !std::get<1>(got)) {
                co_return;  // every sender is gone
            }
            ClientMessage message = std::move(*std::get<1>(got));
            Status sent = co_await send_client_message(*ws_, message);
            if (!sent) {
                co_return;
            }
        }
    }

    asio::awaitable<void> read() {
        for (;;) {
            // Each message is handled to its end before the next is received, so candidates that
            // follow an offer find the new peer already in place.
            ReceiveOutcome outcome = co_await recv_server_message(*ws_);
            if (!std::holds_alternative<ServerMessage>(outcome)) {
                co_return;
            }
            ServerMessage message = std::move(std::get<ServerMessage>(outcome));
            if (const auto* open = std::get_if<srv::OpenSession>(&message)) {
                // Kept for later offers too: a renegotiation brings a new offer, and answer()
                // builds its peer from this list again.
                ice_servers_ = open->ice_servers;
                // Queued before the log entry, so a test that sees "open_session" knows the
                // acceptance is already on its way.
                outgoing_.send(cli::SessionReply{open->session_id, true, ""});
                log.push("open_session");
            } else if (const auto* offer = std::get_if<srv::Offer>(&message)) {
                log.push("offer");
                co_await close_peer();
                co_await answer(*offer);
            } else if (const auto* ice = std::get_if<srv::Ice>(&message)) {
                auto init = parse_ice_candidate_init(ice->candidate);
                // A candidate that does not parse, or that comes while there is no peer, as
                // between a reconnect and the next offer, is dropped.
                if (init && peer_) {
                    peer_->add_remote_candidate(init.value());
                }
            } else if (std::holds_alternative<srv::Reconnect>(message)) {
                // Closed before logging, so the old peer is gone by the time a test sees
                // "reconnect". The same holds for "close_session".
                co_await close_peer();
                log.push("reconnect");
            } else if (std::holds_alternative<srv::CloseSession>(message)) {
                co_await close_peer();
                log.push("close_session");
            }
        }
    }

    asio::awaitable<void> answer(srv::Offer offer) {
        ControllerInbox* inbox_ptr = &inbox;
        auto created = create_peer_connection(
            ioc_.get_executor(), offer.session_id, ice_servers_, outgoing_,
            [this, inbox_ptr](PeerId, std::shared_ptr<DataChannel> channel) {
                // The handlers hold a copy of the label and not the channel, since a channel kept
                // alive by its own handler would never be freed.
                std::string label = channel->label();
                if (label == "control") {
                    control = channel;
                }
                channel->on_open([inbox_ptr, label] { inbox_ptr->opened.push(label); });
                channel->on_message([inbox_ptr, label](ChannelMessage m) {
                    inbox_ptr->messages(label).push(std::move(m));
                });
            },
            [inbox_ptr](PeerId, PeerState state) { inbox_ptr->states.push(state); });
        EXPECT_TRUE(created);
        peer_ = created.value();
        Result<std::string> sdp = co_await peer_->async_answer(offer.sdp, asio::use_awaitable);
        EXPECT_TRUE(sdp);
        // The signature covers the session, the offer and the answer together, so it can only be
        // made once the answer exists, and over the very text that is sent.
        std::string signature = device_.answer_signature(offer.session_id, offer.sdp, sdp.value());
        outgoing_.send(cli::Answer{offer.session_id, sdp.value(), std::move(signature)});
        // Means that the answer is queued, not that the peers are connected; the tests call
        // wait_open for that.
        log.push("answer");
    }

    asio::awaitable<void> close_peer() {
        if (peer_) {
            // Moved out before the wait, so peer_ is already null while the close is suspended and
            // a stop() that runs meanwhile does not close the same peer twice.
            std::shared_ptr<PeerConnection> peer = std::move(peer_);
            co_await peer->async_close(asio::use_awaitable);
        }
        control.reset();
    }

    asio::awaitable<void> stop() {
        co_await close_peer();
        // Dropping this sender lets write() end once the copies given to peers are gone as well;
        // the abort below ends read().
        outgoing_.reset();
        if (ws_) {
            ws_->abort();
        }
    }

    // A reference: the device must outlive the agent.
    const TestDevice& device_;
    asio::io_context ioc_;
    std::jthread thread_;
    std::unique_ptr<WsClient> ws_;
    Sender<ClientMessage> outgoing_;
    std::vector<IceServerConfig> ice_servers_;
    std::shared_ptr<PeerConnection> peer_;
};

class RestControllerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { webrtc_startup(); }

    void SetUp() override { standin::register_and_pair(server_, device_); }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks the calling thread until the work is done on the runtime, so it must be called
        // from the test thread, not from a coroutine. An exception in the work is rethrown here.
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    test::RestOptions options() const {
        test::RestOptions o;
        o.server = server_.url();
        o.api_key = kKey;
        o.connect_timeout = kLimit;
        return o;
    }

    // Takes exactly one entry, so calls must follow the order of the log. If nothing comes within
    // the limit, got is empty, the failure shows "<nothing>" and the result is false, which lets
    // the caller stop with ASSERT_TRUE.
    bool next_is(WaitQueue<std::string>& log, const std::string& expected) {
        auto got = log.pop_for(kLimit);
        EXPECT_EQ(got.value_or("<nothing>"), expected);
        return got == expected;
    }

    // Declared first and so destroyed last, after the runtime's threads have ended.
    Server server_{standin::test_options()};
    TestDevice device_{"Poste de test"};
    Runtime runtime_{2};
};

TEST_F(RestControllerTest, OpensTalksRenegotiatesAndClosesAsThePageDoes) {
    SessionAgent agent(server_, device_);
    RestController controller(runtime_.executor(), options());
    Status opened = run(controller.open(device_.id, {"view_screen"}));
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(next_is(agent.log, "open_session"));
    ASSERT_TRUE(next_is(agent.log, "offer"));
    ASSERT_TRUE(next_is(agent.log, "answer"));

    // The ICE servers the server handed out, as the page takes them.
    ASSERT_EQ(controller.ice_servers().size(), 2u);
    EXPECT_EQ(controller.ice_servers()[1].username, "user");
    EXPECT_EQ(controller.ice_servers()[1].credential, "secret");

    auto peer = controller.peer();
    ASSERT_TRUE(peer->wait_open(kLimit));
    // The agent's ends open in their own time, so the controller's wait_open is not enough: all
    // three labels must have arrived here.
    ASSERT_TRUE(agent.inbox.opened.wait_for(kLimit, [](const auto& l) { return l.size() == 3; }));
    ASSERT_TRUE(peer->channel("control").send_text(R"({"t":"ping","id":7})"));
    auto got = agent.inbox.control.pop_for(kLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, R"({"t":"ping","id":7})");

    // Every call carried the controller key; candidates went both ways through the server.
    auto session = server_.session(controller.session_id());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->offers, 1);
    EXPECT_EQ(session->refused_answers, 0);
    EXPECT_FALSE(session->controller_ice.empty());
    EXPECT_FALSE(session->agent_ice.empty());
    for (const auto& request : server_.requests()) {
        if (request.target.starts_with("/api/remote/") &&
            !request.target.starts_with("/api/remote/agent") &&
            !request.target.starts_with("/api/remote/devices/register") &&
            !request.target.starts_with("/api/remote/pair")) {
            EXPECT_EQ(request.header("x-api-key").value_or(""), kKey) << request.target;
        }
    }

    // A renegotiation: the agent drops its peer, answers a new offer; a new peer connects.
    Status renegotiated = run(controller.reconnect());
    ASSERT_TRUE(renegotiated) << renegotiated.error().text();
    ASSERT_TRUE(next_is(agent.log, "reconnect"));
    ASSERT_TRUE(next_is(agent.log, "offer"));
    ASSERT_TRUE(next_is(agent.log, "answer"));
    // The old peer is still held by the local variable, so its address cannot have been reused and
    // the comparison is sound.
    EXPECT_NE(controller.peer(), peer);
    ASSERT_TRUE(controller.peer()->wait_open(kLimit));
    // Two offers on one session: the renegotiation kept the session and did not open another.
    EXPECT_EQ(server_.session(controller.session_id())->offers, 2);

    run(controller.close());
    ASSERT_TRUE(next_is(agent.log, "close_session"));
    EXPECT_EQ(server_.session(controller.session_id())->end_reason, "deleted");
    run(controller.close());  // a second close sends nothing
    std::size_t deletes = 0;
    for (const auto& request : server_.requests()) {
        deletes += request.method == "DELETE" ? 1 : 0;
    }
    EXPECT_EQ(deletes, 1u);
}

TEST_F(RestControllerTest, ARefusedRequestGivesTheServersTextAndClosesNothing) {
    // The scripted reply decides the outcome, so no agent is needed. The controller must report
    // the "detail" text from the body, and since it never got a session id, it has nothing to
    // delete.
    server_.set_reply_script(
        "/api/remote/sessions",
        {403, R"({"detail":"L'utilisateur de l'appareil a refusé la connexion."})"});
    RestController controller(runtime_.executor(), options());
    Status opened = run(controller.open(device_.id, {"view_screen"}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "L'utilisateur de l'appareil a refusé la connexion.");
    for (const auto& request : server_.requests()) {
        EXPECT_NE(request.method, "DELETE");
    }
}

TEST_F(RestControllerTest, AFailedFirstNegotiationDeletesTheSession) {
    // A server that takes the offer but whose signaling view ends the session, or never answers.
    struct Case {
        const char* view;
        const char* error;
    };
    // The first view ends the session at once. The second stays at OFFERED with a null answer, so
    // the controller keeps waiting until its time runs out.
    const Case cases[] = {
        {R"({"state":"DISCONNECTED","next":0,"ice":[],"answer":""})", test::kSessionClosedText},
        {R"({"state":"OFFERED","next":0,"ice":[],"answer":null})", test::kNoAnswerText},
    };
    for (const Case& c : cases) {
        // The pointer difference is the case's index, giving "s-0" and "s-1", so neither case can
        // be satisfied by the other's DELETE.
        const std::string id = "s-" + std::to_string(&c - cases);
        server_.set_reply_script("/api/remote/sessions",
                                 {200, R"({"session_id":")" + id + R"("})"});
        server_.set_reply_script("/api/remote/signaling/offer", {200, "{}"});
        server_.set_reply_script("/api/remote/sessions/" + id + "/signaling", {200, c.view});
        const std::size_t seen = server_.requests().size();
        test::RestOptions o = options();
        // The case without an answer has to wait this whole time, so it is kept short.
        o.connect_timeout = 300ms;
        RestController controller(runtime_.executor(), o);
        Status opened = run(controller.open(device_.id, {"view_screen"}));
        ASSERT_FALSE(opened) << c.view;
        EXPECT_EQ(opened.error().text(), c.error);
        // Waited for rather than looked up, so the test does not depend on the DELETE having
        // arrived when open() returns.
        auto deleted = server_.wait_request("/api/remote/sessions/" + id, seen, kLimit);
        ASSERT_TRUE(deleted) << c.view;
        EXPECT_EQ(deleted->method, "DELETE");
    }
}

}  // namespace
}  // namespace vz

// The agent's peer connection answering the test controller in the same process, over real
// webrtcbin connections on 127.0.0.1 (run inside support/with-netns, VZ_WEBRTC_LOOPBACK=1).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "pipeline/frame_stream.hpp"
#include "runtime.hpp"
#include "session/frame_sender.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using test::ControllerInbox;
using test::ControllerPeer;
using test::count_entries;
using test::DirectSignaling;
using test::WaitQueue;
using namespace std::chrono_literals;

// Upper bounds for things that take milliseconds here; only a failure waits that long.
constexpr auto kLimit = 10s;

// Polls `done` until it holds or the limit has passed.
template <class F>
bool until(std::chrono::milliseconds limit, F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What the agent-side callbacks saw.
struct AgentSeen {
    ControllerInbox inbox;  // opened labels and messages per label
    WaitQueue<std::shared_ptr<DataChannel>> channels;
    WaitQueue<std::pair<PeerId, PeerState>> states;
};

struct Session {
    std::shared_ptr<AgentSeen> seen;
    std::shared_ptr<PeerConnection> agent;
    std::shared_ptr<ControllerPeer> controller;
    std::unique_ptr<DirectSignaling> signaling;

    std::shared_ptr<DataChannel> agent_channel(const std::string& label) {
        for (auto& channel : seen->channels.snapshot()) {
            if (channel->label() == label) {
                return channel;
            }
        }
        return nullptr;
    }
};

class PeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { webrtc_startup(); }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    // The agent's connection for a session, answering a new controller; returns once all three
    // channels are open on both sides.
    Session open_session(const std::string& session_id,
                         const std::vector<IceServerConfig>& agent_servers = {}) {
        Session s;
        s.seen = std::make_shared<AgentSeen>();
        auto queue = make_channel<ClientMessage>();
        s.signaling = std::make_unique<DirectSignaling>(std::move(queue.second));
        auto seen = s.seen;
        auto agent = create_peer_connection(
            runtime_.executor(), session_id, agent_servers, std::move(queue.first),
            [seen](PeerId, std::shared_ptr<DataChannel> channel) {
                std::string label = channel->label();
                seen->channels.push(channel);
                channel->on_open([seen, label] { seen->inbox.opened.push(label); });
                channel->on_message([seen, label](ChannelMessage m) {
                    seen->inbox.messages(label).push(std::move(m));
                });
            },
            [seen](PeerId id, PeerState state) {
                seen->states.push({id, state});
            });
        EXPECT_TRUE(agent) << agent.error().text();
        s.agent = agent.value();
        auto controller =
            ControllerPeer::create(runtime_.executor(), {}, s.signaling->forward_to_agent());
        EXPECT_TRUE(controller) << controller.error().text();
        s.controller = controller.value();
        s.signaling->connect(s.controller, s.agent);
        Status negotiated = run(s.signaling->negotiate());
        EXPECT_TRUE(negotiated) << negotiated.error().text();
        EXPECT_TRUE(s.controller->wait_open(kLimit));
        EXPECT_TRUE(
            s.seen->inbox.opened.wait_for(kLimit, [](const auto& l) { return l.size() == 3; }));
        return s;
    }

    void close(Session& s) {
        if (s.agent) {
            run(s.agent->async_close(asio::use_awaitable));
        }
        if (s.controller) {
            run(s.controller->close());
        }
    }

    Runtime runtime_{3};
};

std::string received_text(WaitQueue<ChannelMessage>& queue) {
    auto m = queue.pop_for(kLimit);
    if (!m) {
        return "<nothing>";
    }
    return (m->binary ? "binary:" : "text:") + m->data;
}

TEST_F(PeerTest, ThreeChannelsOpenAndCarryTextAndBinaryBothWays) {
    Session s = open_session("s1");
    std::set<std::string> labels;
    for (auto& channel : s.seen->channels.snapshot()) {
        labels.insert(channel->label());
        EXPECT_TRUE(channel->is_open()) << channel->label();
    }
    EXPECT_EQ(labels, (std::set<std::string>{"control", "frames", "pointer"}));

    auto control = s.agent_channel("control");
    auto frames = s.agent_channel("frames");
    ASSERT_TRUE(control && frames);

    ASSERT_TRUE(s.controller->channel("control").send_text(R"({"t":"ping","id":1} é)"));
    EXPECT_EQ(received_text(s.seen->inbox.control), R"(text:{"t":"ping","id":1} é)");
    ASSERT_TRUE(control->send_text("pong"));
    EXPECT_EQ(received_text(s.controller->inbox().control), "text:pong");

    const std::vector<std::uint8_t> pointer_bytes = {0, 1, 2, 255};
    ASSERT_TRUE(s.controller->channel("pointer").send_binary(pointer_bytes));
    EXPECT_EQ(received_text(s.seen->inbox.pointer), std::string("binary:\0\1\2\xff", 11));

    std::vector<std::uint8_t> chunk(16392);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_TRUE(frames->send_binary(chunk));
    auto got = s.controller->inbox().frames.pop_for(kLimit);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->binary);
    EXPECT_EQ(got->data, std::string(chunk.begin(), chunk.end()));
    close(s);
}

TEST_F(PeerTest, MessagesUpTo65536BytesAndTheBufferedAmount) {
    Session s = open_session("s2");
    auto control = s.agent_channel("control");
    auto frames = s.agent_channel("frames");
    ASSERT_TRUE(control && frames);

    std::vector<std::uint8_t> largest(kMaxChannelMessage, 0x5a);
    std::vector<std::uint8_t> too_large(kMaxChannelMessage + 1, 0x5a);
    EXPECT_FALSE(control->send_binary(too_large));
    EXPECT_FALSE(control->send_text(std::string(kMaxChannelMessage + 1, 'x')));
    EXPECT_FALSE(control->send_text(std::string("a\0b", 3)));
    // webrtcbin sends an empty message as an empty SCTP message, which breaks the association.
    EXPECT_FALSE(control->send_text(""));
    EXPECT_FALSE(control->send_binary({}));
    EXPECT_TRUE(control->is_open()) << "a refused send must leave the channel usable";
    ASSERT_TRUE(control->send_binary(largest));
    auto got = s.controller->inbox().control.pop_for(kLimit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data.size(), kMaxChannelMessage);
    ASSERT_TRUE(control->send_text(std::string(kMaxChannelMessage, 'y')));
    EXPECT_EQ(s.controller->inbox().control.pop_for(kLimit)->data.size(), kMaxChannelMessage);

    // A burst waits for the peer; once everything arrived and was acknowledged, nothing is left.
    constexpr int kBurst = 64;
    std::uint64_t peak = 0;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(frames->send_binary(largest));
        peak = std::max(peak, frames->buffered_amount());
    }
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kBurst * kMaxChannelMessage);
    // 4 MiB through SCTP: slow under the sanitizers on a busy machine.
    EXPECT_TRUE(s.controller->inbox().frames.wait_for(
        6 * kLimit, [&](const auto& items) { return items.size() == kBurst; }));
    // The last acknowledgement may follow the last message by a moment.
    EXPECT_TRUE(until(kLimit, [&] { return frames->buffered_amount() == 0; }))
        << frames->buffered_amount();
    close(s);
}

// The frame sender's backlog is what the peer has not acknowledged: once the peer stops reading,
// the sender goes congested within one frame of its threshold and drops the frames after, and it
// resumes once the peer reads again.
TEST_F(PeerTest, TheBacklogIsWhatThePeerHasNotAcknowledged) {
    Session s = open_session("s-backlog");
    auto frames = s.agent_channel("frames");
    ASSERT_TRUE(frames);
    FrameStream stream;
    const auto start = std::chrono::steady_clock::now();
    FrameSender sender(*frames, stream, start, std::chrono::hours(1));
    const std::vector<std::uint8_t> jpeg(60000, 0x33);  // four chunks
    auto tick = [&] { sender.tick(std::chrono::steady_clock::now()); };

    // While the peer reads, every frame is acknowledged and nothing stays behind.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(sender.send_frame(jpeg, std::chrono::steady_clock::now()),
                  FrameSender::Outcome::sent);
        ASSERT_TRUE(until(kLimit, [&] { return frames->buffered_amount() == 0; }));
    }
    ASSERT_TRUE(s.controller->inbox().frames.wait_for(
        kLimit, [](const auto& items) { return items.size() == 16; }));
    tick();
    EXPECT_FALSE(stream.congested.load());

    s.controller->peer().hold_incoming(true);
    std::uint64_t handed = 0;
    int dropped = 0;
    for (int i = 0; i < 20 && dropped == 0; ++i) {
        const auto outcome = sender.send_frame(jpeg, std::chrono::steady_clock::now());
        ASSERT_NE(outcome, FrameSender::Outcome::failed);
        if (outcome == FrameSender::Outcome::sent) {
            handed += jpeg.size();
            tick();
            if (!stream.congested.load()) {
                EXPECT_LE(handed, sender.limit() / 2) << "congested only after " << handed;
            }
        } else {
            ++dropped;
        }
    }
    EXPECT_TRUE(stream.congested.load());
    EXPECT_EQ(dropped, 1) << "no frame was dropped after " << handed << " bytes";
    EXPECT_LE(handed, sender.limit() + jpeg.size());
    EXPECT_GE(frames->buffered_amount(), handed);

    s.controller->peer().hold_incoming(false);
    EXPECT_TRUE(until(kLimit, [&] {
        tick();
        return !stream.congested.load();
    }));
    EXPECT_EQ(sender.send_frame(jpeg, std::chrono::steady_clock::now()),
              FrameSender::Outcome::sent);
    close(s);
}

TEST_F(PeerTest, LocalCandidatesStatesAndTheStateLine) {
    testing::internal::CaptureStderr();
    Session s = open_session("sess-42");
    ASSERT_TRUE(s.seen->states.wait_for(kLimit, [](const auto& states) {
        return !states.empty() && states.back().second == PeerState::Connected;
    }));
    close(s);
    std::string err = testing::internal::GetCapturedStderr();

    // Each candidate: one "ice" message for this session, in the fixed JSON form.
    const std::regex form(
        R"re(\{"candidate":"candidate:[^"]+","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null\})re");
    std::set<std::string> seen_candidates;
    for (const ClientMessage& message : s.signaling->agent_messages().snapshot()) {
        const auto* ice = std::get_if<cli::Ice>(&message);
        ASSERT_TRUE(ice) << "only ice messages expected";
        EXPECT_EQ(ice->session_id, "sess-42");
        EXPECT_TRUE(std::regex_match(ice->candidate, form)) << ice->candidate;
        EXPECT_TRUE(seen_candidates.insert(ice->candidate).second) << "twice: " << ice->candidate;
    }
    EXPECT_FALSE(seen_candidates.empty());

    // States in order, each once, all carrying this connection's id.
    std::vector<PeerState> states;
    for (const auto& [id, state] : s.seen->states.snapshot()) {
        EXPECT_EQ(id, s.agent->id());
        states.push_back(state);
    }
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), PeerState::Connected);
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_LT(static_cast<int>(states[i - 1]), static_cast<int>(states[i]));
    }
    std::size_t at = 0;
    for (PeerState state : states) {
        std::string line = std::string("[webrtc] état : ") + peer_state_name(state) + "\n";
        std::size_t found = err.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "in:\n" << err;
        at = found == std::string::npos ? at : found + line.size();
    }
}

TEST_F(PeerTest, CloseTwiceIsQuietAndLetsTheHandlersGo) {
    auto sentinel = std::make_shared<int>(0);
    auto queue = make_channel<ClientMessage>();
    auto agent = create_peer_connection(
        runtime_.executor(), "s4", {}, std::move(queue.first),
        [sentinel](PeerId, std::shared_ptr<DataChannel>) {}, [sentinel](PeerId, PeerState) {});
    ASSERT_TRUE(agent);
    EXPECT_GT(sentinel.use_count(), 1);
    testing::internal::CaptureStderr();
    run(agent.value()->async_close(asio::use_awaitable));
    run(agent.value()->async_close(asio::use_awaitable));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_TRUE(queue.second.senders_gone()) << "the candidate handler keeps no sending end";

    // After close, an answer fails instead of hanging.
    auto answer = run(agent.value()->async_answer("v=0", asio::use_awaitable));
    EXPECT_FALSE(answer);
}

TEST_F(PeerTest, UnreadableOfferFailsTheAnswer) {
    auto queue = make_channel<ClientMessage>();
    auto agent =
        create_peer_connection(runtime_.executor(), "s5", {}, std::move(queue.first), {}, {});
    ASSERT_TRUE(agent);
    auto answer = run(agent.value()->async_answer("ceci n'est pas une offre", asio::use_awaitable));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "offre SDP illisible");
    // A candidate webrtcbin cannot read is dropped without harm.
    agent.value()->add_remote_candidate({"candidate:n'importe quoi", "", 0, std::nullopt});
    run(agent.value()->async_close(asio::use_awaitable));
}

TEST_F(PeerTest, TurnServersAreGivenToWebrtcbinAndRefusedOnesLeaveNoHandler) {
    auto sentinel = std::make_shared<int>(0);
    auto make = [&](std::vector<IceServerConfig> servers) {
        auto queue = make_channel<ClientMessage>();
        return create_peer_connection(
            runtime_.executor(), "s6", servers, std::move(queue.first),
            [sentinel](PeerId, std::shared_ptr<DataChannel>) {}, [sentinel](PeerId, PeerState) {});
    };
    auto refused = make({IceServerConfig{{"turn:turn.example:3478"}, std::nullopt, std::nullopt}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(sentinel.use_count(), 1);

    // Credentials with reserved characters, percent-encoded, pass webrtcbin's own check.
    auto accepted = make(
        {IceServerConfig{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
         IceServerConfig{
             {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1"}, "us:er@x", "p@ss:w/o%rd"}});
    ASSERT_TRUE(accepted) << accepted.error().text();
    run(accepted.value()->async_close(asio::use_awaitable));
    EXPECT_EQ(sentinel.use_count(), 1);
}

// The ICE agent's settings of each webrtcbin, read as it joins its pipeline.
struct IceAgentSettings {
    std::mutex mutex;
    std::vector<std::pair<bool, bool>> upnp_keepalive_conncheck;

    static gboolean on_element_added(GSignalInvocationHint*, guint, const GValue* params,
                                     gpointer data) noexcept {
        GstElement* element = GST_ELEMENT(g_value_get_object(&params[1]));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory == nullptr || std::string_view(gst_plugin_feature_get_name(
                                      GST_PLUGIN_FEATURE(factory))) != "webrtcbin") {
            return TRUE;
        }
        GstObject* ice = nullptr;
        g_object_get(element, "ice-agent", &ice, nullptr);
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        gboolean upnp = TRUE;
        gboolean keepalive_conncheck = FALSE;
        g_object_get(agent, "upnp", &upnp, "keepalive-conncheck", &keepalive_conncheck, nullptr);
        g_object_unref(agent);
        gst_object_unref(ice);
        auto* self = static_cast<IceAgentSettings*>(data);
        std::lock_guard lock(self->mutex);
        self->upnp_keepalive_conncheck.emplace_back(upnp != FALSE, keepalive_conncheck != FALSE);
        return TRUE;
    }
};

// A controller that vanishes without closing (browser killed) sends nothing more, DTLS close
// included: only keepalives that need an answer fail the connection (after tens of seconds, too
// long to wait for here). Without them it stays "connected" for good. No UPnP either: it sends
// discovery multicasts on every network.
TEST_F(PeerTest, EveryConnectionAsksForAnsweredKeepalivesAndNoUpnp) {
    IceAgentSettings settings;
    gpointer bin_class = g_type_class_ref(GST_TYPE_BIN);
    const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
    const gulong hook = g_signal_add_emission_hook(signal, 0, &IceAgentSettings::on_element_added,
                                                   &settings, nullptr);
    std::vector<std::shared_ptr<PeerConnection>> peers;
    for (const char* id : {"s7", "s8"}) {
        auto queue = make_channel<ClientMessage>();
        auto peer = create_peer_connection(
            runtime_.executor(), id, {}, std::move(queue.first),
            [](PeerId, std::shared_ptr<DataChannel>) {}, [](PeerId, PeerState) {});
        ASSERT_TRUE(peer) << peer.error().text();
        peers.push_back(peer.value());
    }
    g_signal_remove_emission_hook(signal, hook);
    g_type_class_unref(bin_class);
    for (auto& peer : peers) {
        run(peer->async_close(asio::use_awaitable));
    }
    std::vector<std::pair<bool, bool>> expected(2, {false, true});
    EXPECT_EQ(settings.upnp_keepalive_conncheck, expected);
}

TEST_F(PeerTest, FiftyConnectionsLeaveThreadsAndDescriptorsWhereTheyStarted) {
    // Warm-up: GStreamer loads its plugins and its thread pools once.
    for (int i = 0; i < 2; ++i) {
        Session s = open_session("warm");
        close(s);
    }
    const std::size_t threads = count_entries("/proc/self/task");
    const std::size_t fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 50; ++i) {
        Session s = open_session("s" + std::to_string(i));
        close(s);
        ASSERT_FALSE(HasFailure()) << "connection " << i;
    }
    // Threads of GStreamer's task pool linger idle for a while before they end; a leak would
    // add dozens that never end.
    const auto deadline = std::chrono::steady_clock::now() + 3 * kLimit;
    while (count_entries("/proc/self/task") > threads + 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(count_entries("/proc/self/task"), threads + 2);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace vz

// A live session at the agent, with the test in the run loop's place. An offer whose negotiation
// a Quit cuts short: the run loop cancels whatever a session hook waits for when a Quit comes,
// then stops the session as the Quit asks (or ends it at exit); here the test runs the hook under
// a cancellation signal and fires it at the chosen moment, then stops the session as the Quit
// does. And the watch on the session's controller, on the test's clock: a controller silent for
// its grace, or one that closed its peer and sent no offer, ends the session, and so does a
// display that went away. Needs GStreamer's webrtcbin; no connection is made.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "agent/session.hpp"
#include "eventually.hpp"
#include "platform/fake/fake_platform.hpp"
#include "runtime.hpp"
#include "session/session_context.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kId = "ses_coupee";

// When the Quit comes: while the old peer closes, or while the new session context is made.
enum class CutAt { OldPeerClosing, NewContext };

AgentContext bare_context() {
    std::array<unsigned char, 32> seed{};
    return AgentContext{.server = "",
                        .api_key = "",
                        .config_path = {},
                        .config = {},
                        .signing_key = SigningKey(seed),
                        .allowed = default_permissions(),
                        .platform = "windows",
                        .auto_accept = false,
                        .ui = nullptr,
                        .commands = {},
                        .blocking = nullptr,
                        .timers = {},
                        .desktop = {},
                        .console_fd = -1,
                        .lookup = {},
                        .pending = {},
                        .requests = 0,
                        .consent_dialog = {},
                        .asking = {},
                        .session = std::nullopt,
                        .input = nullptr,
                        .executor = {},
                        .peer_events = {},
                        .pairing_deadline = std::nullopt};
}

class LiveSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.timers.now = [this] { return now_; };
        desktop_->screens = {Screen{0, "écran", 0, 0, 64, 48, true}};
        ctx_.ui = ui_shared_new(CommandSender(), 0, AgentStatus{});
        ctx_.desktop = fake_platform(desktop_);
        auto screens = ctx_.desktop.screens;
        ctx_.desktop.screens = [this, screens] {
            if (cut_in_screens_) {
                cut_.emit(asio::cancellation_type::terminal);
            }
            return screens();
        };
        ctx_.executor = runtime_.executor();
        ctx_.input = std::make_shared<SharedInput>();
        ctx_.input->backend = std::move(ctx_.desktop.input_factory()).value();

        // A live session: its peer, its context, its status card and the window put away.
        PendingConsent request;
        request.permissions = {Permission::ViewScreen};
        request.accepted = true;
        auto peer =
            create_peer_connection(runtime_.executor(), kId, {}, queue_.first, nullptr, nullptr);
        ASSERT_TRUE(peer) << peer.error().text();
        old_context_ = make_session_context(SessionSetup{request.permissions,
                                                         ctx_.input,
                                                         ctx_.desktop.screens,
                                                         ctx_.desktop.capturer,
                                                         ctx_.desktop.clipboard_factory,
                                                         runtime_.executor(),
                                                         {},
                                                         &steady_stream_clock()});
        ctx_.session = CurrentSession{kId, request, std::move(peer).value(), old_context_,
                                      PeerState::Connected};
        ctx_.session->heard_at = now_;
        ctx_.ui->with_status([](AgentStatus& s) {
            s.session = SessionInfo{kId, {"view_screen"}, 1, "connected"};
        });
        ctx_.desktop.minimise_window(true);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    std::vector<std::string> sent() {
        std::vector<std::string> types;
        while (auto message = queue_.second.try_receive()) {
            if (std::holds_alternative<cli::Bye>(*message)) {
                types.push_back("bye " + std::get<cli::Bye>(*message).session_id);
            } else if (std::holds_alternative<cli::Answer>(*message)) {
                types.push_back("answer");
            }
        }
        return types;
    }

    Runtime runtime_{2};
    std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
    AgentContext ctx_ = bare_context();
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    std::pair<OutgoingSender, OutgoingReceiver> queue_ =
        make_channel<ClientMessage>(runtime_.executor());
    std::pair<ConsentSender, ConsentReceiver> answers_ =
        make_channel<ConsentAnswer>(runtime_.executor());
    std::shared_ptr<SessionContext> old_context_;
    asio::cancellation_signal cut_;
    bool cut_in_screens_ = false;

    // One pass of the run loop's watch on the session.
    void tick() { run(end_lost_session(ctx_, &queue_.first)); }
    void from_server(ServerMessage message) {
        run(handle_server_message(std::move(message), ctx_, queue_.first, answers_.first));
    }

    // The session ended from this side, with `why` as its last log line: "bye", the status and
    // the window restored, nothing held.
    void expect_ended(const std::string& why) {
        EXPECT_FALSE(ctx_.session);
        EXPECT_EQ(sent(), std::vector<std::string>{std::string("bye ") + kId});
        const UiState state = ui_state_snapshot(*ctx_.ui);
        EXPECT_FALSE(state.session);
        ASSERT_FALSE(state.events.empty());
        EXPECT_EQ(state.events.back().second, why);
        EXPECT_TRUE(old_context_->closed());
        EXPECT_EQ(desktop_->calls().back(), "release_all");
        std::lock_guard lock(desktop_->mutex);
        EXPECT_EQ(desktop_->window_minimised, (std::vector<bool>{true, false}));
    }
};

class CutShortOffer : public LiveSession, public ::testing::WithParamInterface<CutAt> {};

TEST_P(CutShortOffer, TheSessionEndsWholeWithTheQuit) {
    ASSERT_FALSE(HasFailure());
    cut_in_screens_ = GetParam() == CutAt::NewContext;
    // As the loop runs a hook: on its strand, under the Quit's cancellation slot. The hook runs
    // at once up to its first wait; a cut queued before it comes right after.
    auto strand = asio::make_strand(runtime_.executor());
    auto loop = [&]() -> asio::awaitable<void> {
        if (GetParam() == CutAt::OldPeerClosing) {
            asio::post(strand, [this] { cut_.emit(asio::cancellation_type::terminal); });
        }
        // Any offer text: the negotiation never gets as far as reading it.
        ServerMessage offer = srv::Offer{kId, "v=0\r\n"};
        co_await asio::co_spawn(
            strand, handle_server_message(std::move(offer), ctx_, queue_.first, answers_.first),
            asio::bind_cancellation_slot(cut_.slot(), asio::use_awaitable));
    };
    auto hook = asio::co_spawn(strand, loop(), asio::use_future);
    EXPECT_THROW(hook.get(), std::exception);

    // The old peer's work is over and nothing the controller pressed stays down; the session is
    // still there, without a peer, for the Quit to end.
    EXPECT_TRUE(old_context_->closed());
    EXPECT_EQ(desktop_->calls().back(), "release_all");
    ASSERT_TRUE(ctx_.session);
    EXPECT_EQ(ctx_.session->session_id, kId);
    EXPECT_FALSE(ctx_.session->peer);
    EXPECT_FALSE(ctx_.session->context);
    EXPECT_EQ(sent(), std::vector<std::string>{});

    // The Quit stops it: "bye", the status card goes, the window comes back.
    run(stop_current_session(ctx_, &queue_.first));
    EXPECT_FALSE(ctx_.session);
    EXPECT_EQ(sent(), std::vector<std::string>{std::string("bye ") + kId});
    EXPECT_FALSE(ui_state_snapshot(*ctx_.ui).session);
    std::lock_guard lock(desktop_->mutex);
    EXPECT_EQ(desktop_->window_minimised, (std::vector<bool>{true, false}));
}

// The session lives while anything comes from its controller, on any path, and ends once nothing
// has come for the grace (not 1 ms before), whatever its peer connection says: a path that died
// without the connection noticing, or a controller frozen or killed.
TEST_F(LiveSession, ASilentControllerEndsTheSessionWhateverThePeerSays) {
    ASSERT_FALSE(HasFailure());
    const auto grace = ctx_.timers.controller_grace;
    EXPECT_EQ(grace, 45s);
    // What the controller does, each just before the grace would run out.
    const std::vector<std::pair<const char*, std::function<void()>>> heard = {
        {"a message on a channel", [&] { old_context_->heard_from_controller(); }},
        {"a candidate through the server",
         [&] {
             from_server(srv::Ice{kId, "{}"});
         }},
        {"the peer fails, then a message",
         [&] {
             on_peer_event(ctx_, PeerEvent{ctx_.session->peer->id(), PeerState::Failed});
             old_context_->heard_from_controller();
         }},
        {"a renegotiation asked for", [&] { from_server(srv::Reconnect{kId}); }},
    };
    for (const auto& [what, hear] : heard) {
        now_ += grace - 1ms;
        tick();
        ASSERT_TRUE(ctx_.session) << what;
        hear();
        tick();
        ASSERT_TRUE(ctx_.session) << what;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{});
    // Messages for another session, and a peer that fails, are nothing heard.
    from_server(srv::Ice{"ses_autre", "{}"});
    from_server(srv::Reconnect{"ses_autre"});
    now_ += grace - 1ms;
    tick();
    ASSERT_TRUE(ctx_.session);
    now_ += 1ms;
    tick();
    expect_ended("session terminée : le contrôleur ne répond plus depuis 45 s");
}

// A peer that the controller closed ends the session once the closed grace has passed without an
// offer or a "reconnect" (it ended the session while the server had lost it); a renegotiation
// closes its old peer and sends its offer at once. A peer that only fails or drops waits for the
// controller's own grace: its page renegotiates.
TEST_F(LiveSession, APeerClosedByTheControllerEndsTheSessionUnlessItRenegotiates) {
    ASSERT_FALSE(HasFailure());
    const auto closed_grace = ctx_.timers.closed_grace;
    const PeerId peer = ctx_.session->peer->id();
    on_peer_event(ctx_, PeerEvent{peer, PeerState::Disconnected});
    on_peer_event(ctx_, PeerEvent{peer, PeerState::Failed});
    now_ += 6 * closed_grace;
    tick();
    ASSERT_TRUE(ctx_.session);

    on_peer_event(ctx_, PeerEvent{peer, PeerState::Closed});
    EXPECT_EQ(ui_state_snapshot(*ctx_.ui).session->state, "closed");
    now_ += closed_grace - 1ms;
    tick();
    ASSERT_TRUE(ctx_.session);
    EXPECT_EQ(sent(), std::vector<std::string>{});
    now_ += 1ms;
    tick();
    expect_ended("session terminée : le contrôleur a fermé la connexion");
}

TEST_F(LiveSession, AClosedPeerFollowedByARenegotiationKeepsTheSession) {
    ASSERT_FALSE(HasFailure());
    on_peer_event(ctx_, PeerEvent{ctx_.session->peer->id(), PeerState::Closed});
    now_ += ctx_.timers.closed_grace - 1ms;
    from_server(srv::Reconnect{kId});
    now_ += ctx_.timers.controller_grace - 1ms;
    tick();
    ASSERT_TRUE(ctx_.session);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

// The keys a lost peer's controller held are let go and forgotten: the watch on a silent
// controller finds nothing left to release later.
TEST_F(LiveSession, APeerLossForgetsTheKeysItLetGo) {
    ASSERT_FALSE(HasFailure());
    {
        std::lock_guard lock(ctx_.input->mutex);
        old_context_->keys_down.push_back(HeldKey{"ControlLeft", NamedKey::control});
        old_context_->buttons_down = 1;
    }
    on_peer_event(ctx_, PeerEvent{ctx_.session->peer->id(), PeerState::Failed});
    EXPECT_EQ(desktop_->calls().back(), "release_all");
    std::lock_guard lock(ctx_.input->mutex);
    EXPECT_TRUE(old_context_->keys_down.empty());
    EXPECT_EQ(old_context_->buttons_down, 0);
}

// A display that went away (its X server ended) ends the session at the watch's next look,
// while its controller is still heard: nothing would ever show again.
TEST_F(LiveSession, ADisplayThatWentAwayEndsTheSession) {
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(old_context_->start_stream());
    tick();
    ASSERT_TRUE(ctx_.session);
    {
        std::lock_guard lock(desktop_->mutex);
        desktop_->display_gone = true;
    }
    ASSERT_TRUE(test::eventually([&] { return old_context_->display_lost(); }));
    old_context_->heard_from_controller();
    tick();
    expect_ended(
        "session terminée : l'écran de l'appareil a disparu (connexion au serveur X perdue)");
}

INSTANTIATE_TEST_SUITE_P(Moments, CutShortOffer,
                         ::testing::Values(CutAt::OldPeerClosing, CutAt::NewContext),
                         [](const auto& info) {
                             return info.param == CutAt::OldPeerClosing ? "OldPeerClosing"
                                                                        : "NewContext";
                         });

}  // namespace
}  // namespace vz

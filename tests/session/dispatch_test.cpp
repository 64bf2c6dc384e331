// The session context as a negotiation makes it, the peer state mirrored into the status, and the
// dispatch of the controller's channels by label.
#include <gtest/gtest.h>

#include "agent/session.hpp"
#include "channel.hpp"
#include "session/session_context.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

// Exercises the session code without a network: contexts come from a rig with a fake desktop, and
// fake channels open, deliver or refuse only when the test says so, which lets the checks follow
// at once without waiting. Peer states go through on_peer_state into the shared status and are
// read back from a snapshot. Channels go through on_data_channel, where the label and the
// context's permissions decide which handlers are installed; opening or delivering then runs those
// handlers. The order matters there: a channel is dispatched first and opened afterwards.
UiRef make_ui() {
    auto [sender, receiver] = make_channel<AgentCommand>();
    return ui_shared_new(sender, 0, new_agent_status("dev_0011223344556677", "Poste", "ab", ""));
}

// Gives nullopt when the status has no session, which keeps "no session" apart from a session
// whose state is empty.
std::optional<std::string> session_state(const UiRef& ui) {
    auto state = ui_state_snapshot(*ui);
    return state.session ? std::optional(state.session->state) : std::nullopt;
}

TEST(PeerState, IsMirroredIntoTheSessionShown) {
    auto ui = make_ui();
    ui->with_status([](AgentStatus& s) { s.session = SessionInfo{"s1", {"view_screen"}, 1, ""}; });
    const std::pair<PeerState, const char*> steps[] = {
        {PeerState::New, "connecting"},         {PeerState::Connecting, "connecting"},
        {PeerState::Connected, "connected"},    {PeerState::Disconnected, "disconnected"},
        {PeerState::Failed, "failed"},          {PeerState::Closed, "closed"},
        {PeerState::Unspecified, "connecting"},
    };
    // The states are applied in turn to one session, so this also shows that none is final: after
    // "closed", Unspecified brings back "connecting".
    for (const auto& [state, word] : steps) {
        on_peer_state(ui, state);
        EXPECT_EQ(session_state(ui), word);
    }

    // Once the session is gone from the status, a late state change does not bring it back.
    ui->with_status([](AgentStatus& s) { s.session.reset(); });
    on_peer_state(ui, PeerState::Connected);
    EXPECT_EQ(session_state(ui), std::nullopt);
    on_peer_state(nullptr, PeerState::Connected);  // no status at all: nothing to do
}

TEST(SessionContextMaking, StartsOnTheFirstPrimaryScreenWithTheClipboardText) {
    test::SessionRig rig;
    struct Case {
        std::vector<bool> primary;
        std::size_t screen;
    };
    // With several primary screens the first wins (index 1 of three); with none, or with no screen
    // at all, the choice falls back to 0.
    const Case cases[] = {{{false, true, true}, 1}, {{false, false}, 0}, {{}, 0}};
    for (const Case& c : cases) {
        {
            // The inner block releases this lock before rig.make reads the desktop.
            std::lock_guard lock(rig.desktop->mutex);
            rig.desktop->screens.clear();
            for (std::size_t i = 0; i < c.primary.size(); ++i) {
                // Each screen starts 100 further right, so the input's target rectangle tells
                // which one was chosen: screen 1 gives x = 100.
                rig.desktop->screens.push_back(
                    Screen{i, "s", static_cast<std::int32_t>(i * 100), 0, 100, 50, c.primary[i]});
            }
        }
        auto ctx = rig.make({Permission::ViewScreen});
        EXPECT_EQ(ctx->settings.snapshot(), (StreamSettings{c.screen, 10, 1600, 55}));
        // Without screens there is no rectangle to compare, although the settings still name
        // screen 0.
        if (!c.primary.empty()) {
            std::lock_guard lock(ctx->input->mutex);
            EXPECT_EQ(ctx->input->backend->target_rect(),
                      (Rect{static_cast<std::int32_t>(c.screen * 100), 0, 100, 50}));
        }
    }

    EXPECT_EQ(rig.make({})->last_clip_text, std::nullopt);
    // Set before the second context is made, because the text is picked up at that moment.
    rig.desktop->clipboard = "déjà là";
    auto ctx = rig.make({});
    EXPECT_EQ(ctx->last_clip_text, "déjà là");
    EXPECT_FALSE(ctx->stats_enabled.load());
    EXPECT_EQ(ctx->current_control_channel(), nullptr);
}

class Dispatch : public ::testing::Test {
  protected:
    std::shared_ptr<test::FakeDataChannel> channel(const char* label) {
        return std::make_shared<test::FakeDataChannel>(label);
    }

    test::SessionRig rig;
};

TEST_F(Dispatch, UnknownLabelsAreLoggedAndIgnored) {
    // Every permission is granted, so the label alone can be the reason a channel is ignored.
    auto ctx = rig.make(test::all_permissions());
    // The label is the controller's text: a control character never reaches the terminal.
    const std::pair<std::string, std::string> labels[] = {
        {"Frames", "Frames"},
        {"frames ", "frames "},
        {"", ""},
        {"clipboard", "clipboard"},
        {"x\x1b]0;t\a\ny", "x\uFFFD]0;t\uFFFD y"},
    };
    // Labels must match exactly: a capital or a trailing space makes them unknown. In the last
    // pair the escape and the bell each become U+FFFD and the newline becomes a space, so the
    // message stays on one line.
    for (const auto& [label, shown] : labels) {
        auto ch = channel(label.c_str());
        testing::internal::CaptureStderr();
        on_data_channel(ctx, ch);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[session] canal inconnu ignoré : " + shown + "\n");
        // An ignored channel gets no handler at all, so opening it or sending on it later reaches
        // nothing.
        EXPECT_FALSE(ch->has_open_handler());
        EXPECT_FALSE(ch->has_message_handler());
    }
}

TEST_F(Dispatch, FramesIsWiredOnlyWithViewScreenAndNeverRead) {
    auto viewer = rig.make({Permission::ViewScreen});
    auto frames = channel("frames");
    on_data_channel(viewer, frames);
    EXPECT_TRUE(frames->has_open_handler());
    EXPECT_FALSE(frames->has_message_handler());

    // This context holds other permissions, so the missing ViewScreen is what leaves the channel
    // unwired.
    auto blind = rig.make({Permission::ControlMouse, Permission::ControlKeyboard});
    auto silent = channel("frames");
    on_data_channel(blind, silent);
    EXPECT_FALSE(silent->has_open_handler());
    EXPECT_FALSE(silent->has_message_handler());

    // The same context does accept "pointer", which shows that the check depends on the label.
    // This channel only listens, so it has no open handler.
    auto pointer = channel("pointer");
    on_data_channel(blind, pointer);
    EXPECT_FALSE(pointer->has_open_handler());
    EXPECT_TRUE(pointer->has_message_handler());
}

TEST_F(Dispatch, EachControlChannelThatOpensIsKeptAndGetsInfo) {
    auto ctx = rig.make({Permission::ControlMouse, Permission::ControlKeyboard});
    auto first = channel("control");
    on_data_channel(ctx, first);
    // Runs the handler that on_data_channel installed, which records the channel and sends "info"
    // on it.
    first->open();
    EXPECT_EQ(ctx->current_control_channel(), first);
    ASSERT_EQ(first->texts().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(first->texts()[0])["t"], "info");

    // Messages on it are answered on it.
    first->deliver(R"({"t":"ping","id":3})");
    // Compared as text: the JSON library sorts object keys, so "id" comes before "t". The reply is
    // last because "info" was sent first.
    EXPECT_EQ(first->texts().back(), R"({"id":3,"t":"pong"})");

    auto second = channel("control");
    on_data_channel(ctx, second);
    second->open();
    // The channel opened last replaces the earlier one as the current channel.
    EXPECT_EQ(ctx->current_control_channel(), second);
    ASSERT_EQ(second->texts().size(), 1u);
    EXPECT_EQ(second->texts()[0], first->texts()[0]);

    // An info that cannot be sent changes nothing else.
    auto closed_early = channel("control");
    on_data_channel(ctx, closed_early);
    // Must come before open(), since "info" is sent from the open handler.
    closed_early->refuse_sends();
    closed_early->open();
    EXPECT_EQ(ctx->current_control_channel(), closed_early);
}

TEST_F(Dispatch, ClosedSessionLetsGoOfItsChannelAndStartsNoStream) {
    auto ctx = rig.make({Permission::ViewScreen});
    auto control = channel("control");
    on_data_channel(ctx, control);
    control->open();
    // Closed while the control channel is open and current, so the checks below show that close()
    // itself clears it.
    ctx->close();
    EXPECT_TRUE(ctx->closed());
    EXPECT_EQ(ctx->current_control_channel(), nullptr);
    // ViewScreen was granted, so the null result comes from the session being closed.
    EXPECT_EQ(ctx->start_stream(), nullptr);

    auto frames = channel("frames");
    on_data_channel(ctx, frames);
    // A channel may still open after the close; no frame may go out on it.
    frames->open();
    EXPECT_EQ(frames->binary_count(), 0u);
    ctx->close();  // twice is harmless
}

}  // namespace
}  // namespace vz

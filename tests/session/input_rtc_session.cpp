/*
 * Runs a session over the rig's fake desktop. Channels go in through the session; its effects are
 * read back from the desktop and the context, with fields copied under the mutex that guards them.
 */
#include "input_rtc_session.hpp"

#include <chrono>

#include "session/session_context.hpp"
#include "session_rig.hpp"

namespace vz::test {

struct SessionUnderTest::Impl {
    // Declared before ctx, so destroyed after it.
    SessionRig rig;
    std::shared_ptr<SessionContext> ctx;
};

SessionUnderTest::SessionUnderTest() : impl_(std::make_unique<Impl>()) {
    // Set before the session exists, hence no lock. The primary screen starts at (1280, 0), so the
    // first report is x 0.0, y 0.0.
    impl_->rig.desktop->cursor = Point{1280, 0};
    auto setup = impl_->rig.setup({Permission::ControlKeyboard, Permission::ControlMouse});
    setup.timers.cursor_period = std::chrono::milliseconds(1);
    setup.timers.clipboard_period = std::chrono::milliseconds(1);
    impl_->ctx = make_session_context(std::move(setup));
}

SessionUnderTest::~SessionUnderTest() {
    impl_->ctx->close();
}

void SessionUnderTest::on_data_channel(std::shared_ptr<DataChannel> channel) {
    vz::on_data_channel(impl_->ctx, channel);
}

std::vector<std::string> SessionUnderTest::input_calls() {
    return impl_->rig.desktop->calls();
}

std::optional<std::string> SessionUnderTest::clipboard() {
    std::lock_guard lock(impl_->rig.desktop->mutex);
    return impl_->rig.desktop->clipboard;
}

// Bypasses the session, so its watch sees a local copy.
void SessionUnderTest::copy_here(std::string text) {
    std::lock_guard lock(impl_->rig.desktop->mutex);
    impl_->rig.desktop->clipboard = std::move(text);
}

// Also changes for a text too long to send.
std::optional<std::string> SessionUnderTest::last_clip_text() {
    std::lock_guard lock(impl_->ctx->last_clip_mutex);
    return impl_->ctx->last_clip_text;
}

}  // namespace vz::test

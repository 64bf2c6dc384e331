/*
 * Builds a session on the platform's default backends and passes it the data channels it is given.
 * The free functions look at the default X display from outside the session: each opens its own
 * connection, closed on return, and shares no state with it.
 */
#include "hostile_session.hpp"

#include "platform/platform.hpp"
#include "session/session_context.hpp"

// After our headers: Xlib defines None, Bool and Status as macros.
#include "../platform/x_test_support.hpp"

namespace vz::test {

struct X11Session::Impl {
    std::shared_ptr<SessionContext> ctx;
};

X11Session::X11Session(boost::asio::any_io_executor executor) : impl_(std::make_unique<Impl>()) {
    PlatformFunctions desktop = default_platform();
    SessionSetup setup;
    setup.permissions = {Permission::ViewScreen, Permission::ControlMouse,
                         Permission::ControlKeyboard};
    setup.input = std::make_shared<SharedInput>();
    // If the factory fails, the backend stays unset and the session is still made; it then refuses
    // input messages.
    if (auto input = desktop.input_factory()) {
        setup.input->backend = std::move(input).value();
    }
    setup.list_screens = desktop.screens;
    setup.open_capturer = desktop.capturer;
    setup.clipboard_factory = desktop.clipboard_factory;
    setup.executor = std::move(executor);
    impl_->ctx = make_session_context(std::move(setup));
}

X11Session::~X11Session() {
    // Closed explicitly, since dropping this pointer would not end a session that something else
    // still holds.
    impl_->ctx->close();
}

void X11Session::on_data_channel(std::shared_ptr<DataChannel> channel) {
    vz::on_data_channel(impl_->ctx, channel);
}

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// Null when no display can be opened; unique_ptr then skips XCloseDisplay.
DisplayPtr open() {
    return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay);
}

}  // namespace

std::pair<int, int> screen_size() {
    auto d = open();
    if (!d) {
        return {0, 0};
    }
    const int screen = DefaultScreen(d.get());
    return {DisplayWidth(d.get(), screen), DisplayHeight(d.get(), screen)};
}

std::pair<int, int> pointer_position() {
    auto d = open();
    if (!d) {
        // (0, 0) would be a real position, the top-left corner.
        return {-1, -1};
    }
    ::Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

std::string held_by_xtest() {
    auto d = open();
    if (!d) {
        // Not empty, so that a missing display cannot pass for nothing held.
        return "no display";
    }
    std::string held;
    for (int k : InputDevice(d.get(), kXTestKeyboard).keys_down()) {
        held += "key " + std::to_string(k) + "; ";
    }
    for (int b : InputDevice(d.get(), kXTestPointer).buttons_down()) {
        held += "button " + std::to_string(b) + "; ";
    }
    return held;
}

}  // namespace vz::test

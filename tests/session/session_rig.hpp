// A session context over a fake desktop, with the agent's executor run by one thread of the test.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "platform/fake/fake_platform.hpp"
#include "session/session_context.hpp"

namespace vz::test {

class SessionRig {
  public:
    SessionRig() {
        desktop->screens = {
            Screen{0, "gauche", 0, 0, 1280, 720, false},
            Screen{1, "droite", 1280, 0, 1920, 1080, true},
        };
        runner_ = std::thread([this] { io_.run(); });
    }
    ~SessionRig() {
        guard_.reset();
        io_.stop();
        runner_.join();
    }

    // The setup a negotiation would hand over: the fake desktop's platform, its input backend,
    // short sender timers. Tests change it before make().
    SessionSetup setup(PermissionSet permissions) {
        PlatformFunctions f = fake_platform(desktop);
        auto input = std::make_shared<SharedInput>();
        input->backend = std::move(f.input_factory()).value();
        SessionSetup s;
        s.permissions = std::move(permissions);
        s.input = std::move(input);
        s.list_screens = f.screens;
        s.open_capturer = f.capturer;
        s.clipboard_factory = f.clipboard_factory;
        s.executor = io_.get_executor();
        s.timers.tick = std::chrono::milliseconds(5);
        s.timers.stats_period = std::chrono::milliseconds(30);
        return s;
    }

    // The session, once its first clipboard read is done.
    std::shared_ptr<SessionContext> make(PermissionSet permissions) {
        auto ctx = make_session_context(setup(std::move(permissions)));
        settle_clipboard(*ctx);
        return ctx;
    }

    // Returns once the clipboard jobs queued so far have run.
    static void settle_clipboard(SessionContext& ctx) {
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        if (ctx.clipboard_worker.run([done] { done->set_value(); })) {
            ran.wait();
        }
    }

    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
        io_.get_executor()};
    std::thread runner_;
};

inline PermissionSet all_permissions() {
    return {Permission::ControlKeyboard, Permission::ControlMouse, Permission::ViewScreen};
}

}  // namespace vz::test

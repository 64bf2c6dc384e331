// An agent started in this process on a fake desktop, paired with an in-process stand-in server,
// with a Yes/No dialog that the test answers, and the test controller speaking the server's REST
// API as the page does. WebRTC on loopback: run inside support/with-netns with
// VZ_WEBRTC_LOOPBACK=1.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch.hpp"
#include "controller.hpp"
#include "eventually.hpp"
#include "platform/fake/fake_platform.hpp"
#include "rendezvous/stand_in.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace vz::test {

// The program's Yes/No dialog as the test sees it: every dialog opened, its text, whether it is
// still open, and a way to click.
class FakeDialogs {
  public:
    struct Shown {
        ConsentPrompt prompt;
        std::function<void(bool)> answer;
        bool open = true;
    };

    ConsentDialogOpener opener() {
        return [shared = shared_](const ConsentPrompt& prompt, std::function<void(bool)> answer) {
            std::lock_guard lock(shared->mutex);
            const std::size_t index = shared->shown.size();
            shared->shown.push_back(Shown{prompt, std::move(answer), true});
            shared->changed.notify_all();
            return std::unique_ptr<ConsentDialog>(std::make_unique<Dialog>(shared, index));
        };
    }

    // The dialog opened `index`-th (from 0), once it was opened within the limit.
    std::optional<ConsentPrompt> wait_opened(std::size_t index,
                                             std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->changed.wait_for(lock, limit,
                                       [&] { return shared_->shown.size() > index; })) {
            return std::nullopt;
        }
        return shared_->shown[index].prompt;
    }
    // Waits until the dialog `index` was closed by the agent.
    bool wait_closed(std::size_t index, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, limit, [&] {
            return shared_->shown.size() > index && !shared_->shown[index].open;
        });
    }
    bool is_open(std::size_t index) const {
        std::lock_guard lock(shared_->mutex);
        return index < shared_->shown.size() && shared_->shown[index].open;
    }
    std::size_t count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->shown.size();
    }
    // Clicks Yes or No in dialog `index`, open or not (as a user may after it went stale).
    void click(std::size_t index, bool yes) {
        std::function<void(bool)> answer;
        {
            std::lock_guard lock(shared_->mutex);
            if (index >= shared_->shown.size()) {
                return;  // never opened: the test fails on its wait
            }
            answer = shared_->shown[index].answer;
        }
        answer(yes);
    }

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<Shown> shown;
    };
    class Dialog final : public ConsentDialog {
      public:
        Dialog(std::shared_ptr<Shared> shared, std::size_t index)
            : shared_(std::move(shared)), index_(index) {}
        ~Dialog() override {
            std::lock_guard lock(shared_->mutex);
            shared_->shown[index_].open = false;
            shared_->changed.notify_all();
        }

      private:
        std::shared_ptr<Shared> shared_;
        std::size_t index_;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the agent has for a Yes/No dialog.
enum class DialogKind {
    Fake,    // FakeDialogs
    None,    // no dialog program at all
    Failing  // a dialog program that cannot show anything (no display, for example)
};

// The agent's clock for the watch on sessions without a connected peer, moved by the test. The
// agent reads it once per expiry tick, which lets the test know that ticks went by.
class HandClock {
  public:
    std::function<std::chrono::steady_clock::time_point()> reader() {
        return [this] {
            ++reads_;
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(t_.load()));
        };
    }
    void advance(std::chrono::steady_clock::duration d) { t_ += d.count(); }
    // True once the agent has read the clock twice more: a tick that began after this call has
    // been served whole.
    bool ticked() {
        const int from = reads_.load();
        return eventually([&] { return reads_.load() >= from + 2; });
    }

  private:
    std::atomic<std::chrono::steady_clock::rep> t_{
        std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
    std::atomic<int> reads_{0};
};

struct AgentSetup {
    std::string allow = "mouse";  // view_screen is always allowed
    bool auto_accept = false;
    std::chrono::milliseconds consent_expiry = 65s;
    DialogKind dialog = DialogKind::Fake;
    HandClock* clock = nullptr;  // the session watch's clock; the real one when null
};

// The agent, the stand-in and the controller's runtime. The agent is online and paired when the
// constructor returns (check ready()).
class SessionHarness {
  public:
    explicit SessionHarness(AgentSetup setup = {}) {
        desktop->screens = {Screen{0, "écran", 0, 0, 64, 48, true}};
        {
            std::vector<std::uint8_t> px(64 * 48 * 4, 0x80);
            desktop->frame = Frame{PixelBuffer(std::move(px)), 64, 48};
        }
        AgentOptions options;
        options.config_path = dir_ / "agent/config.json";
        options.name = "Poste de test";
        options.server = server.url();
        options.allow = setup.allow;
        options.auto_accept = setup.auto_accept;
        switch (setup.dialog) {
            case DialogKind::Fake:
                options.consent_dialog = dialogs.opener();
                break;
            case DialogKind::None:
                break;
            case DialogKind::Failing:
                options.consent_dialog = [this](const ConsentPrompt&, std::function<void(bool)>) {
                    ++failed_dialogs;
                    return std::unique_ptr<ConsentDialog>();
                };
                break;
        }
        options.timers.retry = 50ms;
        options.timers.expiry_tick = 20ms;
        options.timers.consent_expiry = setup.consent_expiry;
        if (setup.clock) {
            options.timers.now = setup.clock->reader();
        }
        options.desktop = fake_platform(desktop);
        auto handle = start_agent(options);
        if (!handle) {
            error_ = handle.error().text();
            return;
        }
        agent_.emplace(std::move(handle).value());
        if (!eventually([&] { return state().pairing_code.has_value(); }) ||
            !server.pair(*state().pairing_code) ||
            !eventually([&] { return state().link == "online"; }) ||
            // The server sends "ready" before it counts the link: wait for both sides.
            !server.wait_online(state().device_id, true, 10s)) {
            error_ = "l'agent n'est pas en ligne";
            return;
        }
        device_id = state().device_id;
    }

    ~SessionHarness() {
        if (agent_) {
            stop_agent(std::move(*agent_), 10s);
        }
    }

    // Empty when the agent is online; else what went wrong.
    const std::string& error() const { return error_; }

    UiState state() const { return ui_state_snapshot(*agent_->ui); }
    bool command(AgentCommand c) { return push_agent_command(agent_->commands, std::move(c)); }
    // As the local page does on each poll while it is visible.
    void page_polled() {
        std::lock_guard lock(agent_->ui->poll_mutex);
        agent_->ui->last_visible_poll = std::chrono::steady_clock::now();
    }
    bool has_event(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return eventually(
            [&] {
                for (const auto& [ms, e] : state().events) {
                    if (e == text) {
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    // The controller's options: polls every 20 ms.
    RestOptions rest_options() const {
        RestOptions o;
        o.server = server.url();
        o.connect_timeout = 10s;
        o.poll = 20ms;  // the page's interval would only slow the tests down
        return o;
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future)
            .get();
    }
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future);
    }

    // Every message of this type the agent sent, in order.
    std::vector<nlohmann::json> sent(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.received()) {
            if (r.message.value("type", "") == type) {
                out.push_back(r.message);
            }
        }
        return out;
    }

    TempDir dir_;
    standin::Server server;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    FakeDialogs dialogs;
    std::atomic<int> failed_dialogs{0};  // DialogKind::Failing: dialogs that could not open
    Runtime runtime{2};
    std::string device_id;

  private:
    std::optional<AgentHandle> agent_;
    std::string error_;
};

}  // namespace vz::test

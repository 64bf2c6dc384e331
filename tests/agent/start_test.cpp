#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>

#include "agent/launch.hpp"
#include "platform/fake/fake_platform.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class StartTest : public testing::Test {
  protected:
    test::TempDir dir_;
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().c_str()};
    std::filesystem::path config_ = dir_ / "korvash-rezoza-rizoz/config.json";

    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
};

TEST_F(StartTest, DesktopStartWithoutServerThenStop) {
    Host host;
    ASSERT_TRUE(host_start(host));
    ASSERT_TRUE(host_is_running(host));
    auto ui = host.agent->ui;
    auto state = ui_state_snapshot(*ui);
    EXPECT_EQ(state.link, "setup");
    EXPECT_EQ(state.server, "");
    EXPECT_EQ(state.version, "1.10.0");
    EXPECT_EQ(state.fingerprint.size(), 16u);
    std::string written = test::read_text(config_);
    EXPECT_NE(written.find("\"server\": null"), std::string::npos);

    // A second start changes nothing: same agent, no second lock attempt.
    auto* thread_before = &host.agent->thread;
    auto id_before = host.agent->thread.get_id();
    ASSERT_TRUE(host_start(host));
    EXPECT_EQ(&host.agent->thread, thread_before);
    EXPECT_EQ(host.agent->thread.get_id(), id_before);

    EXPECT_TRUE(send_agent_command(host, cmd::StopSession{}));
    host_stop(host);
    EXPECT_FALSE(host_is_running(host));
    EXPECT_EQ(test::read_text(config_), written);
    // The loop is gone: the shared record no longer reaches it.
    EXPECT_FALSE(push_agent_command(*ui, cmd::StopSession{}));
    EXPECT_FALSE(send_agent_command(host, cmd::StopSession{}));

    host_stop(host);                // nothing to stop
    ASSERT_TRUE(host_start(host));  // the lock was freed
    host_stop(host);
}

// A run loop that ignores Quit until released. Its state is shared, not borrowed from the test's
// stack: the thread outlives the stop that gives up on it.
struct Stubborn {
    std::atomic<bool> release{false};
    std::promise<void> ended;
};

asio::awaitable<Status> ignore_quit(std::shared_ptr<Stubborn> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!state->release) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    state->ended.set_value();
    co_return ok();
}

TEST_F(StartTest, StopOfALoopThatIgnoresQuitEndsAtTheLimitAndTheLockLastsAsLongAsTheThread) {
    auto state = std::make_shared<Stubborn>();
    auto ended = state->ended.get_future();
    AgentRunner stubborn = [state](AgentContext&) { return ignore_quit(state); };
    Host host;
    ASSERT_TRUE(host_start_with(host, {}, stubborn));
    auto result = host.agent->result;
    auto start = std::chrono::steady_clock::now();
    host_stop(host, 50ms);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    EXPECT_FALSE(host_is_running(host));
    // The old agent still runs: nothing may start a second one on the same identity.
    auto refused = take_agent_lock(config_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kAlreadyRunning);
    auto second = host_start(host);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kAlreadyRunning);

    state->release = true;  // the old thread ends on its own, and lets go of the lock
    EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(take_agent_lock(config_));
}

TEST_F(StartTest, ConcurrentStartsMakeOneAgentAndAStopBesideThemLeavesADefinedState) {
    for (int round = 0; round < 20; ++round) {
        Host host;
        std::vector<std::future<Status>> starts;
        for (int i = 0; i < 4; ++i) {
            starts.push_back(std::async(std::launch::async, [&] { return host_start(host); }));
        }
        for (auto& s : starts) {
            Status started = s.get();
            EXPECT_TRUE(started) << started.error().text();  // never "tourne déjà" for our own
        }
        ASSERT_TRUE(host_is_running(host));

        auto start = std::async(std::launch::async, [&] { return host_start(host); });
        auto stop = std::async(std::launch::async, [&] { host_stop(host); });
        Status started = start.get();
        stop.get();
        EXPECT_TRUE(started) << started.error().text();
        // Either order is fine; whatever runs now is stopped cleanly and frees the lock.
        host_stop(host);
        EXPECT_FALSE(host_is_running(host));
        EXPECT_TRUE(take_agent_lock(config_));
    }
}

TEST_F(StartTest, AnAgentWhoseThreadEndedIsNotRunningAndIsReplacedByTheNextStart) {
    AgentRunner ends_at_once = [](AgentContext&) -> asio::awaitable<Status> { co_return ok(); };
    Host host;
    ASSERT_TRUE(host_start_with(host, {}, ends_at_once));
    host.agent->result.wait();
    EXPECT_FALSE(host_is_running(host));
    EXPECT_FALSE(send_agent_command(host, cmd::StopSession{}));
    ASSERT_TRUE(host_start(host));
    EXPECT_TRUE(host_is_running(host));
    host_stop(host);
}

TEST_F(StartTest, StartWhileAnotherHolderHasTheLockFails) {
    auto held = take_agent_lock(config_);
    ASSERT_TRUE(held);
    Host host;
    auto started = host_start(host);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), kAlreadyRunning);
    EXPECT_FALSE(host_is_running(host));
}

TEST_F(StartTest, RunLoopFailureOrThrowIsDiscardedByStop) {
    AgentRunner throws = [](AgentContext&) -> asio::awaitable<Status> {
        throw std::runtime_error("boom");
        co_return ok();
    };
    Host host;
    ASSERT_TRUE(host_start_with(host, {}, throws));
    auto result = host.agent->result;
    host_stop(host);
    EXPECT_FALSE(host_is_running(host));
    EXPECT_TRUE(take_agent_lock(config_));
    // The failure is the thread's result, in the form the Parts give a failure.
    ASSERT_FALSE(result.get());
    EXPECT_EQ(result.get().error().text(), "erreur interne de l'agent : boom");
}

TEST_F(StartTest, ContextCarriesTheStartSettings) {
    std::promise<std::tuple<std::string, std::string, bool, bool>> seen;
    AgentRunner peek = [&](AgentContext& ctx) -> asio::awaitable<Status> {
        seen.set_value({ctx.server, ctx.api_key, ctx.allowed.contains(Permission::ControlMouse),
                        ctx.ui != nullptr});
        co_await ctx.commands.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ok();
    };
    AgentOptions options;
    options.server = "h:1";
    options.api_key = "k";
    options.allow = "souris";
    auto handle = start_agent(options, peek);
    ASSERT_TRUE(handle) << handle.error().text();
    auto [server, key, mouse, has_ui] = seen.get_future().get();
    EXPECT_EQ(server, "http://h:1");
    EXPECT_EQ(key, "k");
    EXPECT_TRUE(mouse);
    EXPECT_TRUE(has_ui);
    EXPECT_EQ(ui_state_snapshot(*handle->ui).link, "connecting");
    stop_agent(std::move(handle).value(), 5s);
}

// An agent that starts lets go of what agents killed on this display left down, before any
// session: its input backend opens only with the first one.
TEST_F(StartTest, StartLetsGoOfWhatDeadAgentsLeftDown) {
    AgentRunner idle = [](AgentContext& ctx) -> asio::awaitable<Status> {
        co_await ctx.commands.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ok();
    };
    auto released = std::make_shared<std::promise<void>>();
    AgentOptions options;
    options.desktop = fake_platform(std::make_shared<FakeDesktop>());
    options.desktop.release_dead_agents_input = [released] { released->set_value(); };
    auto handle = start_agent(options, idle);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_EQ(released->get_future().wait_for(5s), std::future_status::ready);
    stop_agent(std::move(handle).value(), 5s);
}

TEST_F(StartTest, DroppingTheHandleLetsTheLoopEndOnQuitThenFreesTheLock) {
    Host host;
    ASSERT_TRUE(host_start(host));
    auto result = host.agent->result;
    host_quit_on_exit(host, 0s);  // no wait: the thread ends on its own
    EXPECT_FALSE(host_is_running(host));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(take_agent_lock(config_));
}

// The exit waits for the loop's end, not for the thread's teardown: blocking work still running
// (a certificate being made, a probe) does not hold it.
TEST_F(StartTest, ExitWaitsForTheLoopNotForBlockingWorkBehindIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    AgentRunner busy_behind = [released](AgentContext& ctx) -> asio::awaitable<Status> {
        asio::post(*ctx.blocking, [released] { released.wait(); });
        co_await ctx.commands.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return ok();
    };
    Host host;
    ASSERT_TRUE(host_start_with(host, {}, busy_behind));
    auto result = host.agent->result;
    host_quit_on_exit(host, 1h);  // returns with the loop, or hangs here
    EXPECT_FALSE(host_is_running(host));
    EXPECT_NE(result.wait_for(0s), std::future_status::ready) << "the teardown was waited for";
    release.set_value();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(take_agent_lock(config_));
}

}  // namespace
}  // namespace vz

// Task groups: stop() returns only once every task has ended, whatever it was waiting for.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "agent/tasks.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Covers three ways a task can end: two sleepers whose wait throws on cancellation, a receiver
// that gets the cancellation as a value, and a task that fails by itself.
TEST(TaskGroup, StopCancelsEveryTaskAndWaitsForItsEnd) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto channel = make_channel<int>(strand);
    int running = 0;
    // Starts at -1 so that a stop that never returned cannot pass for zero tasks left.
    int ended_before_stop_returned = -1;
    std::vector<std::string> errors;

    auto on_strand = [&]() -> asio::awaitable<void> {
        TaskGroup group(strand);
        auto on_error = [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                errors.push_back(x.what());
            }
        };
        // Waits far longer than the test: only the cancellation ends it.
        auto sleeper = [&]() -> asio::awaitable<void> {
            ++running;
            asio::steady_timer timer(strand, 1h);
            try {
                co_await timer.async_wait(asio::use_awaitable);
            } catch (...) {
                --running;
                // Rethrown so that the group sees the task end by cancellation, which must not
                // reach on_error.
                throw;
            }
        };
        auto receiver = [&](Receiver<int>& rx) -> asio::awaitable<void> {
            ++running;
            // With as_tuple the cancellation arrives as an error code instead of an exception, so
            // the decrement below runs without a catch.
            auto item = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
            --running;
            (void)item;
        };
        auto fails = []() -> asio::awaitable<void> {
            throw std::runtime_error("cassé");
            // Never reached, but it makes the lambda a coroutine, so the throw happens inside the
            // task and not at the call.
            co_return;
        };
        group.spawn(sleeper(), on_error);
        group.spawn(sleeper(), on_error);
        group.spawn(receiver(channel.second), on_error);
        group.spawn(fails(), on_error);
        // Let them reach their first wait.
        co_await asio::post(strand, asio::use_awaitable);
        co_await group.stop();
        // Read straight after stop: the three waiting tasks each added one and must have taken it
        // back by now.
        ended_before_stop_returned = running;
        EXPECT_TRUE(group.empty());
    };
    auto done = asio::co_spawn(strand, on_strand(), asio::use_future);
    // The coroutine is spawned before this thread starts, so run() finds work and does not return
    // at once.
    std::thread runner([&] { io.run(); });
    done.get();
    // Joined before the plain variables are read here, as the other thread wrote them.
    runner.join();
    EXPECT_EQ(ended_before_stop_returned, 0);
    // A task that broke is reported; the cancelled ones are not.
    EXPECT_EQ(errors, std::vector<std::string>{"cassé"});
}

}  // namespace
}  // namespace vz

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "channel.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;

TEST(Channel, AsyncReceiveSeesEveryItemFromManyThreadsThenTheEnd) {
    auto [sender, receiver] = make_channel<int>();
    asio::io_context io;
    constexpr int kThreads = 4, kPerThread = 5000;
    auto consumer = asio::co_spawn(
        io,
        [&receiver = receiver]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen;
            for (;;) {
                auto [ec, item] =
                    co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec || !item) {
                    co_return seen;
                }
                seen.push_back(*item);
            }
        },
        asio::use_future);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([s = sender, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_TRUE(s.send(t * kPerThread + i));
            }
        });
    }
    sender.reset();
    std::thread runner([&] { io.run(); });
    for (auto& p : producers) {
        p.join();
    }
    auto seen = consumer.get();
    runner.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Each producer's items arrive in its own order.
    std::vector<int> last(kThreads, -1);
    for (int v : seen) {
        EXPECT_GT(v, last[v / kPerThread]);
        last[v / kPerThread] = v;
    }
}

TEST(Channel, CancelledReceiveCompletesWithAbortAndLosesNothing) {
    auto [sender, receiver] = make_channel<int>();
    asio::io_context io;
    asio::cancellation_signal signal;
    boost::system::error_code got;
    receiver.async_receive(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec,
                                                   std::optional<int>) { got = ec; })));
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(got, asio::error::operation_aborted);
    sender.send(7);
    EXPECT_EQ(receiver.try_receive(), 7);
}

TEST(Channel, BlockingReceiveWaitsForItemOrLimit) {
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(1)), std::nullopt);
    std::thread t([s = sender] { s.send("x"); });
    EXPECT_EQ(receiver.receive_for(std::chrono::seconds(10)), "x");
    t.join();
    EXPECT_FALSE(receiver.senders_gone());
    sender.reset();
    EXPECT_TRUE(receiver.senders_gone());
}

}  // namespace
}  // namespace vz

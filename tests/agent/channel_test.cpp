/*
 * Checks both ends of what make_channel returns: asynchronous receives through Asio, blocking ones
 * with a limit and non-blocking ones. Where a test calls io.run() itself, a posted completion
 * waits for that call, so the test sets what happens before it. The end of a channel is tried from
 * either side: releasing the senders ends the receiver's loop, and destroying the receiver aborts
 * a pending receive and makes send return false.
 */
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
                // as_tuple hands the error over as a value instead of throwing it, so the end of
                // the channel leaves the loop and what was seen is still returned.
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
        // Each thread holds its own copy of the sender. The value encodes its producer: thread 2
        // sends 10000 to 14999.
        producers.emplace_back([s = sender, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_TRUE(s.send(t * kPerThread + i));
            }
        });
    }
    // The original sender must go too: while it lives the channel has not ended, and
    // consumer.get() below would wait forever.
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
        // 10007 / 5000 gives producer 2. Strictly rising values rule out duplicates, so together
        // with the count of 20000 they also show that nothing was lost.
        EXPECT_GT(v, last[v / kPerThread]);
        last[v / kPerThread] = v;
    }
}

TEST(Channel, CancelledReceiveCompletesWithAbortAndLosesNothing) {
    asio::io_context io;
    auto [sender, receiver] = make_channel<int>(io.get_executor());
    asio::cancellation_signal signal;
    boost::system::error_code got;
    receiver.async_receive(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec,
                                                   std::optional<int>) { got = ec; })));
    // Nothing was sent yet, so the receive is still pending when the signal fires. The item sent
    // afterwards must stay in the channel for try_receive instead of going to the cancelled
    // receive.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(got, asio::error::operation_aborted);
    sender.send(7);
    EXPECT_EQ(receiver.try_receive(), 7);
}

TEST(Channel, CompletesOnTheBoundExecutorNeverOnAnUnownedOne) {
    asio::io_context io;
    auto [sender, receiver] = make_channel<int>(io.get_executor());
    bool on_io = false;
    // A plain handler names no executor: it completes on the one bound at make_channel.
    receiver.async_receive([&](boost::system::error_code, std::optional<int> item) {
        on_io = item == 5 && io.get_executor().running_in_this_thread();
    });
    // The sending thread has ended before io.run() starts, so a handler called straight from send
    // would find itself off the io_context and leave on_io false.
    std::thread([s = sender] { s.send(5); }).join();
    io.run();
    EXPECT_TRUE(on_io);

    // With no executor on the channel or on the handler there is nowhere to complete, and
    // async_receive throws at the call.
    auto [unbound_tx, unbound_rx] = make_channel<int>();
    EXPECT_THROW(unbound_rx.async_receive([](boost::system::error_code, std::optional<int>) {}),
                 std::logic_error);
}

TEST(Channel, ACancellationOfAnEarlierReceiveLeavesTheNextOneAlone) {
    asio::io_context io;
    auto [sender, receiver] = make_channel<int>(io.get_executor());
    asio::cancellation_signal signal;
    std::vector<std::pair<boost::system::error_code, std::optional<int>>> got;
    auto record = [&](boost::system::error_code ec, std::optional<int> item) {
        got.emplace_back(ec, item);
    };
    receiver.async_receive(asio::bind_cancellation_slot(signal.slot(), record));
    sender.send(1);
    io.run();
    receiver.async_receive(record);  // no slot of its own
    // The signal's receive has already completed with 1. If its cancellation were still attached
    // to the receiver, this would abort the second receive, and got[1] would hold an error instead
    // of 2.
    signal.emit(asio::cancellation_type::terminal);
    sender.send(2);
    // The first run() stopped the context when it ran out of work; without restart() the next one
    // would return at once.
    io.restart();
    io.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].second, 2);
    EXPECT_FALSE(got[1].first);
}

TEST(Channel, DroppingTheReceiverEndsAPendingReceive) {
    asio::io_context io;
    auto channel = make_channel<int>(io.get_executor());
    boost::system::error_code got;
    // The optional lets the test destroy the receiver at a chosen moment, while its receive is
    // pending.
    std::optional<Receiver<int>> receiver(std::move(channel.second));
    receiver->async_receive([&](boost::system::error_code ec, std::optional<int>) { got = ec; });
    receiver.reset();
    io.run();
    EXPECT_EQ(got, asio::error::operation_aborted);
    EXPECT_FALSE(channel.first.send(1));
}

TEST(Channel, BlockingReceiveWaitsForItemOrLimit) {
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(1)), std::nullopt);
    std::thread t([s = sender] { s.send("x"); });
    EXPECT_EQ(receiver.receive_for(std::chrono::seconds(10)), "x");
    t.join();
    // The thread's copy went with the thread, joined just above, so the sender here is the last
    // one.
    EXPECT_FALSE(receiver.senders_gone());
    sender.reset();
    EXPECT_TRUE(receiver.senders_gone());
}

}  // namespace
}  // namespace vz

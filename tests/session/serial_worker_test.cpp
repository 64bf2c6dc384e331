// The clipboard's worker thread: jobs in order, a bounded queue, and a wait that covers a job
// still running after its worker was destroyed, including what the job holds.
#include "session/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace vz {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

// A job that runs until released.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    std::function<void()> job() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

TEST(SerialWorker, RunsInOrderAndRefusesPastItsQueue) {
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    {
        SerialWorker worker(2);
        ASSERT_TRUE(worker.run(gate.job()));
        gate.entered.get_future().wait();  // the running job no longer waits
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(worker.run([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }));
        }
        EXPECT_FALSE(worker.run([] {})) << "a third job waiting is one too many";
        gate.release.set_value();
        ASSERT_TRUE(SerialWorker::wait_until_idle(kLimit));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(SerialWorker, TheWaitCoversAJobThatOutlivesItsWorker) {
    Gate gate;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        SerialWorker worker(4);
        ASSERT_TRUE(worker.run([job = gate.job(), held = std::move(held)] { job(); }));
        gate.entered.get_future().wait();
        ASSERT_TRUE(worker.run([] { ADD_FAILURE() << "a job left waiting ran after its worker"; }));
    }
    EXPECT_FALSE(SerialWorker::wait_until_idle(10ms)) << "a job is still running";
    gate.release.set_value();
    ASSERT_TRUE(SerialWorker::wait_until_idle(kLimit));
    EXPECT_TRUE(watch.expired()) << "what the job held is let go before the wait ends";
}

}  // namespace
}  // namespace vz

// The agent's runtime at its end: work still queued for the blocking pool goes while the
// io_context is still there, since it may hold what is bound to it (the machine-type probe holds
// a sender of the run loop's channel, whose executor is a strand of the io_context).
#include <gtest/gtest.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>

#include "channel.hpp"
#include "runtime.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;

// Notes when the io_context it belongs to shuts down, which it does as it is destroyed.
class ShutdownWitness : public asio::execution_context::service {
  public:
    using key_type = ShutdownWitness;
    static inline asio::execution_context::id id;

    ShutdownWitness(asio::execution_context& owner, std::shared_ptr<bool> down)
        : service(owner), down_(std::move(down)) {}
    void shutdown() override { *down_ = true; }

  private:
    std::shared_ptr<bool> down_;
};

TEST(RuntimeTest, BlockingWorkStillQueuedGoesBeforeTheIoContext) {
    auto io = std::make_unique<asio::io_context>();
    auto io_down = std::make_shared<bool>(false);
    asio::make_service<ShutdownWitness>(*io, io_down);
    auto io_down_when_dropped = std::make_shared<std::optional<bool>>();
    {
        Runtime runtime(std::move(io), 1);
        // As at the runtime's end: the pool no longer runs what is queued.
        runtime.blocking().stop();
        // The receiver goes before the runtime, as the run loop does: the queued work holds the
        // channel's last reference.
        auto [tx, rx] = make_channel<int>(asio::make_strand(runtime.io()));
        std::shared_ptr<void> dropped(
            nullptr, [io_down, io_down_when_dropped](void*) { *io_down_when_dropped = *io_down; });
        asio::post(runtime.blocking(),
                   [tx = std::move(tx), dropped = std::move(dropped)] { tx.send(1); });
    }
    ASSERT_TRUE(io_down_when_dropped->has_value()) << "the queued work was not dropped";
    EXPECT_FALSE(**io_down_when_dropped) << "the io_context went first";
    EXPECT_TRUE(*io_down);
}

}  // namespace
}  // namespace vz

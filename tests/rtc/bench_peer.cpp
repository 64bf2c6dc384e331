// Offer to three open channels on loopback, as the agent answers the controller: prints the first
// connection of the process (after start-up) and the median of the next 20.
//   bench-peer            (tests/support/with-netns bench-peer keeps it off the network)
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "controller.hpp"
#include "runtime.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One connection: from the controller's offer to the agent's three channels open. -1 on failure.
double one_connection(Runtime& runtime) {
    auto opened = std::make_shared<test::WaitQueue<std::string>>();
    auto queue = make_channel<ClientMessage>();
    test::DirectSignaling signaling(std::move(queue.second));
    auto start = std::chrono::steady_clock::now();
    auto agent =
        create_peer_connection(runtime.executor(), "bench", {}, std::move(queue.first),
                               [opened](PeerId, std::shared_ptr<DataChannel> channel) {
                                   std::string label = channel->label();
                                   channel->on_open([opened, label] { opened->push(label); });
                               },
                               {});
    auto controller =
        test::ControllerPeer::create(runtime.executor(), {}, signaling.forward_to_agent());
    if (!agent || !controller) {
        return -1;
    }
    signaling.connect(controller.value(), agent.value());
    Status negotiated =
        asio::co_spawn(runtime.executor(), signaling.negotiate(), asio::use_future).get();
    bool open = negotiated && opened->wait_for(10s, [](const auto& l) { return l.size() == 3; });
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    asio::co_spawn(runtime.executor(), agent.value()->async_close(asio::use_awaitable),
                   asio::use_future)
        .get();
    asio::co_spawn(runtime.executor(), controller.value()->close(), asio::use_future).get();
    return open ? ms : -1;
}

}  // namespace

int main() {
    setenv("VZ_WEBRTC_LOOPBACK", "1", 1);
    auto startup = std::chrono::steady_clock::now();
    webrtc_startup();
    double startup_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startup)
            .count();
    vz::Runtime runtime(3);
    double first = one_connection(runtime);
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
        double ms = one_connection(runtime);
        if (ms < 0) {
            std::fprintf(stderr, "bench-peer: connection %d failed\n", i);
            return 1;
        }
        runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    double median = (runs[9] + runs[10]) / 2;
    std::printf("webrtc_startup_ms %.1f ms\n", startup_ms);
    std::printf("first_peer_open_ms %.1f ms\n", first);
    std::printf("offer_to_channels_open_ms %.1f ms\n", median);
    return first < 0 ? 1 : 0;
}

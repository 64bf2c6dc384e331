// A hostile controller against one session over a real connection, the real screen, input and
// clipboard of a private Xvfb. 10,000 moves at once: the pointer ends where the last move put
// it, a ping is still answered, and threads, descriptors and memory stay bounded. 200 "frames"
// and 200 "control" channels: the agent ends the connection, and everything it took goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "controller.hpp"
#include "hostile_session.hpp"
#include "runtime.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

struct Usage {
    std::size_t threads = 0;
    std::size_t fds = 0;  // each connection to the X server is one
    std::size_t rss_mib = 0;
};

Usage usage() {
    Usage u;
    u.threads = test::count_entries("/proc/self/task");
    u.fds = test::count_entries("/proc/self/fd");
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    u.rss_mib = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
    return u;
}

// The process's threads by name, "name count; ...": GStreamer names its streaming threads after
// the element and pad they serve.
std::string thread_names() {
    std::map<std::string, int> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    std::string out;
    for (const auto& [name, n] : names) {
        out += name + " " + std::to_string(n) + "; ";
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Usage& u) {
    return out << u.threads << " threads, " << u.fds << " fds, " << u.rss_mib << " MiB";
}

class HostileController : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { webrtc_startup(); }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display (DISPLAY unset)";
        }
        start_ = usage();
        session_ = std::make_shared<test::X11Session>(runtime_.executor());
        auto queue = make_channel<ClientMessage>();
        signaling_ = std::make_unique<test::DirectSignaling>(std::move(queue.second));
        auto agent = create_peer_connection(
            runtime_.executor(), "s1", {}, std::move(queue.first),
            [session = session_](PeerId, std::shared_ptr<DataChannel> channel) {
                session->on_data_channel(std::move(channel));
            },
            [failed = failed_](PeerId, PeerState state) {
                if (state == PeerState::Failed) {
                    failed->store(true);
                }
            });
        ASSERT_TRUE(agent) << agent.error().text();
        agent_ = agent.value();
        auto controller =
            test::ControllerPeer::create(runtime_.executor(), {}, signaling_->forward_to_agent());
        ASSERT_TRUE(controller) << controller.error().text();
        controller_ = controller.value();
        signaling_->connect(controller_, agent_);
        Status negotiated = run(signaling_->negotiate());
        ASSERT_TRUE(negotiated) << negotiated.error().text();
        ASSERT_TRUE(controller_->wait_open(kLimit));
    }

    void TearDown() override {
        extra_.clear();
        if (agent_) {
            run(agent_->async_close(asio::use_awaitable));
        }
        if (controller_) {
            run(controller_->close());
        }
    }

    // The next message of that kind the controller receives on "control".
    std::optional<std::string> next(const std::string& kind) {
        while (auto m = controller_->inbox().control.pop_for(kLimit)) {
            if (nlohmann::json::parse(m->data)["t"] == kind) {
                return m->data;
            }
        }
        return std::nullopt;
    }

    Usage start_;
    std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
    Runtime runtime_{3};
    std::shared_ptr<test::X11Session> session_;
    std::unique_ptr<test::DirectSignaling> signaling_;
    std::shared_ptr<PeerConnection> agent_;
    std::shared_ptr<test::ControllerPeer> controller_;
    std::vector<std::shared_ptr<DataChannel>> extra_;
};

TEST_F(HostileController, TenThousandMovesAtOnceLeaveTheAgentAnsweringAndBounded) {
    ASSERT_TRUE(next("info"));
    ASSERT_TRUE(controller_->inbox().frames.pop_for(kLimit)) << "the screen streams";
    const Usage before = usage();

    DataChannel& control = controller_->channel("control");
    for (int i = 0; i < 10000; ++i) {
        // Ends at x 0.25, y 0.75 of the screen.
        const double x = i == 9999 ? 0.25 : (i % 100) / 100.0;
        const double y = i == 9999 ? 0.75 : 0.5;
        ASSERT_TRUE(control.send_text(nlohmann::json{{"t", "move"}, {"x", x}, {"y", y}}.dump()));
    }
    ASSERT_TRUE(control.send_text(R"({"t":"ping","id":99})"));
    EXPECT_EQ(next("pong"), R"({"id":99,"t":"pong"})");

    // The last move went through: the pointer is where it put it.
    const auto [width, height] = test::screen_size();
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto [px, py] = test::pointer_position();
            return std::abs(px - (width - 1) * 0.25) <= 1.0 &&
                   std::abs(py - (height - 1) * 0.75) <= 1.0;
        },
        kLimit));
    Usage after;
    const bool settled = test::eventually(
        [&] {
            after = usage();
            return after.threads <= before.threads + 8 && after.fds <= before.fds + 8 &&
                   after.rss_mib <= before.rss_mib + 128;
        },
        kLimit);
    EXPECT_TRUE(settled) << "before: " << before << "; after: " << after << "\n" << thread_names();
    EXPECT_FALSE(failed_->load());
}

// Releases that do not say what their presses said (a key remapper's among them), then a flood
// of "control" while Shift, a letter and a button are held: once the flood has drained a ping is
// answered, and nothing the controller pressed is down on the display.
TEST_F(HostileController, NothingStaysDownAfterItsReleaseOrAFlood) {
    ASSERT_TRUE(next("info"));
    DataChannel& control = controller_->channel("control");
    auto send = [&](bool down, const std::string& code, const std::string& key) {
        return control.send_text(
            nlohmann::json{{"t", "key"}, {"down", down}, {"code", code}, {"key", key}}.dump());
    };
    // Pings until one is answered: those sent while the agent is flooded may be dropped.
    std::uint64_t id = 0;
    auto answered = [&] {
        for (int tries = 0; tries < 40; ++tries) {
            const std::string ping = R"({"t":"ping","id":)" + std::to_string(++id) + "}";
            if (!control.send_text(ping)) {
                return false;
            }
            while (auto m = controller_->inbox().control.pop_for(500ms)) {
                if (m->data == R"({"id":)" + std::to_string(id) + R"(,"t":"pong"})") {
                    return true;
                }
            }
        }
        return false;
    };

    ASSERT_TRUE(send(true, "", "é") && send(false, "", "Unidentified"));
    ASSERT_TRUE(send(true, "", "ß") && send(false, "", "ẞ"));
    ASSERT_TRUE(send(true, "ShiftLeft", "Shift") && send(false, "", "Shift"));
    const std::string typed = "Noël à Zoé «été»";
    for (std::size_t at = 0; at < typed.size();) {
        std::size_t end = at;
        next_code_point(typed, end);
        ASSERT_TRUE(send(true, "", typed.substr(at, end - at)));
        ASSERT_TRUE(send(false, "", std::string(1, '\0')));
        at = end;
    }
    ASSERT_TRUE(answered());
    EXPECT_EQ(test::held_by_xtest(), "");

    ASSERT_TRUE(send(true, "ShiftLeft", "Shift") && send(true, "KeyQ", "Q"));
    ASSERT_TRUE(control.send_text(R"({"t":"down","x":0.5,"y":0.5,"button":0})"));
    ASSERT_TRUE(answered());
    EXPECT_NE(test::held_by_xtest(), "");
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(control.send_text(R"({"t":"wheel","dx":0,"dy":120})"));
    }
    ASSERT_TRUE(send(false, "KeyQ", "Q") && send(false, "ShiftLeft", "Shift"));
    ASSERT_TRUE(control.send_text(R"({"t":"up","x":0.5,"y":0.5,"button":0})"));
    ASSERT_TRUE(answered());
    EXPECT_EQ(test::held_by_xtest(), "");
    EXPECT_FALSE(failed_->load());
}

// webrtcbin gives every data channel streaming threads of its own (an "appsrcN:src" and an
// "sctpdecN:src_M" per channel and peer), which closing the channel does not let go. So a peer
// that opens more channels than a page ever does is ended, and ending it lets everything go.
TEST_F(HostileController, HundredsOfChannelsEndTheConnectionAndEverythingGoesBack) {
    ASSERT_TRUE(next("info"));
    ASSERT_TRUE(controller_->inbox().frames.pop_for(kLimit)) << "the screen streams";

    for (int i = 0; i < 200; ++i) {
        for (const char* label : {"frames", "control"}) {
            auto channel =
                controller_->peer().create_data_channel(label, test::page_channel_options(label));
            ASSERT_TRUE(channel) << label << " " << i;
            extra_.push_back(std::move(channel));
        }
    }
    EXPECT_TRUE(test::eventually([&] { return failed_->load(); }, kLimit))
        << "the agent kept a connection with " << extra_.size() + 3 << " channels";

    // What stays once both ends are closed is what was there before the connection.
    extra_.clear();
    run(agent_->async_close(asio::use_awaitable));
    agent_.reset();
    run(controller_->close());
    controller_.reset();
    Usage after;
    const bool settled = test::eventually(
        [&] {
            after = usage();
            return after.threads <= start_.threads + 8 && after.fds <= start_.fds + 8;
        },
        kLimit);
    EXPECT_TRUE(settled) << "start: " << start_ << "; after: " << after << "\n" << thread_names();
}

}  // namespace
}  // namespace vz

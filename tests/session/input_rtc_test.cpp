// The session's input and clipboard over a real webrtcbin connection with the test controller, on
// 127.0.0.1 (run inside support/with-netns, VZ_WEBRTC_LOOPBACK=1): the channels wired by label,
// and clipboard messages at the size limit of one data-channel message, both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "controller.hpp"
#include "input_rtc_session.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

class InputOverRtc : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { webrtc_startup(); }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    void SetUp() override {
        auto queue = make_channel<ClientMessage>();
        signaling_ = std::make_unique<test::DirectSignaling>(std::move(queue.second));
        auto agent = create_peer_connection(
            runtime_.executor(), "s1", {}, std::move(queue.first),
            [session = session_](PeerId, std::shared_ptr<DataChannel> channel) {
                session->on_data_channel(std::move(channel));
            },
            {});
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

    // The peer connection's channels live on the runtime: the session, which holds them, goes
    // first.
    Runtime runtime_{3};
    std::shared_ptr<test::SessionUnderTest> session_ = std::make_shared<test::SessionUnderTest>();
    std::unique_ptr<test::DirectSignaling> signaling_;
    std::shared_ptr<PeerConnection> agent_;
    std::shared_ptr<test::ControllerPeer> controller_;
};

// `{"t":"clip","text":""}` around the text.
constexpr std::size_t kClipOverhead = 22;

TEST_F(InputOverRtc, InputAndClipboardCrossUpToOneFullMessage) {
    ASSERT_TRUE(next("info"));
    EXPECT_EQ(next("cursor"), R"({"t":"cursor","x":0.0,"y":0.0})");

    // Moves come on "pointer", everything else on "control"; refusals come back.
    ASSERT_TRUE(controller_->channel("pointer").send_text(R"({"t":"move","x":0.5,"y":0.5})"));
    ASSERT_TRUE(test::eventually([&] { return !session_->input_calls().empty(); }));
    ASSERT_TRUE(controller_->channel("control").send_text(
        R"({"t":"key","down":true,"code":"KeyE","key":"é"})"));
    ASSERT_TRUE(controller_->channel("control").send_text(
        R"({"t":"key","down":true,"code":"F13","key":"F13"})"));
    EXPECT_EQ(next("denied"), R"({"reason":"touche non prise en charge","t":"denied"})");
    EXPECT_EQ(session_->input_calls(), (std::vector<std::string>{"move 2240 540", "key é down"}));

    // Controller to agent: a clip message of exactly the limit is written.
    const std::string in(kMaxChannelMessage - kClipOverhead, 'i');
    const std::string clip_in = R"({"t":"clip","text":")" + in + R"("})";
    ASSERT_EQ(clip_in.size(), kMaxChannelMessage);
    ASSERT_TRUE(controller_->channel("control").send_text(clip_in));
    ASSERT_TRUE(test::eventually([&] { return session_->clipboard() == in; }));

    // Agent to controller: the largest text that fits arrives whole; one byte more is skipped
    // with a log line, and the watch goes on with the next text.
    const std::string out(kMaxChannelMessage - kClipOverhead, 'o');
    session_->copy_here(out);
    auto received = next("clip");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), kMaxChannelMessage);
    EXPECT_EQ(nlohmann::json::parse(*received)["text"], out);

    testing::internal::CaptureStderr();
    session_->copy_here(out + "o");
    ASSERT_TRUE(test::eventually([&] { return session_->last_clip_text() == out + "o"; }));
    session_->copy_here("suite");
    EXPECT_EQ(next("clip"), R"({"t":"clip","text":"suite"})");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[session] presse-papiers non envoyé : 65537 octets"),
              std::string::npos);
}

}  // namespace
}  // namespace vz

// Frame streams end to end over the real threads and the frame sender on an executor, with a
// scripted capturer and fake channels: chunks reassemble into JPEGs that decode to the screen's
// picture at the requested size and quality, screen switches, statistics, congestion, and the
// stream's end with its channel or its session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "session/session_context.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using test::Rgb;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// Screen 0 is blue, screen 1 shows the four quadrants; both carry a band of noise at the top (so
// their JPEGs take several chunks) and a block at the bottom left that changes on every capture,
// so no frame is ever unchanged, unless the screens are set still.
class ScriptedScreens {
  public:
    ScriptedScreens() {
        std::uint32_t seed = 12345;
        auto noise = [&seed] {
            seed = seed * 1103515245 + 12345;
            return static_cast<std::uint8_t>(seed >> 16);
        };
        for (int screen = 0; screen < 2; ++screen) {
            Frame f = test::make_frame(kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
                if (y < 48) {
                    return Rgb{noise(), noise(), noise()};
                }
                return screen == 0 ? Rgb{0, 0, 255} : test::quadrant_colour(x, y, kWidth, kHeight);
            });
            pictures_[screen].assign(f.pixels.begin(), f.pixels.end());
        }
    }

    std::atomic<int> captures{0};
    std::atomic<bool> failing{false};
    std::atomic<bool> still{false};
    // Capturers open now, and the most ever open at once.
    std::atomic<int> open{0};
    std::atomic<int> most_open{0};

    CapturerOpener opener() {
        return [this](std::size_t index) -> Result<std::unique_ptr<Capturer>> {
            if (index > 1) {
                return Error("écran " + std::to_string(index) + " introuvable");
            }
            return std::unique_ptr<Capturer>(std::make_unique<Screen>(*this, index));
        };
    }

  private:
    class Screen final : public Capturer {
      public:
        Screen(ScriptedScreens& s, std::size_t index) : s_(s), index_(index) {
            const int now = ++s_.open;
            int most = s_.most_open.load();
            while (now > most && !s_.most_open.compare_exchange_weak(most, now)) {
            }
        }
        ~Screen() override { --s_.open; }
        Result<Frame> capture() override {
            if (s_.failing) {
                return Error("capture impossible");
            }
            const int n = s_.still ? 0 : ++s_.captures;
            std::vector<std::uint8_t> px = s_.pictures_[index_];
            for (std::uint32_t y = kHeight - 8; y < kHeight; ++y) {
                for (std::uint32_t x = 0; x < 8; ++x) {
                    px[(std::size_t{y} * kWidth + x) * 4] = static_cast<std::uint8_t>(n);
                }
            }
            return Frame{PixelBuffer(std::move(px)), kWidth, kHeight};
        }

      private:
        ScriptedScreens& s_;
        std::size_t index_;
    };

    std::vector<std::uint8_t> pictures_[2];
};

struct ReceivedFrame {
    std::uint32_t number = 0;
    std::size_t chunks = 0;
    std::vector<std::uint8_t> jpeg;
};

// The frames whose chunks all arrived, checking that every frame's chunks come whole and in
// order, and that nothing of the next frame comes between them.
std::vector<ReceivedFrame> reassemble(const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<ReceivedFrame> frames;
    ReceivedFrame current;
    std::size_t expected = 0;
    for (const auto& c : chunks) {
        EXPECT_GT(c.size(), 8u);
        EXPECT_LE(c.size(), 8u + 16384u);
        const std::uint32_t number =
            std::uint32_t{c[0]} << 24 | std::uint32_t{c[1]} << 16 | std::uint32_t{c[2]} << 8 | c[3];
        const std::size_t index = std::size_t{c[4]} << 8 | c[5];
        const std::size_t count = std::size_t{c[6]} << 8 | c[7];
        if (index == 0) {
            EXPECT_EQ(expected, 0u) << "a frame began before the previous one ended";
            current = ReceivedFrame{number, count, {}};
            expected = count;
        }
        EXPECT_EQ(number, current.number);
        EXPECT_EQ(index, current.chunks - expected);
        EXPECT_EQ(count, current.chunks);
        current.jpeg.insert(current.jpeg.end(), c.begin() + 8, c.end());
        if (--expected == 0) {
            frames.push_back(std::move(current));
        }
    }
    return frames;
}

// The first value of the first quantisation table: what the quality turned into.
int first_quant_value(const std::vector<std::uint8_t>& jpeg) {
    for (std::size_t i = 2; i + 5 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) {
            return jpeg[i + 5];
        }
    }
    return -1;
}

// libjpeg's scaling of the standard luminance table's first value (16) for a quality.
int quant_for_quality(int q) {
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    return std::clamp((16 * scale + 50) / 100, 1, 255);
}

class Streams : public ::testing::Test {
  protected:
    void SetUp() override {
        auto setup = rig.setup({Permission::ViewScreen});
        setup.open_capturer = screens.opener();
        ctx = make_session_context(std::move(setup));
        on_data_channel(ctx, control);
        on_data_channel(ctx, frames);
        control->open();
    }

    void TearDown() override {
        if (ctx) {
            ctx->close();
        }
    }

    // Waits for a frame after those already looked at that decodes and satisfies the condition.
    std::optional<test::Decoded> wait_frame(
        const std::function<bool(const test::Decoded&, const ReceivedFrame&)>& wanted) {
        std::optional<test::Decoded> found;
        test::eventually([&] {
            auto received = reassemble(frames->binaries());
            for (; seen_ < received.size() && !found; ++seen_) {
                auto d = test::decode_jpeg(received[seen_].jpeg);
                EXPECT_TRUE(d) << "frame " << received[seen_].number << " does not decode";
                if (d && wanted(*d, received[seen_])) {
                    found = std::move(d);
                }
            }
            return found.has_value();
        });
        return found;
    }

    // The session's only other holder is the frame sender: once it let go, the sender has ended.
    bool sender_ended() {
        return test::eventually([&] { return ctx.use_count() == 1; });
    }

    bool sent_stats() {
        for (const auto& t : control->texts()) {
            if (t.find(R"("t":"stats")") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The "stats" reports from the `from`th text on "control" on.
    std::vector<nlohmann::json> stats_from(std::size_t from) {
        std::vector<nlohmann::json> reports;
        const auto texts = control->texts();
        for (std::size_t i = from; i < texts.size(); ++i) {
            auto message = nlohmann::json::parse(texts[i]);
            if (message["t"] == "stats") {
                reports.push_back(std::move(message));
            }
        }
        return reports;
    }

    // Once a frame went out, holds "frames" backed up until the capture has rested for five
    // statistics periods, then lets it drain; gives the reports after that once `enough` holds
    // for them.
    using Reports = std::vector<nlohmann::json>;
    Reports stats_after_a_backlog(const std::function<bool(const Reports&)>& enough) {
        control->deliver(R"({"t":"ping","id":1})");
        control->deliver(R"({"t":"stream","fps":30})");
        frames->open();
        EXPECT_TRUE(test::eventually([&] { return frames->binary_count() > 0; }));
        const std::size_t backlog = control->texts().size();
        frames->set_buffered(10'000'000);
        EXPECT_TRUE(test::eventually([&] {
            const auto reports = stats_from(backlog);
            return std::count_if(reports.begin(), reports.end(), [](const nlohmann::json& r) {
                       return r["capture_ms"] == 0.0 && r["fps"] == 0.0;
                   }) >= 5;
        }));
        const std::size_t from = control->texts().size();
        frames->set_buffered(0);
        EXPECT_TRUE(test::eventually([&] { return enough(stats_from(from)); }));
        return stats_from(from);
    }

    ScriptedScreens screens;
    test::SessionRig rig;
    std::shared_ptr<test::FakeDataChannel> control =
        std::make_shared<test::FakeDataChannel>("control");
    std::shared_ptr<test::FakeDataChannel> frames =
        std::make_shared<test::FakeDataChannel>("frames");
    std::shared_ptr<SessionContext> ctx;
    std::size_t seen_ = 0;
};

TEST_F(Streams, FramesFollowTheSettingsAndTheScreenUntilTheSessionCloses) {
    frames->open();
    control->deliver(R"({"t":"stream","fps":30})");

    auto first = wait_frame([](const test::Decoded&, const ReceivedFrame&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 1280);  // narrower than the 1600 limit: not scaled
    EXPECT_EQ(first->height, 720);
    EXPECT_TRUE(test::near(first->at(320, 200), Rgb{255, 0, 0}));
    EXPECT_TRUE(test::near(first->at(960, 200), Rgb{0, 255, 0}));
    EXPECT_TRUE(test::near(first->at(320, 540), Rgb{0, 0, 255}));
    EXPECT_TRUE(test::near(first->at(960, 540), Rgb{255, 255, 255}));

    control->deliver(R"({"t":"stream","width":640,"quality":20})");
    auto small = wait_frame([](const test::Decoded& d, const ReceivedFrame& f) {
        return d.width == 640 && first_quant_value(f.jpeg) == quant_for_quality(20);
    });
    ASSERT_TRUE(small);
    EXPECT_EQ(small->height, 360);
    EXPECT_TRUE(test::near(small->at(480, 270), Rgb{255, 255, 255}, 40));

    control->deliver(R"({"t":"stream","quality":90})");
    ASSERT_TRUE(wait_frame([](const test::Decoded& d, const ReceivedFrame& f) {
        return d.width == 640 && first_quant_value(f.jpeg) == quant_for_quality(90);
    }));

    // The answer is a fresh "info"; a "stats" may follow it at any moment.
    control->deliver(R"({"t":"screen","index":0})");
    const auto texts = control->texts();
    const auto info = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
        return nlohmann::json::parse(t)["t"] == "info";
    });
    ASSERT_NE(info, texts.rend());
    EXPECT_EQ(nlohmann::json::parse(*info)["screen"], 0);
    auto blue = wait_frame([](const test::Decoded& d, const ReceivedFrame&) {
        return test::near(d.at(480, 270), Rgb{0, 0, 255});
    });
    ASSERT_TRUE(blue);
    EXPECT_TRUE(test::near(blue->at(160, 270), Rgb{0, 0, 255}));

    // Numbers run from 0 without a gap, and the noise made frames of several chunks.
    auto received = reassemble(frames->binaries());
    std::size_t most_chunks = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].number, i);
        most_chunks = std::max(most_chunks, received[i].chunks);
    }
    EXPECT_GT(most_chunks, 1u);

    // Closing the session joins the stream's threads and ends its sender.
    ctx->close();
    EXPECT_TRUE(sender_ended());
}

TEST_F(Streams, StatsFlowOnlyOnceTheControllerHasShownItListens) {
    // Set directly: a "stream" message would count as listening.
    ctx->settings.update([](StreamSettings& s) { s.fps = 30; });
    frames->open();
    // Wait for over five statistics periods of frames: none of them may send "stats" yet.
    ASSERT_TRUE(
        wait_frame([](const test::Decoded&, const ReceivedFrame& f) { return f.number >= 6; }));
    EXPECT_FALSE(sent_stats());
    EXPECT_FALSE(ctx->stats_enabled.load());

    control->deliver(R"({"t":"ping","id":1})");
    ASSERT_TRUE(test::eventually([&] { return sent_stats(); }));
    for (const auto& t : control->texts()) {
        if (t.find(R"("t":"stats")") == std::string::npos) {
            continue;
        }
        EXPECT_EQ(t.rfind(R"({"capture_ms":)", 0), 0u) << t;
        auto stats = nlohmann::json::parse(t);
        EXPECT_EQ(stats.size(), 7u);
        EXPECT_TRUE(stats["fps"].is_number_float());
        EXPECT_TRUE(stats["kbps"].is_number_unsigned());
        EXPECT_TRUE(stats["idle"].is_boolean());
    }
}

TEST_F(Streams, BackedUpChannelStopsTheCaptureUntilItDrains) {
    control->deliver(R"({"t":"ping","id":1})");
    control->deliver(R"({"t":"stream","fps":30})");
    frames->set_buffered(10'000'000);
    frames->open();
    // A whole period without a capture: the capture thread rests while the channel is full.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& t : control->texts()) {
            if (t.find(R"("t":"stats")") != std::string::npos &&
                t.find(R"("capture_ms":0.0)") != std::string::npos &&
                t.find(R"("fps":0.0)") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(frames->binary_count(), 0u);

    frames->set_buffered(0);
    EXPECT_TRUE(test::eventually([&] { return frames->binary_count() > 0; }));
}

// The pictures that a moving screen showed while the capture rested for the link count as
// dropped once the link lets them through again: the stats tell that the link held them back.
TEST_F(Streams, PicturesMissedWhileTheLinkWasBehindCountAsDropped) {
    const auto dropped = [](const Reports& reports) {
        std::uint64_t sum = 0;
        for (const auto& report : reports) {
            sum += report["dropped"].get<std::uint64_t>();
        }
        return sum;
    };
    const auto reports = stats_after_a_backlog([&](const Reports& r) { return dropped(r) >= 2; });
    EXPECT_GE(dropped(reports), 2u);
    for (const auto& report : reports) {
        EXPECT_FALSE(report["idle"].get<bool>()) << report;
    }
}

// A still screen lost nothing while the capture rested: nothing counts as dropped, and the stats
// call it idle once the capture finds it unchanged.
TEST_F(Streams, StillScreenMissesNothingWhileTheLinkIsBehind) {
    screens.still = true;
    const auto idle = [](const Reports& reports) {
        return std::any_of(reports.begin(), reports.end(),
                           [](const nlohmann::json& r) { return r["idle"] == true; });
    };
    const auto reports = stats_after_a_backlog(idle);
    EXPECT_TRUE(idle(reports));
    for (const auto& report : reports) {
        EXPECT_EQ(report["dropped"], 0) << report;
    }
}

TEST_F(Streams, ChannelThatClosesEndsAStreamThatSendsNothing) {
    // Every capture fails, so no send will ever fail: the sender must see the closed channel.
    screens.failing = true;
    testing::internal::CaptureStderr();
    frames->open();
    ASSERT_TRUE(test::eventually([&] { return ctx.use_count() == 2; }));  // the sender runs
    frames->close();
    EXPECT_TRUE(sender_ended());
    ctx->close();  // joins the stream's threads, woken from their pause by the closed slot
    testing::internal::GetCapturedStderr();
}

TEST_F(Streams, FailedChunkSendEndsTheStream) {
    frames->open();
    ASSERT_TRUE(wait_frame([](const test::Decoded&, const ReceivedFrame&) { return true; }));
    frames->refuse_sends();
    EXPECT_TRUE(sender_ended());
}

TEST_F(Streams, FirstScreenThatCannotBeOpenedEndsTheStreamButNotTheSession) {
    ctx->settings.update([](StreamSettings& s) { s.screen = 5; });
    testing::internal::CaptureStderr();
    frames->open();
    EXPECT_TRUE(sender_ended());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[capture] écran indisponible : écran 5 introuvable\n");
    control->deliver(R"({"t":"ping","id":9})");
    EXPECT_EQ(control->texts().back(), R"({"id":9,"t":"pong"})");
}

TEST_F(Streams, NewFramesChannelReplacesTheStream) {
    frames->open();
    ASSERT_TRUE(wait_frame([](const auto&, const auto&) { return true; }));

    // A burst of "frames" channels: the newest streams, the others hold nothing, and there is
    // never more than one capturer open.
    std::vector<std::shared_ptr<test::FakeDataChannel>> burst;
    for (int i = 0; i < 30; ++i) {
        burst.push_back(std::make_shared<test::FakeDataChannel>("frames"));
        on_data_channel(ctx, burst.back());
        burst.back()->open();
    }
    EXPECT_TRUE(test::eventually([&] { return burst.back()->binary_count() > 0; }));
    // The frame senders of the replaced streams have ended and let their channels go.
    EXPECT_TRUE(test::eventually([&] { return frames.use_count() == 1; }));
    for (std::size_t i = 0; i + 1 < burst.size(); ++i) {
        EXPECT_TRUE(test::eventually([&] { return burst[i].use_count() == 1; })) << i;
    }
    EXPECT_EQ(screens.open.load(), 1);
    EXPECT_EQ(screens.most_open.load(), 1);

    const std::size_t before = frames->binary_count();
    EXPECT_TRUE(test::eventually([&] { return burst.back()->binary_count() > 20; }));
    EXPECT_EQ(frames->binary_count(), before);

    ctx->close();
    EXPECT_EQ(screens.open.load(), 0);
}

}  // namespace
}  // namespace vz

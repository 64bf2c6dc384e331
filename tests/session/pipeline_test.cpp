// The frame pipeline without a session: the change hash, the single-frame slots, the capture
// thread's pacing and change rules under a fake clock, and the JPEG thread's scaling and encoding.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>

#include "pipeline/frame_hash.hpp"
#include "pipeline/frame_slot.hpp"
#include "pipeline/jpeg_encoder.hpp"
#include "pipeline/pipeline.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::Rgb;

std::uint64_t hash_of(std::string_view s) {
    return frame_hash({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// ---- frame_hash

TEST(FrameHash, KnownVectors) {
    EXPECT_EQ(hash_of("abc"), 0x070f0b2967286593u);
    // Every path: tail only, exactly one block, blocks and a tail. A changed byte anywhere and
    // a changed length change the hash.
    const std::string block32(32, 'x');
    const std::string long_text = std::string(100, 'y') + "z";
    for (const std::string& s : {std::string(), std::string("abc"), block32, long_text}) {
        std::string changed = s.empty() ? std::string("a") : s;
        changed[changed.size() / 2] ^= 1;
        EXPECT_NE(hash_of(s), hash_of(changed)) << s.size();
        EXPECT_NE(hash_of(s), hash_of(s + '\0')) << s.size();
    }
    EXPECT_EQ(hash_of(long_text), hash_of(std::string(long_text)));
}

TEST(FrameHash, EmptyInputIsTheLanesFoldedWithLengthZero) {
    // h = 0, then four rounds of rotl((h ^ lane) * K, 23), and no tail.
    const std::uint64_t lanes[4] = {0xcbf29ce484222325, 0x84222325cbf29ce4, 0x123456789abcdef0,
                                    0xfedcba987654321};
    std::uint64_t h = 0;
    for (std::uint64_t lane : lanes) {
        std::uint64_t x = (h ^ lane) * 0x9e3779b97f4a7c15;
        h = (x << 23) | (x >> 41);
    }
    EXPECT_EQ(hash_of(""), h);
}

// ---- FrameSlot

TEST(FrameSlot, NewestWinsAndCloseDeliversTheHeldFrameFirst) {
    FrameSlot<int> slot;
    EXPECT_FALSE(slot.ready());
    slot.put(1);
    slot.put(2);  // 1 was never taken: replaced
    EXPECT_EQ(slot.try_take(), 2);
    EXPECT_EQ(slot.try_take(), std::nullopt);

    slot.put(3);
    slot.close();
    EXPECT_TRUE(slot.ready());
    EXPECT_EQ(slot.wait_next(), 3);
    EXPECT_EQ(slot.wait_next(), std::nullopt);  // closed and empty: the end
    slot.close();                               // twice is harmless
    EXPECT_TRUE(slot.closed());
}

TEST(FrameSlot, PutIntoAClosedSlotDropsTheFrameAndWakesNobody) {
    FrameSlot<int> slot;
    int notified = 0;
    slot.close();
    slot.set_notifier([&] { ++notified; });
    slot.put(7);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(slot.try_take(), std::nullopt);
}

TEST(FrameSlot, WaitingReaderIsWokenByPutAndByClose) {
    FrameSlot<int> slot;
    std::vector<std::optional<int>> got;
    std::thread reader([&] {
        got.push_back(slot.wait_next());
        got.push_back(slot.wait_next());
    });
    slot.put(5);
    ASSERT_TRUE(test::eventually([&] { return !slot.ready(); }));  // taken
    slot.close();
    reader.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], std::nullopt);
}

TEST(FrameSlot, NotifierHearsEveryPutAndTheClose) {
    FrameSlot<int> slot;
    int notified = 0;
    slot.set_notifier([&] { ++notified; });
    slot.put(1);
    slot.put(2);
    slot.close();
    EXPECT_EQ(notified, 3);
    slot.set_notifier(nullptr);
    slot.close();
    EXPECT_EQ(notified, 3);
}

// ---- capture_loop under a fake clock

class FakeClock final : public StreamClock {
  public:
    Clock::time_point now() override { return t; }
    void sleep_for(Clock::duration d, FrameSlot<Frame>&) override {
        sleeps.push_back(d);
        t += d;
        if (on_sleep) {
            on_sleep();
        }
    }
    void advance(Clock::duration d) { t += d; }
    Clock::duration since_start() const { return t - start; }

    const Clock::time_point start = Clock::time_point{} + 1h;
    Clock::time_point t = start;
    std::vector<Clock::duration> sleeps;
    std::function<void()> on_sleep;
};

// Drives capture_loop on the test's thread: the capturer takes `capture_time` of the fake clock
// per frame and gives the frames of `next_frame`; the run ends once `cycles` captures were
// asked for (or, without captures, `cycles` sleeps happened).
class CaptureRig {
  public:
    explicit CaptureRig(std::uint32_t fps = 10) : settings(StreamSettings{0, fps, 1600, 55}) {}

    FakeClock clock;
    SharedSettings settings;
    FrameSlot<Frame> raw;
    std::atomic<bool> congested{false};
    StreamStats stats;

    Clock::duration capture_time = 0ms;
    // Runs after every sleep of the loop, at the start of the next cycle.
    std::function<void()> after_sleep = [] {};
    std::function<Result<Frame>(std::size_t screen)> next_frame = [](std::size_t) {
        return Result<Frame>(test::solid_frame(4, 4, Rgb{10, 20, 30}));
    };
    std::set<std::size_t> openable = {0, 1};
    std::vector<std::size_t> opened;
    bool display_lost = false;  // what the capturers say of their display

    // What reached the raw slot, with the fake time of each put.
    std::vector<std::pair<Clock::duration, Frame>> puts;

    // Runs until `n` captures were made and the cycle after the last one has slept (or, when
    // it does not sleep, until the next capture is asked for, which is then dropped); without
    // captures, until `n` sleeps happened.
    CaptureEnd run(int n) {
        limit_ = n;
        raw.set_notifier([this] { put_times_.push_back(clock.since_start()); });
        clock.on_sleep = [this] {
            after_sleep();
            drain();
            if (capture_calls_ >= limit_ ||
                (capture_calls_ == 0 && static_cast<int>(clock.sleeps.size()) >= limit_)) {
                stop();
            }
        };
        const CaptureEnd end = capture_loop(settings, opener(), raw, congested, stats, clock);
        drain();
        return end;
    }

    std::vector<Clock::duration> put_times() const {
        std::vector<Clock::duration> out;
        for (const auto& p : puts) {
            out.push_back(p.first);
        }
        return out;
    }

  private:
    class Capturer final : public vz::Capturer {
      public:
        Capturer(CaptureRig& rig, std::size_t screen) : rig_(rig), screen_(screen) {}
        Result<Frame> capture() override {
            rig_.drain();
            if (rig_.capture_calls_++ >= rig_.limit_) {
                rig_.stop();
            }
            rig_.clock.advance(rig_.capture_time);
            return rig_.next_frame(screen_);
        }
        bool display_lost() const override { return rig_.display_lost; }

      private:
        CaptureRig& rig_;
        std::size_t screen_;
    };

    CapturerOpener opener() {
        return [this](std::size_t index) -> Result<std::unique_ptr<vz::Capturer>> {
            opened.push_back(index);
            if (!openable.contains(index)) {
                return Error("écran " + std::to_string(index) + " introuvable");
            }
            return std::unique_ptr<vz::Capturer>(std::make_unique<Capturer>(*this, index));
        };
    }

    void stop() {
        raw.set_notifier(nullptr);
        raw.close();
    }

    // Moves a frame waiting in the slot into `puts`, paired with the time it was put.
    void drain() {
        if (auto frame = raw.try_take()) {
            puts.emplace_back(put_times_.at(puts.size()), std::move(*frame));
        }
    }

    std::vector<Clock::duration> put_times_;
    int limit_ = 0;
    int capture_calls_ = 0;
};

TEST(CaptureLoop, PacesCyclesToTheFramePeriod) {
    struct Case {
        std::uint32_t fps;
        Clock::duration capture_time;
        Clock::duration sleep;  // 0: no sleep at all
    };
    const Case cases[] = {
        {10, 30ms, 70ms}, {10, 150ms, 0ms}, {3, 0ms, 333ms}, {30, 3ms, 30ms}, {0, 0ms, 1000ms},
    };
    for (const Case& c : cases) {
        CaptureRig rig(c.fps);
        rig.capture_time = c.capture_time;
        int n = 0;
        rig.next_frame = [&n](std::size_t) {  // every frame changed
            return Result<Frame>(
                test::solid_frame(2, 2, Rgb{static_cast<std::uint8_t>(++n), 0, 0}));
        };
        rig.run(3);
        EXPECT_EQ(rig.puts.size(), 3u) << c.fps;
        // Without sleeps the run ends at a fourth capture, whose frame is dropped.
        const std::uint64_t captures = c.sleep == 0ms ? 4 : 3;
        EXPECT_EQ(rig.stats.captures.load(), captures) << c.fps;
        EXPECT_EQ(
            rig.stats.capture_us.load(),
            captures *
                std::chrono::duration_cast<std::chrono::microseconds>(c.capture_time).count());
        if (c.sleep == 0ms) {
            EXPECT_TRUE(rig.clock.sleeps.empty()) << c.fps;
        } else {
            EXPECT_EQ(rig.clock.sleeps, std::vector<Clock::duration>(3, c.sleep)) << c.fps;
        }
    }
}

TEST(CaptureLoop, StillScreenIsSentAtTheStartThenEveryOneAndAHalfSeconds) {
    CaptureRig rig(10);
    rig.run(31);  // cycles at 0, 100, ..., 3000 ms
    EXPECT_EQ(rig.put_times(), (std::vector<Clock::duration>{0ms, 1500ms, 3000ms}));
    EXPECT_EQ(rig.stats.captures.load(), 31u);
    EXPECT_EQ(rig.stats.unchanged.load(), 28u);
}

TEST(CaptureLoop, SameBytesWithSwappedSidesAreAChange) {
    CaptureRig rig(10);
    int n = 0;
    rig.next_frame = [&n](std::size_t) {
        Frame f = test::solid_frame(100, 200, Rgb{1, 2, 3});
        if (n++ % 2 == 1) {
            std::swap(f.width, f.height);
        }
        return Result<Frame>(std::move(f));
    };
    rig.run(4);
    EXPECT_EQ(rig.puts.size(), 4u);
    EXPECT_EQ(rig.stats.unchanged.load(), 0u);
}

TEST(CaptureLoop, ScreenSwitchSendsTheFirstFrameWhateverItsHash) {
    CaptureRig rig(10);
    // Both screens show the same picture: only the switch makes the frame after it new.
    int captured = 0;
    rig.next_frame = [&](std::size_t) {
        if (++captured == 2) {
            rig.settings.update([](StreamSettings& s) { s.screen = 1; });
        }
        return Result<Frame>(test::solid_frame(4, 4, Rgb{9, 9, 9}));
    };
    rig.run(4);
    EXPECT_EQ(rig.opened, (std::vector<std::size_t>{0, 1}));
    // Frame 1 new, frame 2 unchanged, frame 3 after the switch sent, frame 4 unchanged.
    EXPECT_EQ(rig.put_times(), (std::vector<Clock::duration>{0ms, 200ms}));
    EXPECT_EQ(rig.stats.unchanged.load(), 2u);
}

TEST(CaptureLoop, ScreenThatCannotBeOpenedSetsTheSettingsBack) {
    CaptureRig rig(10);
    rig.settings.update([](StreamSettings& s) { s.screen = 1; });
    rig.openable = {1};
    int captured = 0;
    rig.next_frame = [&](std::size_t screen) {
        if (++captured == 1) {
            rig.settings.update([](StreamSettings& s) { s.screen = 4; });
        }
        return Result<Frame>(test::solid_frame(2, 2, Rgb{static_cast<std::uint8_t>(screen), 0, 0}));
    };
    testing::internal::CaptureStderr();
    rig.run(3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[capture] changement d'écran impossible : écran 4 introuvable\n");
    EXPECT_EQ(rig.opened, (std::vector<std::size_t>{1, 4}));  // tried once only
    EXPECT_EQ(rig.settings.snapshot().screen, 1u);
    EXPECT_EQ(rig.stats.captures.load(), 3u);
}

TEST(CaptureLoop, FirstScreenThatCannotBeOpenedEndsTheStream) {
    CaptureRig rig(10);
    rig.openable = {};
    testing::internal::CaptureStderr();
    rig.run(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[capture] écran indisponible : écran 0 introuvable\n");
    EXPECT_TRUE(rig.raw.closed());
    EXPECT_EQ(rig.stats.captures.load(), 0u);
}

TEST(CaptureLoop, FailedCaptureIsLoggedAndPausesOneSecond) {
    CaptureRig rig(10);
    int captured = 0;
    rig.next_frame = [&](std::size_t) -> Result<Frame> {
        if (++captured == 2) {
            return Error("moniteur débranché");
        }
        return test::solid_frame(2, 2, Rgb{static_cast<std::uint8_t>(captured), 0, 0});
    };
    testing::internal::CaptureStderr();
    rig.run(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[capture] moniteur débranché\n");
    EXPECT_EQ(rig.clock.sleeps, (std::vector<Clock::duration>{100ms, 1000ms, 100ms}));
    EXPECT_EQ(rig.stats.captures.load(), 2u);
    EXPECT_EQ(rig.put_times(), (std::vector<Clock::duration>{0ms, 1100ms}));
}

// A display that went away (its X server ended) never comes back to this capturer: the stream
// ends at once instead of trying again every second for ever.
TEST(CaptureLoop, ADisplayThatWentAwayEndsTheStream) {
    CaptureRig rig(10);
    int captured = 0;
    rig.next_frame = [&](std::size_t) -> Result<Frame> {
        if (++captured == 2) {
            rig.display_lost = true;
            return Error("connexion au serveur X perdue");
        }
        return test::solid_frame(2, 2, Rgb{static_cast<std::uint8_t>(captured), 0, 0});
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(rig.run(5), CaptureEnd::display_lost);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[capture] connexion au serveur X perdue\n");
    EXPECT_TRUE(rig.raw.closed());
    EXPECT_EQ(captured, 2);
    EXPECT_EQ(rig.clock.sleeps, std::vector<Clock::duration>{100ms});
}

TEST(CaptureLoop, CongestedStreamDoesNotCaptureButKeepsItsPace) {
    CaptureRig rig(10);
    rig.congested = true;
    rig.run(5);
    EXPECT_EQ(rig.stats.captures.load(), 0u);
    EXPECT_EQ(rig.clock.sleeps, std::vector<Clock::duration>(5, 100ms));
    EXPECT_TRUE(rig.puts.empty());
}

// The cycles skipped while the stream is congested held pictures back when the capture after
// them finds the screen changed: they count as dropped then, and only then.
TEST(CaptureLoop, CyclesSkippedWhileCongestedCountAsDroppedWhenTheScreenMoved) {
    struct Case {
        const char* name;
        bool moving;
        Clock::duration rest_from, rest_end;  // congested from, to
        std::uint64_t dropped;
        std::vector<Clock::duration> puts;
    };
    const Case cases[] = {
        {"moving", true, 200ms, 600ms, 4, {0ms, 100ms, 600ms}},
        {"still", false, 200ms, 600ms, 0, {0ms}},
        {"still, resting past the refresh", false, 200ms, 2000ms, 0, {0ms, 2000ms}},
        {"moving, resting from the start", true, 0ms, 200ms, 0, {200ms, 300ms, 400ms}},
    };
    for (const Case& c : cases) {
        CaptureRig rig(10);
        int n = 0;
        rig.next_frame = [&](std::size_t) {
            const auto red = static_cast<std::uint8_t>(c.moving ? ++n : 1);
            return Result<Frame>(test::solid_frame(2, 2, Rgb{red, 0, 0}));
        };
        rig.congested = c.rest_from == 0ms;
        rig.after_sleep = [&] {
            const auto t = rig.clock.since_start();
            rig.congested = t >= c.rest_from && t < c.rest_end;
        };
        rig.run(3);
        EXPECT_EQ(rig.stats.dropped.load(), c.dropped) << c.name;
        EXPECT_EQ(rig.put_times(), c.puts) << c.name;
    }
}

// ---- scaling and encoding

TEST(JpegEncoder, ScaledSizes) {
    struct Case {
        ImageSize source;
        std::uint32_t max_width;
        ImageSize expected;
    };
    const Case cases[] = {
        {{1920, 1080}, 1600, {1600, 900}}, {{2000, 1}, 1600, {1600, 1}},
        {{1600, 900}, 1600, {1600, 900}},  {{640, 480}, 1600, {640, 480}},
        {{3841, 2}, 640, {640, 1}},        {{4294967295u, 4294967295u}, 640, {640, 640}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled_size(c.source, c.max_width), c.expected)
            << c.source.width << "x" << c.source.height;
    }
}

TEST(JpegEncoder, EncodesBaseline420AtTheScaledSizeInTheRightColours) {
    struct Case {
        std::uint32_t width, height, max_width;
        int out_width, out_height;
    };
    const Case cases[] = {
        {1920, 1080, 1600, 1600, 900},  // bilinear: less than 2x
        {1920, 1080, 640, 640, 360},    // box: 3x
        {1600, 900, 1600, 1600, 900},   // exactly the limit: not scaled
        {2000, 1, 1600, 1600, 1},
    };
    JpegEncoder encoder;  // one encoder for every size, as a JPEG thread uses it
    for (const Case& c : cases) {
        Frame frame = test::make_frame(c.width, c.height, [&](std::uint32_t x, std::uint32_t y) {
            return test::quadrant_colour(x, y, c.width, c.height);
        });
        auto jpeg = encoder.encode(frame, c.max_width, 80);
        ASSERT_TRUE(jpeg) << jpeg.error().text();
        auto d = test::decode_jpeg(*jpeg);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->width, c.out_width);
        EXPECT_EQ(d->height, c.out_height);
        EXPECT_EQ(d->subsampling, TJSAMP_420);
        // Baseline: a SOF0 marker, no progressive SOF2.
        const std::string bytes(jpeg->begin(), jpeg->end());
        EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);
        EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos);
        if (c.height > 1) {
            const int w = d->width, h = d->height;
            EXPECT_TRUE(test::near(d->at(w / 4, h / 4), Rgb{255, 0, 0}));
            EXPECT_TRUE(test::near(d->at(3 * w / 4, h / 4), Rgb{0, 255, 0}));
            EXPECT_TRUE(test::near(d->at(w / 4, 3 * h / 4), Rgb{0, 0, 255}));
            EXPECT_TRUE(test::near(d->at(3 * w / 4, 3 * h / 4), Rgb{255, 255, 255}));
        }
    }
}

TEST(JpegEncoder, LargeReductionAveragesEveryPixel) {
    // One white column in four, reduced 4x: every source pixel must count, so the result is an
    // even dark grey (64), not black from sampling only the columns between the white ones.
    Frame frame = test::make_frame(2560, 64, [](std::uint32_t x, std::uint32_t) {
        return x % 4 == 0 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    });
    JpegEncoder encoder;
    auto jpeg = encoder.encode(frame, 640, 90);
    ASSERT_TRUE(jpeg);
    auto d = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->width, 640);
    for (int x = 8; x < d->width - 8; x += 7) {
        EXPECT_TRUE(test::near(d->at(x, d->height / 2), Rgb{64, 64, 64}, 12)) << x;
    }
}

TEST(JpegEncoder, RefusesInconsistentAndOversizedFrames) {
    JpegEncoder encoder;
    struct Case {
        Frame frame;
        std::uint32_t max_width;
        const char* error;
    };
    std::vector<std::uint8_t> short_by_one(39999);
    Case cases[] = {
        {Frame{PixelBuffer(short_by_one), 100, 100}, 1600,
         "image brute incohérente avec sa taille"},
        {Frame{PixelBuffer(std::vector<std::uint8_t>(16)), 0, 4}, 1600,
         "image brute incohérente avec sa taille"},
        {Frame{PixelBuffer(std::vector<std::uint8_t>(16)), 4, 0}, 1600,
         "image brute incohérente avec sa taille"},
        {test::solid_frame(1, 65536, Rgb{}), 1600, "écran trop grand pour le JPEG"},
        {test::solid_frame(65536, 1, Rgb{}), 70000, "écran trop grand pour le JPEG"},
    };
    for (Case& c : cases) {
        auto jpeg = encoder.encode(c.frame, c.max_width, 55);
        ASSERT_FALSE(jpeg);
        EXPECT_EQ(jpeg.error().text(), c.error);
    }
    // The encoder is still good for the next frame.
    EXPECT_TRUE(encoder.encode(test::solid_frame(8, 8, Rgb{}), 1600, 55));
}

// ---- encoder_loop

TEST(EncoderLoop, EncodesAHeldFrameAfterCloseThenClosesTheJpegSlot) {
    FrameSlot<Frame> raw;
    FrameSlot<Jpeg> jpeg;
    StreamStats stats;
    SharedSettings settings(StreamSettings{0, 10, 640, 55});
    raw.put(test::solid_frame(1280, 720, Rgb{200, 100, 50}));
    raw.close();
    encoder_loop(raw, settings, stats, jpeg, steady_stream_clock());
    EXPECT_EQ(stats.encodes.load(), 1u);
    auto out = jpeg.try_take();
    ASSERT_TRUE(out);
    EXPECT_TRUE(jpeg.closed());
    auto d = test::decode_jpeg(*out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 640);
    EXPECT_TRUE(test::near(d->at(10, 10), Rgb{200, 100, 50}));
}

TEST(EncoderLoop, FailedFrameChangesNoCounterAndTheNextOneIsEncoded) {
    FrameSlot<Frame> raw;
    FrameSlot<Jpeg> jpeg;
    StreamStats stats;
    SharedSettings settings;
    std::vector<Frame> frames;
    frames.push_back(Frame{PixelBuffer(std::vector<std::uint8_t>(39999)), 100, 100});
    frames.push_back(test::solid_frame(16, 16, Rgb{}));
    testing::internal::CaptureStderr();
    std::thread encoder([&] { encoder_loop(raw, settings, stats, jpeg, steady_stream_clock()); });
    raw.put(std::move(frames[0]));
    ASSERT_TRUE(test::eventually([&] { return !raw.ready(); }));
    raw.put(std::move(frames[1]));
    raw.close();
    encoder.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[capture] image brute incohérente avec sa taille\n");
    EXPECT_EQ(stats.encodes.load(), 1u);
    EXPECT_TRUE(jpeg.try_take());
}

}  // namespace
}  // namespace vz

// The frame sender's arithmetic: chunks and their headers, the backlog limit, drops and
// congestion against a channel whose backlog the test sets, and the statistics periods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "session/frame_sender.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::Clock;

std::vector<std::uint8_t> image(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

struct Header {
    std::uint32_t frame = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    bool operator==(const Header&) const = default;
};

Header header_of(const std::vector<std::uint8_t>& chunk) {
    auto be = [&](int at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = v << 8 | chunk.at(at + i);
        }
        return v;
    };
    return {be(0, 4), static_cast<std::uint16_t>(be(4, 2)), static_cast<std::uint16_t>(be(6, 2))};
}

TEST(Chunks, SplitAtSixteenKibibytesBehindTheHeader) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> data_sizes;
    };
    const Case cases[] = {
        {0, {}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}},
    };
    for (const Case& c : cases) {
        const auto jpeg = image(c.size);
        const std::size_t count = chunk_count(c.size);
        ASSERT_EQ(count, c.data_sizes.size()) << c.size;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < count; ++i) {
            auto chunk = frame_chunk(7, jpeg, i);
            EXPECT_EQ(chunk.size(), kChunkHeaderSize + c.data_sizes[i]) << c.size;
            EXPECT_EQ(header_of(chunk), (Header{7, static_cast<std::uint16_t>(i),
                                                static_cast<std::uint16_t>(count)}));
            joined.insert(joined.end(), chunk.begin() + kChunkHeaderSize, chunk.end());
        }
        EXPECT_EQ(joined, jpeg) << c.size;
    }
    EXPECT_EQ(chunk_count(65535 * kChunkDataMax), 65535u);
    EXPECT_EQ(chunk_count(65535 * kChunkDataMax + 1), 0u);
}

TEST(Chunks, HeaderIsBigEndian) {
    auto chunk = frame_chunk(258, image(16385), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02}));
    chunk = frame_chunk(0xA1B2C3D4, image(1), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + 8),
              (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x00, 0x00, 0x01}));
}

TEST(BacklogLimit, FollowsTheAverageFrameWithinBounds) {
    const std::pair<double, std::uint64_t> cases[] = {
        {0, 98304},
        {20000, 98304},
        {100000, 250000},
        {100000.9, 250002},
        {300000, 524288},
        {-5, 98304},
        {std::numeric_limits<double>::infinity(), 524288},
        {std::nan(""), 98304},
    };
    for (const auto& [average, limit] : cases) {
        EXPECT_EQ(backlog_limit(average), limit) << average;
    }
}

class Sender : public ::testing::Test {
  protected:
    test::FakeDataChannel frames{"frames"};
    FrameStream stream;
    const Clock::time_point start = Clock::time_point{} + 1h;

    void SetUp() override { frames.open(); }
};

TEST_F(Sender, NumbersFramesFromZeroAndWraps) {
    FrameSender sender(frames, stream, start, 2s);
    EXPECT_EQ(sender.send_frame(image(100), start), FrameSender::Outcome::sent);
    FrameSender late(frames, stream, start, 2s, 4294967295u);
    EXPECT_EQ(late.send_frame(image(100), start), FrameSender::Outcome::sent);
    EXPECT_EQ(late.send_frame(image(100), start), FrameSender::Outcome::sent);
    auto sent = frames.binaries();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(header_of(sent[0]).frame, 0u);
    EXPECT_EQ(header_of(sent[1]).frame, 4294967295u);
    EXPECT_EQ(header_of(sent[2]).frame, 0u);
}

TEST_F(Sender, EmptyImageIsCountedAndNumberedButSendsNothing) {
    FrameSender sender(frames, stream, start, 2s);
    EXPECT_EQ(sender.send_frame({}, start), FrameSender::Outcome::sent);
    EXPECT_EQ(sender.next_number(), 1u);
    EXPECT_EQ(frames.binary_count(), 0u);
    EXPECT_EQ(stream.stats.frames_sent.load(), 1u);
}

TEST_F(Sender, BackedUpChannelDropsWholeFramesAndTheTickClearsCongestion) {
    FrameSender sender(frames, stream, start, 2s);
    ASSERT_EQ(sender.limit(), 98304u);
    frames.set_buffered(100000);
    EXPECT_EQ(sender.send_frame(image(20000), start), FrameSender::Outcome::dropped);
    EXPECT_EQ(stream.stats.dropped.load(), 1u);
    EXPECT_TRUE(stream.congested.load());
    EXPECT_EQ(sender.next_number(), 0u);
    EXPECT_EQ(sender.limit(), 98304u);  // a dropped frame does not count in the average
    EXPECT_EQ(frames.binary_count(), 0u);

    frames.set_buffered(49153);  // still above half the limit
    sender.tick(start + 100ms);
    EXPECT_TRUE(stream.congested.load());
    frames.set_buffered(49152);
    sender.tick(start + 200ms);
    EXPECT_FALSE(stream.congested.load());

    // At the limit exactly the frame still goes.
    frames.set_buffered(98304);
    EXPECT_EQ(sender.send_frame(image(20000), start), FrameSender::Outcome::sent);
    EXPECT_EQ(frames.binary_count(), 2u);
}

TEST_F(Sender, LimitFollowsTheRunningAverageOfSentFrames) {
    FrameSender sender(frames, stream, start, 2s);
    sender.send_frame(image(200000), start);  // the first frame sets the average: 500000
    EXPECT_EQ(sender.limit(), 500000u);
    sender.send_frame(image(100000), start);  // 0.8 × 200000 + 0.2 × 100000 = 180000
    EXPECT_EQ(sender.limit(), 450000u);
    frames.set_buffered(225001);
    sender.tick(start + 100ms);
    EXPECT_TRUE(stream.congested.load());
}

TEST_F(Sender, FailedChunkStopsTheFrame) {
    FrameSender sender(frames, stream, start, 2s);
    frames.refuse_sends();
    EXPECT_EQ(sender.send_frame(image(40000), start), FrameSender::Outcome::failed);
    EXPECT_EQ(sender.next_number(), 0u);
    EXPECT_EQ(stream.stats.frames_sent.load(), 0u);
    EXPECT_EQ(stream.stats.bytes_sent.load(), 0u);
}

TEST_F(Sender, PeriodsTakeTheCountersAtTheirEnd) {
    FrameSender sender(frames, stream, start, 2s);
    sender.send_frame(image(1000), start);
    sender.send_frame(image(3000), start);
    stream.stats.captures += 4;
    stream.stats.capture_us += 40000;
    EXPECT_EQ(sender.tick(start + 1999ms), std::nullopt);

    auto report = sender.tick(start + 2050ms);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->fps, 1.0);   // 2 frames in 2.05 s: 0.97..., to a tenth
    EXPECT_EQ(report->kbps, 16u);  // 4000 bytes: 32 kbit in 2.05 s
    EXPECT_EQ(report->capture_ms, 10.0);
    EXPECT_EQ(stream.stats.frames_sent.load(), 0u);  // taken
    EXPECT_EQ(stream.stats.captures.load(), 0u);

    // The next period starts at that tick.
    EXPECT_EQ(sender.tick(start + 4049ms), std::nullopt);
    report = sender.tick(start + 4050ms);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, StreamReport{});
}

// A "frames" channel on the test's clock that puts what it is handed on a link, in order, and has
// each message acknowledged a round trip after its last byte went out. The link's rate may change
// over time. It notes when the first byte of each frame went out.
class PacedChannel final : public DataChannel {
  public:
    // The link's rate from `start` on, then from each change's time on.
    PacedChannel(double bytes_per_second, Clock::duration round_trip, Clock::time_point start,
                 std::vector<std::pair<Clock::time_point, double>> changes = {})
        : round_trip_(round_trip), now_(start), free_at_(start) {
        rates_.emplace_back(start, bytes_per_second);
        rates_.insert(rates_.end(), changes.begin(), changes.end());
    }

    void at(Clock::time_point now) { now_ = now; }

    const std::string& label() const override { return label_; }
    bool is_open() const override { return true; }
    bool send_text(std::string_view) override { return false; }
    bool send_binary(std::span<const std::uint8_t> bytes) override {
        const Clock::time_point first = std::max(now_, free_at_);
        free_at_ = sent_after(first, static_cast<double>(bytes.size()));
        sent_.push_back({bytes.size(), first, free_at_});
        if (header_of({bytes.begin(), bytes.begin() + 8}).index == 0) {
            waits_.push_back(first - now_);
        }
        return true;
    }
    std::uint64_t buffered_amount() const override {
        std::uint64_t bytes = 0;
        for (const Message& m : sent_) {
            bytes += m.last + round_trip_ > now_ ? m.size : 0;
        }
        return bytes;
    }
    std::uint64_t unsent_amount() const override {
        double bytes = 0;
        for (const Message& m : sent_) {
            if (m.last > now_) {
                bytes += static_cast<double>(m.size) - (now_ > m.first ? out(m.first, now_) : 0);
            }
        }
        return static_cast<std::uint64_t>(std::ceil(std::max(0.0, bytes)));
    }
    void on_open(std::function<void()>) override {}
    void on_message(std::function<void(ChannelMessage)>) override {}

    // For each frame sent, how long its first byte waited behind earlier ones.
    const std::vector<Clock::duration>& waits() const { return waits_; }

  private:
    struct Message {
        std::size_t size;
        Clock::time_point first;
        Clock::time_point last;
    };
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    // The end of the rate that holds at rates_[i]; far off for the last.
    Clock::time_point rate_end(std::size_t i) const {
        return i + 1 < rates_.size() ? rates_[i + 1].first : Clock::time_point::max();
    }
    // Bytes that go out from `from` to `to`.
    double out(Clock::time_point from, Clock::time_point to) const {
        double bytes = 0;
        for (std::size_t i = 0; i < rates_.size(); ++i) {
            const auto a = std::max(from, rates_[i].first);
            const auto b = std::min(to, rate_end(i));
            bytes += a < b ? seconds(b - a) * rates_[i].second : 0;
        }
        return bytes;
    }
    // When `bytes` that begin to go out at `from` have all gone.
    Clock::time_point sent_after(Clock::time_point from, double bytes) const {
        for (std::size_t i = 0; i < rates_.size(); ++i) {
            if (rate_end(i) <= from) {
                continue;
            }
            const double here = rate_end(i) == Clock::time_point::max()
                                    ? bytes
                                    : seconds(rate_end(i) - from) * rates_[i].second;
            if (bytes <= here) {
                return from + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(bytes / rates_[i].second));
            }
            bytes -= here;
            from = rate_end(i);
        }
        return from;
    }

    const std::string label_ = "frames";
    std::vector<std::pair<Clock::time_point, double>> rates_;
    const Clock::duration round_trip_;
    Clock::time_point now_;
    Clock::time_point free_at_;
    std::vector<Message> sent_;
    std::vector<Clock::duration> waits_;
};

// Frames of 60000 bytes from a capture at 30 a second for five seconds, ticks every 100 ms, over
// links of several rates: on the slow ones the sender drops frames rather than let one wait past
// the bound, and still keeps the link busy; on a fast one it sends every frame, as when the
// backlog was bounded in bytes only.
TEST(SenderOverALink, NoFrameWaitsPastTheBoundAndTheLinkStaysBusy) {
    struct Case {
        double bytes_per_second;
        Clock::duration round_trip;
    };
    const Case cases[] = {
        {100e3, 120ms},  // 0.8 Mbit/s: a frame takes 600 ms
        {250e3, 80ms},   // 2 Mbit/s: 240 ms
        {1.2e6, 40ms},   // 9.6 Mbit/s: 50 ms, 20 frames a second at most
        {20e6, 1ms},     // 160 Mbit/s: every frame
    };
    const auto start = Clock::time_point{} + 1h;
    const auto frame = image(60000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes_per_second);
        PacedChannel link(c.bytes_per_second, c.round_trip, start);
        FrameStream stream;
        FrameSender sender(link, stream, start, 1h);
        int offered = 0;
        int sent = 0;
        for (auto t = 0ms; t < 5s; t += 1ms) {
            link.at(start + t);
            if (t % 100ms == 0ms) {
                sender.tick(start + t);
            }
            if (t % 33ms == 0ms) {
                ++offered;
                sent += sender.send_frame(frame, start + t) == FrameSender::Outcome::sent ? 1 : 0;
            }
        }
        EXPECT_EQ(stream.stats.dropped.load(), static_cast<std::uint64_t>(offered - sent));
        for (std::size_t i = 0; i < link.waits().size(); ++i) {
            EXPECT_LE(link.waits()[i], kMaxQueueWait) << "frame " << i;
        }
        // Frames of what the link carries in five seconds.
        const double most = std::min<double>(offered, 5 * c.bytes_per_second / 60000);
        EXPECT_GE(sent, static_cast<int>(0.85 * most)) << "of " << offered;
        if (c.bytes_per_second >= 20e6) {
            EXPECT_EQ(sent, offered);
            EXPECT_FALSE(stream.congested.load());
        }
    }
}

// The capture rests as soon as the frame just sent leaves a wait over the bound, and resumes at
// the first tick at which it has fallen to the bound.
TEST(SenderOverALink, CaptureRestsWhileTheWaitIsOverTheBound) {
    const auto start = Clock::time_point{} + 1h;
    PacedChannel link(200e3, 40ms, start);  // 40000 bytes: 200 ms
    FrameStream stream;
    FrameSender sender(link, stream, start, 1h);
    // The rate is measured once bytes waited a while.
    ASSERT_EQ(sender.send_frame(image(40000), start), FrameSender::Outcome::sent);
    link.at(start + 100ms);
    sender.tick(start + 100ms);
    ASSERT_TRUE(sender.queue_wait(start + 100ms));
    link.at(start + 200ms);
    sender.tick(start + 200ms);
    EXPECT_FALSE(stream.congested.load());

    ASSERT_EQ(sender.send_frame(image(40000), start + 200ms), FrameSender::Outcome::sent);
    EXPECT_TRUE(stream.congested.load());  // 200 ms to go: over 150
    // Once the first frame is acknowledged, only the wait holds the capture: it may go on at
    // 250 ms, when 150 ms are left.
    link.at(start + 241ms);
    const auto ends = sender.rest_ends(start + 241ms);
    ASSERT_TRUE(ends);
    EXPECT_NEAR(std::chrono::duration<double>(*ends - (start + 250ms)).count(), 0, 1e-3);
    link.at(start + 240ms);
    sender.tick(start + 240ms);  // 160 ms to go
    EXPECT_TRUE(stream.congested.load());
    link.at(start + 260ms);
    sender.rest(start + 260ms);  // 140 ms
    EXPECT_FALSE(stream.congested.load());
    EXPECT_EQ(sender.rest_ends(start + 260ms), std::nullopt);
}

// The capture and the sender task as a stream runs them over `link`: a capture every 33 ms of
// 60000-byte frames (none while the stream is congested), a tick every 100 ms, and the sender
// woken when the capture may go on. Gives the frames sent in each second.
std::vector<int> frames_each_second(PacedChannel& link, Clock::time_point start, int seconds) {
    FrameStream stream;
    FrameSender sender(link, stream, start, 1h);
    const auto frame = image(60000);
    std::vector<int> sent(static_cast<std::size_t>(seconds));
    auto wake = Clock::time_point::max();  // when the sender asked to look again
    for (auto t = 0ms; t < seconds * 1s; t += 1ms) {
        const auto now = start + t;
        link.at(now);
        bool event = false;
        if (t % 100ms == 0ms) {
            sender.tick(now);
            event = true;
        }
        if (t % 33ms == 0ms && !stream.congested.load()) {
            if (sender.send_frame(frame, now) == FrameSender::Outcome::sent) {
                ++sent[static_cast<std::size_t>(t / 1s)];
            }
            event = true;
        }
        if (event || now >= wake) {
            wake = sender.rest_ends(now).value_or(Clock::time_point::max());
            if (wake <= now) {
                sender.rest(now);
                wake = Clock::time_point::max();
            }
        }
    }
    return sent;
}

// A fast link slowed to 0.8 Mbit/s for a spell: once it is fast again the sender is back to at
// least 80 % of its rate before within 3 s, and stays there.
TEST(SenderOverALink, BackToFullRateSoonAfterASlowSpell) {
    const auto start = Clock::time_point{} + 1h;
    for (const auto spell : {3000ms, 500ms}) {
        SCOPED_TRACE(spell.count());
        const auto slow = start + 2s;
        const auto fast = slow + spell;
        PacedChannel link(100e6, 1ms, start, {{slow, 100e3}, {fast, 100e6}});
        const auto sent = frames_each_second(link, start, 20);
        const int before = sent[1];
        EXPECT_GE(before, 28);
        // The seconds that begin 2 s or more after the spell.
        for (auto s = static_cast<std::size_t>((fast - start + 2s + 999ms) / 1s); s < sent.size();
             ++s) {
            EXPECT_GE(sent[s], 0.8 * before) << "second " << s;
        }
    }
}

TEST(StreamReport, Arithmetic) {
    struct Case {
        StreamCounts counts;
        std::uint64_t period_ms;
        StreamReport expected;
    };
    StreamCounts example;
    example.frames_sent = 19;
    example.bytes_sent = 950000;
    example.captures = 20;
    example.capture_us = 300000;
    example.encodes = 19;
    example.encode_us = 285000;
    example.dropped = 1;
    StreamCounts still;
    still.unchanged = 20;
    still.captures = 20;
    still.capture_us = 20 * 1249;
    StreamCounts clock;  // a still screen but for a clock: every change sent at once
    clock.frames_sent = 2;
    clock.bytes_sent = 250000;
    clock.unchanged = 18;
    StreamCounts held_back = clock;  // the same, with pictures missed while the capture rested
    held_back.dropped = 4;
    StreamCounts moving;  // every capture a change, nothing dropped
    moving.frames_sent = 20;
    StreamCounts halves;
    halves.frames_sent = 1;   // 1 frame in 0.4 s: 2.5 fps; 25 -> 25 (no rounding needed)
    halves.bytes_sent = 125;  // 1000 bits in 0.4 s: 2.5 kbps -> 3 (half away from zero)
    const Case cases[] = {
        {example, 2050, {9.3, 3707, 15.0, 15.0, 1, false}},
        {still, 2000, {0.0, 0, 1.2, 0.0, 0, true}},
        {StreamCounts{}, 2000, {0.0, 0, 0.0, 0.0, 0, false}},
        {clock, 2000, {1.0, 1000, 0.0, 0.0, 0, true}},
        {held_back, 2000, {1.0, 1000, 0.0, 0.0, 4, false}},
        {moving, 2000, {10.0, 0, 0.0, 0.0, 0, false}},
        {halves, 400, {2.5, 3, 0.0, 0.0, 0, false}},
        {halves, 0, {1000.0, 1000, 0.0, 0.0, 0, false}},  // a period counts at least 1 ms
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stream_report(c.counts, c.period_ms), c.expected) << c.period_ms;
    }
}

}  // namespace
}  // namespace vz

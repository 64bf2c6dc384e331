// The acknowledgement tracker read from hand-made SCTP packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "network/sctp_backlog.hpp"

namespace vz {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// One chunk: type, flags, length, value, padded to four bytes.
Bytes chunk(std::uint8_t type, std::uint8_t flags, const Bytes& value) {
    Bytes out{type, flags};
    put(out, 4 + value.size(), 2);
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

// A DATA chunk (a whole message unless flags say otherwise) with `size` user bytes.
Bytes data(std::uint32_t tsn, std::uint16_t stream, std::size_t size, std::uint32_t ppid = 53,
           std::uint8_t flags = 0x03) {
    Bytes v;
    put(v, tsn, 4);
    put(v, stream, 2);
    put(v, 0, 2);
    put(v, ppid, 4);
    v.resize(v.size() + size, 0xab);
    return chunk(0, flags, v);
}

// An I-DATA chunk: TSN, stream, reserved, message id, then the PPID on a first fragment and
// the fragment number on the others.
Bytes idata(std::uint32_t tsn, std::uint16_t stream, std::size_t size, std::uint8_t flags) {
    Bytes v;
    put(v, tsn, 4);
    put(v, stream, 2);
    put(v, 0, 2);
    put(v, 7, 4);
    put(v, (flags & 0x02) != 0 ? 53 : 50, 4);  // a later fragment's number may look like 50
    v.resize(v.size() + size, 0xcd);
    return chunk(64, flags, v);
}

Bytes cumulative(std::uint8_t type, std::uint32_t tsn) {
    Bytes v;
    put(v, tsn, 4);
    if (type == 3) {
        put(v, 131072, 4);  // a_rwnd
        put(v, 0, 4);       // no gap blocks, no duplicates
    }
    return chunk(type, 0, v);
}

Bytes packet(std::initializer_list<Bytes> chunks) {
    Bytes out(12, 0);  // ports, tag, checksum: not read
    for (const Bytes& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

struct Step {
    bool outgoing;
    Bytes packet;
    std::uint64_t done1;       // stream 1 after the step
    std::uint64_t in_flight1;  // stream 1 after the step
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

constexpr std::uint32_t kTop = 0xffffffffu;

TEST(SctpAckTracker, CountsEachUserByteOnceUntilAcknowledgedOrGivenUp) {
    const std::vector<Case> cases = {
        {"sent, then acknowledged cumulatively",
         {{true, packet({data(10, 1, 1200), data(11, 1, 800)}), 0, 2000},
          {false, packet({cumulative(3, 10)}), 1200, 800},
          {false, packet({cumulative(3, 11)}), 2000, 0}}},
        {"a retransmission is not counted again",
         {{true, packet({data(5, 1, 1000)}), 0, 1000},
          {true, packet({data(5, 1, 1000)}), 0, 1000},
          {false, packet({cumulative(3, 5)}), 1000, 0}}},
        {"other streams and the channel's own messages are kept apart",
         {{true, packet({data(1, 2, 500), data(2, 1, 12, 50), data(3, 1, 300)}), 0, 300},
          {false, packet({cumulative(3, 3)}), 300, 0}}},
        {"given up by our FORWARD-TSN, also in its I- form",
         {{true, packet({data(20, 1, 100), data(21, 1, 200), data(22, 1, 400)}), 0, 700},
          {true, packet({cumulative(192, 20)}), 100, 600},
          {true, packet({cumulative(194, 22)}), 700, 0}}},
        {"the peer's own DATA and an acknowledgement we send change nothing",
         {{true, packet({data(30, 1, 100)}), 0, 100},
          {false, packet({data(900, 1, 5000)}), 0, 100},
          {true, packet({cumulative(3, 30)}), 0, 100}}},
        {"TSNs wrap",
         {{true, packet({data(kTop - 1, 1, 10), data(kTop, 1, 20), data(0, 1, 40)}), 0, 70},
          {false, packet({cumulative(3, kTop)}), 30, 40},
          {false, packet({cumulative(3, 0)}), 70, 0}}},
        {"I-DATA fragments, the PPID read on the first only",
         {{true, packet({idata(40, 1, 1000, 0x02), idata(41, 1, 500, 0x01)}), 0, 1500},
          {false, packet({cumulative(3, 41)}), 1500, 0}}},
        {"a chunk whose length runs past the packet ends the reading",
         {{true,
           [] {
               Bytes p = packet({data(50, 1, 100)});
               Bytes bad = data(51, 1, 100);
               bad[3] = 200;
               p.insert(p.end(), bad.begin(), bad.end());
               return p;
           }(),
           0, 100}}},
    };
    for (const Case& c : cases) {
        SctpAckTracker tracker;
        int index = 0;
        for (const Step& step : c.steps) {
            if (step.outgoing) {
                tracker.outgoing(step.packet);
            } else {
                tracker.incoming(step.packet);
            }
            const auto counts = tracker.counts(1);
            EXPECT_EQ(counts.done, step.done1) << c.name << ", step " << index;
            EXPECT_EQ(counts.sent - counts.done, step.in_flight1) << c.name << ", step " << index;
            ++index;
        }
    }
}

// A channel that begins on a stream restarts its counts: what an earlier channel sent there, even
// when the peer acknowledges it later, is not the new one's. For the association, every chunk
// still waiting is in flight, the channels' own messages included.
TEST(SctpAckTracker, ARestartedStreamCountsOnlyWhatIsSentSince) {
    SctpAckTracker tracker;
    tracker.outgoing(packet({data(1, 1, 1000), data(2, 1, 300)}));
    tracker.incoming(packet({cumulative(3, 1)}));
    tracker.restart(1);
    auto counts = tracker.counts(1);
    EXPECT_EQ(counts.sent, 0u);
    EXPECT_EQ(counts.done, 0u);
    EXPECT_EQ(counts.chunks_in_flight, 1u);

    tracker.outgoing(packet({data(3, 1, 200), data(4, 2, 12, 50)}));
    counts = tracker.counts(1);
    EXPECT_EQ(counts.sent, 200u);
    EXPECT_EQ(counts.done, 0u);
    EXPECT_EQ(counts.chunks_sent, 4u);
    EXPECT_EQ(counts.chunks_in_flight, 3u);

    tracker.incoming(packet({cumulative(3, 4)}));
    counts = tracker.counts(1);
    EXPECT_EQ(counts.done, 200u);
    EXPECT_EQ(counts.chunks_in_flight, 0u);
    EXPECT_EQ(tracker.counts(2).done, 0u);
}

// A channel's backlog read from the tracker, with packets made by hand and a clock of the test's.
class ChannelBacklogTest : public testing::Test {
  protected:
    // `bytes` of user data of `stream` go out on the wire the first time, in chunks of at most
    // 16000 bytes; gives the TSN of the last chunk.
    std::uint32_t send(std::uint16_t stream, std::size_t bytes) {
        while (bytes > 0) {
            const std::size_t size = std::min<std::size_t>(bytes, 16000);
            tracker_.outgoing(packet({data(++tsn_, stream, size)}));
            bytes -= size;
        }
        return tsn_;
    }
    void resend(std::uint32_t tsn, std::uint16_t stream, std::size_t bytes) {
        tracker_.outgoing(packet({data(tsn, stream, bytes)}));
    }
    void ack(std::uint32_t tsn) { tracker_.incoming(packet({cumulative(3, tsn)})); }
    void wait(std::chrono::milliseconds time) { now_ += time; }
    // The channel hands over a message, as a channel does: its first one begins its stream.
    void hand(ChannelBacklog& channel, std::uint64_t bytes, std::uint16_t stream = 1) {
        channel.begin(tracker_, stream);
        channel.handing(bytes);
    }
    std::uint64_t backlog(ChannelBacklog& channel, std::uint16_t stream = 1) {
        return channel.amount(tracker_, stream, 0, now_);
    }

    SctpAckTracker tracker_;
    std::uint32_t tsn_ = 1000;
    ChannelBacklog::Clock::time_point now_ =
        ChannelBacklog::Clock::time_point() + std::chrono::hours(1);
};

using std::chrono_literals::operator""ms;

// The association holds the channel's bytes unsent while another stream's chunk waits for its
// acknowledgement (the peer's window is closed, or that chunk is being sent again and again):
// nothing of the channel is in flight, yet nothing was dropped.
TEST_F(ChannelBacklogTest, BytesHeldBehindAnotherStreamsChunkStayCountedAndAreCountedOnce) {
    ChannelBacklog frames;
    const std::uint32_t control = send(2, 300);
    hand(frames, 400000);
    EXPECT_EQ(backlog(frames), 400000u);
    for (int i = 0; i < 3; ++i) {
        wait(250ms);
        resend(control, 2, 300);
        EXPECT_EQ(backlog(frames), 400000u);
    }
    ack(control);
    const std::uint32_t last = send(1, 400000);
    EXPECT_EQ(backlog(frames), 400000u);
    ack(last);
    EXPECT_EQ(backlog(frames), 0u);
    hand(frames, 300000);
    send(1, 300000);
    EXPECT_EQ(backlog(frames), 300000u);
}

// With nothing in flight at all, bytes that do not go out for a while count as dropped by the
// association (a partly reliable message whose lifetime ran out unsent). When they go out after
// all, they were only held: they count again until acknowledged, and only once.
TEST_F(ChannelBacklogTest, BytesWrittenOffThatGoOutAfterAllCountAgainOnce) {
    for (bool dropped : {true, false}) {
        SCOPED_TRACE(dropped ? "dropped" : "held");
        const std::uint16_t stream = dropped ? 1 : 3;
        ChannelBacklog frames;
        hand(frames, 100000, stream);
        EXPECT_EQ(backlog(frames, stream), 100000u);
        wait(250ms);
        EXPECT_EQ(backlog(frames, stream), 0u);
        hand(frames, 60000, stream);  // behind them
        EXPECT_EQ(backlog(frames, stream), 60000u);
        if (dropped) {
            const std::uint32_t last = send(stream, 60000);
            EXPECT_EQ(backlog(frames, stream), 60000u);
            ack(last);
            EXPECT_EQ(backlog(frames, stream), 0u);
        } else {
            // The older bytes go out first: at least what is in flight counts.
            send(stream, 100000);
            EXPECT_GE(backlog(frames, stream), 100000u);
            const std::uint32_t last = send(stream, 60000);
            EXPECT_EQ(backlog(frames, stream), 160000u);
            ack(last);
            EXPECT_EQ(backlog(frames, stream), 0u);
        }
        hand(frames, 50000, stream);
        send(stream, 50000);
        EXPECT_EQ(backlog(frames, stream), 50000u);
        ack(tsn_);
        EXPECT_EQ(backlog(frames, stream), 0u);
    }
}

// A channel opened on the stream of a closed one counts only its own bytes.
TEST_F(ChannelBacklogTest, AChannelOnAReusedStreamCountsOnlyItsOwnBytes) {
    {
        ChannelBacklog first;
        hand(first, 1000);
        ack(send(1, 1000));
        EXPECT_EQ(backlog(first), 0u);
    }
    ChannelBacklog second;
    hand(second, 400);
    const std::uint32_t last = send(1, 400);
    EXPECT_EQ(backlog(second), 400u);
    ack(last);
    EXPECT_EQ(backlog(second), 0u);
}

}  // namespace
}  // namespace vz

// The acknowledgement tracker read from hand-made SCTP packets.
#include <gtest/gtest.h>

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
            EXPECT_EQ(tracker.done(1), step.done1) << c.name << ", step " << index;
            EXPECT_EQ(tracker.in_flight(1), step.in_flight1) << c.name << ", step " << index;
            ++index;
        }
    }
}

}  // namespace
}  // namespace vz

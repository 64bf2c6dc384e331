#include "network/sctp_backlog.hpp"

#include <algorithm>

namespace vz {

namespace {

constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kIData = 64;
constexpr std::uint8_t kForwardTsn = 192;
constexpr std::uint8_t kIForwardTsn = 194;
constexpr std::uint8_t kBeginning = 0x02;          // DATA flag: first fragment of a message
constexpr std::uint32_t kChannelControlPpid = 50;  // the channel's own open/ack messages
constexpr std::size_t kCommonHeader = 12;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// TSNs wrap: a is after b when a - b, read as signed 32-bit, is positive.
bool after(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

// Calls f(type, flags, chunk) for each whole chunk of a packet, the chunk with its header.
template <class F>
void for_each_chunk(std::span<const std::uint8_t> packet, F&& f) {
    std::size_t at = kCommonHeader;
    while (at + 4 <= packet.size()) {
        const std::size_t length = be16(packet.data() + at + 2);
        if (length < 4 || at + length > packet.size()) {
            return;
        }
        f(packet[at], packet[at + 1], packet.subspan(at, length));
        at += (length + 3) & ~std::size_t{3};
    }
}

}  // namespace

void SctpAckTracker::outgoing(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t flags, auto chunk) {
        const std::size_t header = type == kData ? 16 : type == kIData ? 20 : 0;
        if (header != 0 && chunk.size() >= header) {
            const std::uint32_t tsn = be32(chunk.data() + 4);
            if (any_sent_ && !after(tsn, highest_tsn_)) {
                return;  // a retransmission: counted when first sent
            }
            any_sent_ = true;
            highest_tsn_ = tsn;
            ++chunks_sent_;
            const std::uint32_t ppid = be32(chunk.data() + header - 4);
            if ((flags & kBeginning) != 0 && ppid == kChannelControlPpid) {
                return;
            }
            const auto stream = be16(chunk.data() + 8);
            const auto bytes = static_cast<std::uint32_t>(chunk.size() - header);
            waiting_.push_back({tsn, stream, bytes});
            in_flight_[stream] += bytes;
        } else if ((type == kForwardTsn || type == kIForwardTsn) && chunk.size() >= 8) {
            settle_up_to(be32(chunk.data() + 4));  // given up: no longer waiting
        }
    });
}

void SctpAckTracker::incoming(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    for_each_chunk(packet, [&](std::uint8_t type, std::uint8_t, auto chunk) {
        if (type == kSack && chunk.size() >= 8) {
            settle_up_to(be32(chunk.data() + 4));
        }
    });
}

void SctpAckTracker::settle_up_to(std::uint32_t tsn) {
    while (!waiting_.empty() && !after(waiting_.front().tsn, tsn)) {
        const Sent& sent = waiting_.front();
        done_[sent.stream] += sent.bytes;
        in_flight_[sent.stream] -= sent.bytes;
        waiting_.pop_front();
    }
}

std::uint64_t SctpAckTracker::done(std::uint16_t stream) const {
    std::lock_guard lock(mutex_);
    auto it = done_.find(stream);
    return it == done_.end() ? 0 : it->second;
}

std::uint64_t SctpAckTracker::in_flight(std::uint16_t stream) const {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(stream);
    return it == in_flight_.end() ? 0 : it->second;
}

std::uint64_t SctpAckTracker::chunks_sent() const {
    std::lock_guard lock(mutex_);
    return chunks_sent_;
}

std::uint64_t ChannelBacklog::amount(const SctpAckTracker& acks, std::uint16_t stream,
                                     std::uint64_t queued, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::uint64_t handed = handed_.load();
    const std::uint64_t done = acks.done(stream) + written_off_;
    std::uint64_t backlog = handed > done ? handed - done : 0;
    // The association drops a partly reliable message whose lifetime ran out before it was
    // ever sent, and nothing on the wire tells its size. Bytes that still show as waiting
    // while nothing is queued or in flight and no chunk left for a while are such bytes:
    // an association with nothing in flight sends what it holds at once.
    const std::uint64_t chunks = acks.chunks_sent();
    const bool quiet = backlog != 0 && queued == 0 && acks.in_flight(stream) == 0 &&
                       chunks == idle_chunks_ && backlog == idle_backlog_;
    if (quiet && now - idle_since_ >= kSettleTime) {
        written_off_ += backlog;
        backlog = 0;
    }
    if (!quiet) {
        idle_since_ = now;
        idle_chunks_ = chunks;
        idle_backlog_ = backlog;
    }
    return std::max<std::uint64_t>(backlog, queued);
}

}  // namespace vz

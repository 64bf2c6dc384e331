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
            const auto stream = be16(chunk.data() + 8);
            const std::uint32_t ppid = be32(chunk.data() + header - 4);
            const bool user = (flags & kBeginning) == 0 || ppid != kChannelControlPpid;
            const auto bytes = user ? static_cast<std::uint32_t>(chunk.size() - header) : 0;
            waiting_.push_back({tsn, stream, bytes});
            streams_[stream].sent += bytes;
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

void SctpAckTracker::restart(std::uint16_t stream) {
    std::lock_guard lock(mutex_);
    for (Sent& sent : waiting_) {
        if (sent.stream == stream) {
            sent.bytes = 0;  // still on the wire, but no longer anyone's backlog
        }
    }
    streams_.erase(stream);
}

void SctpAckTracker::settle_up_to(std::uint32_t tsn) {
    while (!waiting_.empty() && !after(waiting_.front().tsn, tsn)) {
        const Sent& sent = waiting_.front();
        streams_[sent.stream].done += sent.bytes;
        waiting_.pop_front();
    }
}

SctpAckTracker::Counts SctpAckTracker::counts(std::uint16_t stream) const {
    std::lock_guard lock(mutex_);
    Counts counts;
    if (auto it = streams_.find(stream); it != streams_.end()) {
        counts.sent = it->second.sent;
        counts.done = it->second.done;
    }
    counts.chunks_sent = chunks_sent_;
    counts.chunks_in_flight = waiting_.size();
    return counts;
}

void ChannelBacklog::begin(SctpAckTracker& acks, std::uint16_t stream) {
    std::call_once(restart_, [&] {
        acks.restart(stream);
        begun_.store(true);
    });
}

std::uint64_t ChannelBacklog::amount(const SctpAckTracker& acks, std::uint16_t stream,
                                     std::uint64_t queued, Clock::time_point now) {
    return settle(acks, stream, queued, now).backlog;
}

std::uint64_t ChannelBacklog::unsent(const SctpAckTracker& acks, std::uint16_t stream,
                                     std::uint64_t queued, Clock::time_point now) {
    return settle(acks, stream, queued, now).unsent;
}

ChannelBacklog::Amounts ChannelBacklog::settle(const SctpAckTracker& acks, std::uint16_t stream,
                                               std::uint64_t queued, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The tracker first: a message counts as handed over before any byte of it is on the wire.
    const SctpAckTracker::Counts seen = acks.counts(stream);
    const std::uint64_t handed = handed_.load();
    // Bytes written off that go out after all were held, not dropped (the peer's window was
    // closed, or the association waited for another chunk): they count again until the peer
    // has them, and their acknowledgement settles them once. Of what went out since the
    // write-off, no more than what was handed over since can be newer bytes: the rest is
    // written-off bytes. (The association sends a stream's bytes in the order handed over, so
    // the rest shows once the newer bytes went out too.)
    if (written_off_ != 0 && seen.sent > sent_at_write_off_) {
        const std::uint64_t sent_since = seen.sent - sent_at_write_off_;
        const std::uint64_t handed_since =
            handed > handed_at_write_off_ ? handed - handed_at_write_off_ : 0;
        if (sent_since > handed_since) {
            const std::uint64_t back = std::min(sent_since - handed_since, written_off_);
            written_off_ -= back;
            sent_at_write_off_ += back;
        }
    }
    const std::uint64_t done = seen.done + written_off_;
    std::uint64_t backlog = handed > done ? handed - done : 0;
    // The association drops a partly reliable message whose lifetime ran out before it was ever
    // sent, and nothing on the wire tells its size. Bytes that still show as waiting while
    // nothing is queued, no chunk of any stream is in flight and none left for a while are such
    // bytes: an association with nothing in flight sends what it holds at once, a closed window
    // or a lost chunk keep at least one chunk in flight.
    const bool quiet = backlog != 0 && queued == 0 && seen.chunks_in_flight == 0 &&
                       seen.chunks_sent == idle_chunks_ && backlog == idle_backlog_;
    if (quiet && now - idle_since_ >= kSettleTime) {
        written_off_ += backlog;
        handed_at_write_off_ = handed;
        sent_at_write_off_ = seen.sent;
        backlog = 0;
    }
    if (!quiet) {
        idle_since_ = now;
        idle_chunks_ = seen.chunks_sent;
        idle_backlog_ = backlog;
    }
    // Written-off bytes never went out: they are neither sent nor waiting.
    const std::uint64_t gone = seen.sent + written_off_;
    const std::uint64_t unsent = handed > gone ? handed - gone : 0;
    return {std::max<std::uint64_t>(backlog, queued),
            std::min(std::max<std::uint64_t>(unsent, queued), std::max(backlog, queued))};
}

}  // namespace vz

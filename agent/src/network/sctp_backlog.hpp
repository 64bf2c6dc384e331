// What the peer has acknowledged of each data channel, read from the SCTP packets themselves.
//
// webrtcbin's buffered amount only counts what waits in front of its SCTP encoder; behind it the
// encoder and the association keep up to several hundred kilobytes that the peer has not taken
// yet. The peer connection shows this tracker every SCTP packet it sends (after the encoder,
// before DTLS) and every one it receives (after DTLS): it notes each DATA chunk sent the first
// time, and counts its user data as done once the peer's cumulative acknowledgement covers its
// TSN or the association gave it up (FORWARD-TSN). A channel's real backlog is then what it
// handed over minus what is done (ChannelBacklog).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>

namespace vz {

class SctpAckTracker {
  public:
    // One SCTP packet that this side sends, or that the peer sent.
    void outgoing(std::span<const std::uint8_t> packet);
    void incoming(std::span<const std::uint8_t> packet);

    // Set once the tracker is shown the connection's packets; until then it knows nothing.
    void watch() { watching_.store(true); }
    bool watching() const { return watching_.load(); }

    // Starts the counts of `stream` anew, for a channel that begins to send on it: what an
    // earlier channel on the same stream sent, and the acknowledgements of it still to come, are
    // not the new one's.
    void restart(std::uint16_t stream);

    struct Counts {
        std::uint64_t sent = 0;  // user bytes of the stream sent the first time, since its restart
        std::uint64_t done = 0;  // of those, acknowledged by the peer or given up
        std::uint64_t chunks_sent = 0;       // DATA chunks sent the first time, on any stream
        std::uint64_t chunks_in_flight = 0;  // DATA chunks still waiting for the peer, any stream
    };
    // What the tracker knows of `stream` and of the association, in one look.
    Counts counts(std::uint16_t stream) const;

  private:
    struct Sent {
        std::uint32_t tsn;
        std::uint16_t stream;
        std::uint32_t bytes;  // user bytes; 0 for the channel's own messages and after a restart
    };
    struct Stream {
        std::uint64_t sent = 0;
        std::uint64_t done = 0;
    };
    void settle_up_to(std::uint32_t tsn);  // with mutex_ held

    std::atomic<bool> watching_{false};
    mutable std::mutex mutex_;
    std::deque<Sent> waiting_;  // in TSN order
    bool any_sent_ = false;
    std::uint32_t highest_tsn_ = 0;
    std::uint64_t chunks_sent_ = 0;
    std::unordered_map<std::uint16_t, Stream> streams_;
};

// The backlog of one data channel: the bytes of the messages it handed over for sending that the
// peer has not taken yet, as far as the tracker tells.
class ChannelBacklog {
  public:
    using Clock = std::chrono::steady_clock;
    // How long unsent bytes may show no progress before they count as dropped by the association.
    static constexpr auto kSettleTime = std::chrono::milliseconds(200);

    // Before the channel's first message goes out on `stream`: restarts the stream's counts in
    // the tracker, once; later calls do nothing.
    void begin(SctpAckTracker& acks, std::uint16_t stream);
    bool begun() const { return begun_.load(); }

    // Before the channel hands over a message of that many bytes: it counts from then on, so
    // that none of its bytes is on the wire before it counts.
    void handing(std::uint64_t bytes) { handed_.fetch_add(bytes); }
    // The message was refused after all.
    void refused(std::uint64_t bytes) { handed_.fetch_sub(bytes); }

    // The channel's backlog at `now`, its SCTP stream being `stream`; `queued` is what still waits
    // in front of the SCTP encoder.
    std::uint64_t amount(const SctpAckTracker& acks, std::uint16_t stream, std::uint64_t queued,
                         Clock::time_point now);
    // Of the backlog, the bytes that have not gone out once yet: what a new message waits behind
    // before its first byte is sent.
    std::uint64_t unsent(const SctpAckTracker& acks, std::uint16_t stream, std::uint64_t queued,
                         Clock::time_point now);

  private:
    struct Amounts {
        std::uint64_t backlog = 0;
        std::uint64_t unsent = 0;
    };
    Amounts settle(const SctpAckTracker& acks, std::uint16_t stream, std::uint64_t queued,
                   Clock::time_point now);

    std::once_flag restart_;
    std::atomic<bool> begun_{false};
    std::atomic<std::uint64_t> handed_{0};  // bytes of every message handed over
    std::mutex mutex_;                      // guards the members below
    // Bytes taken as dropped by the association, and where the channel stood at the last write-off:
    // what it had handed over and what of it had gone out.
    std::uint64_t written_off_ = 0;
    std::uint64_t handed_at_write_off_ = 0;
    std::uint64_t sent_at_write_off_ = 0;
    // Since when the backlog has shown no progress, and how it stood then.
    Clock::time_point idle_since_{};
    std::uint64_t idle_chunks_ = 0;
    std::uint64_t idle_backlog_ = 0;
};

}  // namespace vz

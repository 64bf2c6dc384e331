// What the peer has acknowledged of each data channel, read from the SCTP packets themselves.
//
// webrtcbin's buffered amount only counts what waits in front of its SCTP encoder; behind it the
// encoder and the association keep up to several hundred kilobytes that the peer has not taken
// yet. The peer connection shows this tracker every SCTP packet it sends (after the encoder,
// before DTLS) and every one it receives (after DTLS): it notes the user data of each DATA chunk
// sent the first time, and counts it as done once the peer's cumulative acknowledgement covers
// its TSN or the association gave it up (FORWARD-TSN). A channel's real backlog is then what it
// handed over minus what is done.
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

    // User bytes of `stream` that the peer acknowledged or that were given up, since the start.
    std::uint64_t done(std::uint16_t stream) const;
    // User bytes of `stream` sent on the wire and still waiting for the peer.
    std::uint64_t in_flight(std::uint16_t stream) const;
    // DATA chunks sent the first time, on any stream (a count that only grows).
    std::uint64_t chunks_sent() const;

  private:
    struct Sent {
        std::uint32_t tsn;
        std::uint16_t stream;
        std::uint32_t bytes;
    };
    void settle_up_to(std::uint32_t tsn);  // with mutex_ held

    std::atomic<bool> watching_{false};
    mutable std::mutex mutex_;
    std::deque<Sent> waiting_;  // in TSN order
    bool any_sent_ = false;
    std::uint32_t highest_tsn_ = 0;
    std::uint64_t chunks_sent_ = 0;
    std::unordered_map<std::uint16_t, std::uint64_t> done_;
    std::unordered_map<std::uint16_t, std::uint64_t> in_flight_;
};

// The backlog of one data channel: the bytes of the messages it handed over for sending that the
// peer has not taken yet, as far as the tracker tells.
class ChannelBacklog {
  public:
    using Clock = std::chrono::steady_clock;
    // How long unsent bytes may show no progress before they count as dropped by the association.
    static constexpr auto kSettleTime = std::chrono::milliseconds(200);

    // A message of that many bytes was accepted for sending.
    void handed(std::uint64_t bytes) { handed_.fetch_add(bytes); }

    // The channel's backlog at `now`, its SCTP stream being `stream`; `queued` is what still waits
    // in front of the SCTP encoder.
    std::uint64_t amount(const SctpAckTracker& acks, std::uint16_t stream, std::uint64_t queued,
                         Clock::time_point now);

  private:
    std::atomic<std::uint64_t> handed_{0};  // bytes of every message accepted for sending
    std::mutex mutex_;                      // guards the four below
    std::uint64_t written_off_ = 0;
    Clock::time_point idle_since_{};
    std::uint64_t idle_chunks_ = 0;
    std::uint64_t idle_backlog_ = 0;
};

}  // namespace vz

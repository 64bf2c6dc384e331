// An emulated network link, as the kernel's netem queue discipline shapes one: each packet is lost
// at random, or dropped when the queue already holds `limit` packets, or else leaves at
//   max(departure of the packet before it, arrival + delay) + its size at the link's rate,
// so that packets keep their order, the rate is shared by everything that crosses the link and a
// full queue makes packets wait beyond the fixed delay. The time is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>

namespace vz::link {

using Clock = std::chrono::steady_clock;

struct LinkSettings {
    std::chrono::nanoseconds delay{0};  // one crossing
    std::uint64_t rate_bits = 0;        // per second; 0: no rate limit
    double loss = 0;                    // 0..1, each packet on its own
    std::size_t limit = 1000;           // packets held at once (netem's default)
};

class LinkModel {
  public:
    explicit LinkModel(LinkSettings settings, std::uint32_t seed = 1)
        : settings_(settings), rng_(seed) {}

    // A packet of `bytes` (as the link carries them) arrives at `now`: when it leaves, or nothing
    // when it is lost or finds the queue full.
    std::optional<Clock::time_point> arrive(Clock::time_point now, std::size_t bytes) {
        if (settings_.loss > 0 && coin_(rng_) < settings_.loss) {
            ++lost_;
            return std::nullopt;
        }
        while (!held_.empty() && held_.front() <= now) {
            held_.pop_front();
        }
        if (held_.size() >= settings_.limit) {
            ++overflowed_;
            return std::nullopt;
        }
        Clock::time_point leave = now + settings_.delay;
        if (settings_.rate_bits != 0) {
            if (!held_.empty() && held_.back() > leave) {
                leave = held_.back();
            }
            leave += std::chrono::nanoseconds(bytes * 8 * 1000000000ull / settings_.rate_bits);
        }
        held_.push_back(leave);
        return leave;
    }

    // From now on the link sends at `rate_bits` a second (0: no limit); packets already held keep
    // their departures.
    void set_rate(std::uint64_t rate_bits) { settings_.rate_bits = rate_bits; }

    std::uint64_t lost() const { return lost_; }
    std::uint64_t overflowed() const { return overflowed_; }

  private:
    LinkSettings settings_;
    std::minstd_rand rng_;
    std::uniform_real_distribution<double> coin_{0.0, 1.0};
    std::deque<Clock::time_point> held_;  // departures of the packets still held, in order
    std::uint64_t lost_ = 0;
    std::uint64_t overflowed_ = 0;
};

}  // namespace vz::link

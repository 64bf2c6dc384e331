#include "session/frame_sender.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>

#include "session/messages.hpp"
#include "session/session_context.hpp"

namespace vz {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunkCountMax = 65535;
constexpr std::uint64_t kBacklogMin = 98304;   // 96 KiB
constexpr std::uint64_t kBacklogMax = 524288;  // 512 KiB
// How long the send rate remembers, and how much waiting it must have seen to be known.
constexpr std::chrono::duration<double> kRateMemory{1.0};
constexpr std::chrono::duration<double> kRateLeast{0.02};

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

double nearest_tenth(double v) {
    return std::round(v * 10) / 10;
}

// Wakes the sender task when its JPEG slot changes. The wake-up is posted to the task's strand;
// one given while the task is busy is kept for its next wait.
class SlotWake : public std::enable_shared_from_this<SlotWake> {
  public:
    explicit SlotWake(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

    // From any thread.
    void notify() {
        asio::post(strand_, [self = shared_from_this()] {
            self->pending_ = true;
            self->timer_.cancel();
        });
    }

    // On the strand: returns once notified or at the deadline, whichever comes first.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        if (!pending_) {
            timer_.expires_at(deadline);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        pending_ = false;
    }

  private:
    const asio::any_io_executor strand_;
    asio::steady_timer timer_;
    bool pending_ = false;
};

// Runs a function when the scope ends, however it ends.
template <class F>
class AtExit {
  public:
    explicit AtExit(F f) : f_(std::move(f)) {}
    ~AtExit() { f_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

  private:
    F f_;
};

void send_stats(SessionContext& ctx, const StreamReport& report) {
    if (!ctx.stats_enabled.load(std::memory_order_relaxed)) {
        return;
    }
    if (auto control = ctx.current_control_channel()) {
        control->send_text(reply_text(stats_message(report)));  // a lost report is not retried
    }
}

}  // namespace

std::size_t chunk_count(std::size_t size) {
    const std::size_t count = size / kChunkDataMax + (size % kChunkDataMax != 0 ? 1 : 0);
    return count <= kChunkCountMax ? count : 0;
}

std::size_t chunk_size(std::size_t size, std::size_t index) {
    return kChunkHeaderSize + std::min(size - index * kChunkDataMax, kChunkDataMax);
}

std::size_t put_chunk(std::uint8_t* out, std::uint32_t frame_number,
                      std::span<const std::uint8_t> jpeg, std::size_t index) {
    const std::size_t begin = index * kChunkDataMax;
    const std::size_t data = chunk_size(jpeg.size(), index) - kChunkHeaderSize;
    put_be(out, frame_number, 4);
    put_be(out + 4, index, 2);
    put_be(out + 6, chunk_count(jpeg.size()), 2);
    std::memcpy(out + kChunkHeaderSize, jpeg.data() + begin, data);
    return kChunkHeaderSize + data;
}

std::vector<std::uint8_t> frame_chunk(std::uint32_t frame_number,
                                      std::span<const std::uint8_t> jpeg, std::size_t index) {
    std::vector<std::uint8_t> chunk(chunk_size(jpeg.size(), index));
    put_chunk(chunk.data(), frame_number, jpeg, index);
    return chunk;
}

std::uint64_t backlog_limit(double average_size) {
    const double wanted = 2.5 * average_size;
    std::uint64_t limit = 0;
    if (wanted >= 18446744073709551616.0) {
        limit = UINT64_MAX;
    } else if (wanted > 0) {
        limit = static_cast<std::uint64_t>(wanted);
    }
    return std::clamp(limit, kBacklogMin, kBacklogMax);
}

StreamReport stream_report(const StreamCounts& c, std::uint64_t period_ms) {
    const double s = static_cast<double>(std::max<std::uint64_t>(period_ms, 1)) / 1000;
    StreamReport r;
    r.fps = nearest_tenth(static_cast<double>(c.frames_sent) / s);
    const double kbps = std::round(static_cast<double>(c.bytes_sent) * 8 / 1000 / s);
    r.kbps = kbps > 0 ? static_cast<std::uint64_t>(kbps) : 0;
    if (c.captures != 0) {
        r.capture_ms = nearest_tenth(static_cast<double>(c.capture_us) /
                                     static_cast<double>(c.captures) / 1000);
    }
    if (c.encodes != 0) {
        r.encode_ms =
            nearest_tenth(static_cast<double>(c.encode_us) / static_cast<double>(c.encodes) / 1000);
    }
    r.dropped = c.dropped;
    r.idle = c.unchanged != 0 && c.dropped == 0;
    return r;
}

nlohmann::json stats_message(const StreamReport& r) {
    return nlohmann::json{{"capture_ms", r.capture_ms},
                          {"dropped", r.dropped},
                          {"encode_ms", r.encode_ms},
                          {"fps", r.fps},
                          {"idle", r.idle},
                          {"kbps", r.kbps},
                          {"t", "stats"}};
}

FrameSender::FrameSender(DataChannel& frames, FrameStream& stream, Clock::time_point start,
                         Clock::duration stats_period, std::uint32_t first_number)
    : frames_(frames),
      stream_(stream),
      period_start_(start),
      stats_period_(stats_period),
      frame_number_(first_number) {}

void SendRate::observe(Clock::time_point now, std::uint64_t sent, std::uint64_t waiting) {
    if (seen_ && now < at_) {
        return;
    }
    if (seen_ && now > at_ && sent >= sent_) {
        const double seconds = std::chrono::duration<double>(now - at_).count();
        const auto bytes = static_cast<double>(sent - sent_);
        const auto known = bytes_per_second();
        const double fade = std::exp(-seconds / kRateMemory.count());
        bytes_ *= fade;
        seconds_ *= fade;
        // Bytes waited all along: the channel sent what it could. The queue drained: it sent at
        // least that fast, which tells only when the rate known so far is lower (a fast link
        // empties the queue between two looks, and its rate would never be seen otherwise).
        const bool busy = waiting_ != 0 && waiting != 0;
        const bool drained_faster =
            waiting_ != 0 && waiting == 0 && (!known || bytes > *known * seconds);
        if (busy || drained_faster) {
            bytes_ += bytes;
            seconds_ += seconds;
        }
    }
    seen_ = true;
    at_ = now;
    sent_ = sent;
    waiting_ = waiting;
}

std::optional<double> SendRate::bytes_per_second() const {
    if (seconds_ < kRateLeast.count()) {
        return std::nullopt;
    }
    return bytes_ / seconds_;
}

std::optional<Clock::duration> FrameSender::queue_wait(Clock::time_point now) {
    const std::uint64_t unsent = frames_.unsent_amount();
    rate_.observe(now, handed_ > unsent ? handed_ - unsent : 0, unsent);
    if (unsent == 0) {
        return Clock::duration::zero();
    }
    const auto rate = rate_.bytes_per_second();
    if (!rate) {
        return std::nullopt;
    }
    const double seconds = static_cast<double>(unsent) / *rate;
    if (!(seconds < 3600)) {
        return Clock::duration::max();  // nothing went out while bytes waited
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

FrameSender::Outcome FrameSender::send_frame(std::span<const std::uint8_t> jpeg,
                                             Clock::time_point now) {
    const auto wait = queue_wait(now);
    if (frames_.buffered_amount() > limit() || (wait && *wait > kMaxQueueWait)) {
        // Dropped before any work: it takes no number and does not lower the average.
        stream_.stats.dropped.fetch_add(1);
        stream_.congested.store(true, std::memory_order_relaxed);
        return Outcome::dropped;
    }
    const auto size = static_cast<double>(jpeg.size());
    average_size_ = average_size_ == 0 ? size : 0.8 * average_size_ + 0.2 * size;
    // Every chunk of the frame in one buffer, which the channel keeps without copying it again.
    const std::size_t count = chunk_count(jpeg.size());
    auto chunks = std::make_shared<std::vector<std::uint8_t>>(count * kChunkHeaderSize +
                                                              (count != 0 ? jpeg.size() : 0));
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = put_chunk(chunks->data() + at, frame_number_, jpeg, i);
        if (!frames_.send_binary_shared(chunks, {chunks->data() + at, size})) {
            return Outcome::failed;
        }
        at += size;
        handed_ += size;
    }
    ++frame_number_;
    stream_.stats.frames_sent.fetch_add(1);
    stream_.stats.bytes_sent.fetch_add(jpeg.size());
    // The next frame waits behind this one: the capture rests from now on when that is too long,
    // rather than capturing and encoding frames that will be dropped until the next tick.
    if (const auto after = queue_wait(now); after && *after > kMaxQueueWait) {
        stream_.congested.store(true, std::memory_order_relaxed);
    }
    return Outcome::sent;
}

void FrameSender::rest(Clock::time_point now) {
    const auto wait = queue_wait(now);
    stream_.congested.store(
        frames_.buffered_amount() > limit() / 2 || (wait && *wait > kMaxQueueWait),
        std::memory_order_relaxed);
}

std::optional<Clock::time_point> FrameSender::rest_ends(Clock::time_point now) {
    if (!stream_.congested.load(std::memory_order_relaxed) ||
        frames_.buffered_amount() > limit() / 2) {
        return std::nullopt;
    }
    const auto wait = queue_wait(now);
    if (!wait || *wait == Clock::duration::max()) {
        return std::nullopt;
    }
    return *wait > kMaxQueueWait ? now + (*wait - kMaxQueueWait) : now;
}

std::optional<StreamReport> FrameSender::tick(Clock::time_point now) {
    rest(now);
    if (now - period_start_ < stats_period_) {
        return std::nullopt;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - period_start_);
    const StreamCounts counts = stream_.stats.take();
    period_start_ = now;
    return stream_report(counts, static_cast<std::uint64_t>(ms.count()));
}

asio::awaitable<void> frame_sender_task(std::shared_ptr<FrameStream> stream,
                                        std::shared_ptr<DataChannel> frames,
                                        std::shared_ptr<SessionContext> ctx) {
    auto strand = co_await asio::this_coro::executor;
    auto wake = std::make_shared<SlotWake>(strand);
    stream->jpeg.set_notifier([wake] { wake->notify(); });
    // However the task ends (or its executor goes away), the stream ends with it and the slot
    // stops calling into it.
    AtExit end_stream([&stream] {
        stream->jpeg.set_notifier(nullptr);
        stream->close();
    });

    try {
        FrameSender sender(*frames, *stream, Clock::now(), ctx->timers.stats_period);
        std::minstd_rand rng(std::random_device{}());
        std::bernoulli_distribution coin;
        auto next_tick = Clock::now();  // the first tick comes at once
        for (;;) {
            const auto now = Clock::now();
            const bool tick_due = now >= next_tick;
            const bool slot_ready = stream->jpeg.ready();
            // When both are due, either may go first, so neither can starve the other.
            if (tick_due && (!slot_ready || coin(rng))) {
                if (!frames->is_open()) {
                    break;  // the peer is gone: no send would ever fail to tell us
                }
                next_tick += ctx->timers.tick;
                if (next_tick <= now) {
                    next_tick = now + ctx->timers.tick;  // late: skip the missed ticks
                }
                if (auto report = sender.tick(now)) {
                    send_stats(*ctx, *report);
                }
            } else if (slot_ready) {
                auto jpeg = stream->jpeg.try_take();
                if (!jpeg) {
                    break;  // closed and empty: the JPEG thread has ended
                }
                if (sender.send_frame(*jpeg, Clock::now()) == FrameSender::Outcome::failed) {
                    break;
                }
            } else if (const auto rest_ends = sender.rest_ends(now);
                       rest_ends && *rest_ends <= now) {
                sender.rest(now);
            } else {
                // The capture resumes when the wait has fallen to the bound, not a tick later: at
                // a low rate it would lose a whole capture period.
                co_await wake->wait_until(rest_ends ? std::min(*rest_ends, next_tick) : next_tick);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[session] envoi des images arrêté : %s\n", e.what());
    }
}

void start_frame_stream(const std::shared_ptr<DataChannel>& frames,
                        const std::shared_ptr<SessionContext>& ctx) {
    auto stream = ctx->start_stream();
    if (!stream) {
        return;
    }
    asio::co_spawn(asio::make_strand(ctx->executor), frame_sender_task(stream, frames, ctx),
                   asio::detached);
}

}  // namespace vz

#include "pipeline/pipeline.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "pipeline/frame_hash.hpp"
#include "pipeline/jpeg_encoder.hpp"

namespace vz {

namespace {

using Clock = std::chrono::steady_clock;

void log_capture(const std::string& text) {
    std::fprintf(stderr, "[capture] %s\n", text.c_str());
}

class SteadyStreamClock final : public StreamClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(Clock::duration d, FrameSlot<Frame>& raw) override { raw.wait_closed_for(d); }
};

// The image last put into the raw slot, to recognise the next one as unchanged. (Not an
// optional: GCC 12 then warns that its fields may be read uninitialised.)
struct SentImage {
    bool known = false;
    std::uint64_t hash = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace

StreamCounts StreamStats::take() {
    return StreamCounts{
        captures.exchange(0),    unchanged.exchange(0), encodes.exchange(0),
        frames_sent.exchange(0), dropped.exchange(0),   bytes_sent.exchange(0),
        capture_us.exchange(0),  encode_us.exchange(0),
    };
}

std::uint64_t whole_us(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

StreamClock& steady_stream_clock() {
    static SteadyStreamClock clock;
    return clock;
}

CaptureEnd capture_loop(SharedSettings& settings, const CapturerOpener& open_capturer,
                        FrameSlot<Frame>& raw, const std::atomic<bool>& congested,
                        StreamStats& stats, StreamClock& clock) {
    std::size_t screen = settings.snapshot().screen;
    auto opened = open_capturer(screen);
    if (!opened) {
        log_capture("écran indisponible : " + opened.error().text());
        raw.close();
        return CaptureEnd::no_screen;
    }
    std::unique_ptr<Capturer> capturer = std::move(opened).value();
    auto last_sent = clock.now();
    SentImage previous;
    // Cycles not captured for the channel's backlog since the last capture.
    std::uint64_t rested = 0;

    while (!raw.closed()) {
        const auto t0 = clock.now();
        const StreamSettings now_settings = settings.snapshot();

        if (now_settings.screen != screen) {
            auto next = open_capturer(now_settings.screen);
            if (next) {
                capturer = std::move(next).value();
                screen = now_settings.screen;
                previous.known = false;  // the first image of the new screen always goes out
            } else {
                log_capture("changement d'écran impossible : " + next.error().text());
                // Back to the screen still captured, so the next cycle does not try again.
                settings.update([&](StreamSettings& s) { s.screen = screen; });
            }
        }

        if (!congested.load(std::memory_order_relaxed)) {
            auto frame = capturer->capture();
            if (!frame && capturer->display_lost()) {
                // Nothing will ever come again: the stream ends, and the session with it.
                log_capture(frame.error().text());
                raw.close();
                return CaptureEnd::display_lost;
            }
            if (!frame) {
                log_capture(frame.error().text());
                clock.sleep_for(kCaptureErrorPause, raw);
            } else {
                stats.captures.fetch_add(1);
                stats.capture_us.fetch_add(whole_us(clock.now() - t0));
                const std::uint64_t hash = frame_hash({frame->pixels.data(), frame->pixels.size()});
                const bool same = previous.known && previous.hash == hash &&
                                  previous.width == frame->width &&
                                  previous.height == frame->height;
                // The screen moved while the capture rested: the link held back a picture at
                // every cycle skipped. The first picture of a screen has nothing to compare with.
                if (previous.known && !same) {
                    stats.dropped.fetch_add(rested);
                }
                rested = 0;
                const bool unchanged = same && clock.now() - last_sent < kStillRefresh;
                if (unchanged) {
                    stats.unchanged.fetch_add(1);
                } else {
                    last_sent = clock.now();
                    previous = SentImage{true, hash, frame->width, frame->height};
                    raw.put(std::move(frame).value());
                }
            }
        } else {
            ++rested;
        }

        const auto period =
            std::chrono::milliseconds(1000 / std::max<std::uint32_t>(now_settings.fps, 1));
        const auto spent = clock.now() - t0;
        if (spent < period) {
            clock.sleep_for(period - spent, raw);
        }
    }
    raw.close();
    return CaptureEnd::closed;
}

void encoder_loop(FrameSlot<Frame>& raw, SharedSettings& settings, StreamStats& stats,
                  FrameSlot<Jpeg>& jpeg, StreamClock& clock) {
    JpegEncoder encoder;
    while (auto frame = raw.wait_next()) {
        const StreamSettings now_settings = settings.snapshot();
        const auto t0 = clock.now();
        auto encoded = encoder.encode(*frame, now_settings.max_width, now_settings.quality);
        if (!encoded) {
            log_capture(encoded.error().text());
            continue;
        }
        stats.encode_us.fetch_add(whole_us(clock.now() - t0));
        stats.encodes.fetch_add(1);
        jpeg.put(std::move(encoded).value());
    }
    jpeg.close();
}

}  // namespace vz

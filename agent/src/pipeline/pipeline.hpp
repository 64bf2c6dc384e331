// The two threads of a frame stream and what they share: the stream settings they read before
// every frame, the counters behind the "stats" report, and the clock they pace themselves by.
//
// The capture thread grabs the chosen screen at the set rate, leaves out images that did not
// change and puts the rest into the raw slot; the JPEG thread takes them, scales them down to the
// width limit and encodes them into the JPEG slot, which the frame sender empties.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "error.hpp"
#include "pipeline/frame_slot.hpp"
#include "platform/screen.hpp"

namespace vz {

// What a session's stream captures and how it encodes it.
struct StreamSettings {
    std::size_t screen = 0;  // index in the list of screens
    std::uint32_t fps = 10;  // captures per second; 0 paces like 1
    std::uint32_t max_width = 1600;
    std::uint8_t quality = 55;  // JPEG quality

    bool operator==(const StreamSettings&) const = default;
};

// A session's settings behind their own lock. The control messages change them, the stream's
// threads copy them before every frame.
class SharedSettings {
  public:
    explicit SharedSettings(StreamSettings initial = {}) : value_(initial) {}

    StreamSettings snapshot() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Runs f(StreamSettings&) under the lock: keep it to setting fields.
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mutex_);
        std::forward<F>(f)(value_);
    }

  private:
    mutable std::mutex mutex_;
    StreamSettings value_;
};

// The counters of one statistics period, as the frame sender takes them.
struct StreamCounts {
    std::uint64_t captures = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t encodes = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t capture_us = 0;
    std::uint64_t encode_us = 0;
};

// The stream's counters: only added to by the stages, and taken (swapped with 0) by the frame
// sender once per statistics period, each in one atomic exchange.
struct StreamStats {
    std::atomic<std::uint64_t> captures{0};     // successful captures
    std::atomic<std::uint64_t> unchanged{0};    // captures dropped as unchanged
    std::atomic<std::uint64_t> encodes{0};      // JPEG images produced
    std::atomic<std::uint64_t> frames_sent{0};  // frames whose chunks were all sent
    // Frames dropped for the channel's backlog, and pictures missed while the capture rested
    // for it (the cycles skipped, when the capture after them finds the screen changed).
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> bytes_sent{0};  // JPEG bytes of the frames sent
    std::atomic<std::uint64_t> capture_us{0};  // from each capture cycle's start to its frame
    std::atomic<std::uint64_t> encode_us{0};   // from taking a raw frame to its JPEG

    StreamCounts take();
};

// A duration in whole microseconds, truncated.
std::uint64_t whole_us(std::chrono::steady_clock::duration d);

// Time as the stream's threads see it. Tests give a fake whose sleeps only move its hands.
class StreamClock {
  public:
    virtual ~StreamClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Sleeps for `d`; may return early once `raw` is closed (the stream is ending).
    virtual void sleep_for(std::chrono::steady_clock::duration d, FrameSlot<Frame>& raw) = 0;
};

// The real clock; one for the whole process.
StreamClock& steady_stream_clock();

// One JPEG image.
using Jpeg = std::vector<std::uint8_t>;

// Opens a capturer for a screen index (the platform's open_capturer).
using CapturerOpener = std::function<Result<std::unique_ptr<Capturer>>(std::size_t)>;

// A still screen is sent again after this long, so the controller always has a recent image.
inline constexpr auto kStillRefresh = std::chrono::milliseconds(1500);
// The pause after a failed capture.
inline constexpr auto kCaptureErrorPause = std::chrono::seconds(1);

// Why a capture thread ended: its raw slot was closed, its first screen could not be opened, or
// its display went away (the X server ended or the connection to it broke).
enum class CaptureEnd { closed, no_screen, display_lost };

// The capture thread's body. Opens the settings' screen, then captures once per frame period
// until the raw slot is closed; follows screen changes of the settings (setting the screen back
// when the new one cannot be opened) and captures nothing while `congested` is set; the cycles it
// skips then count as dropped once the next capture shows that the screen changed meanwhile (the
// first picture of a screen shows nothing). A failed capture is tried again after a pause, unless
// the display is gone. Closes the raw slot when it ends, whatever ends it.
CaptureEnd capture_loop(SharedSettings& settings, const CapturerOpener& open_capturer,
                        FrameSlot<Frame>& raw, const std::atomic<bool>& congested,
                        StreamStats& stats, StreamClock& clock);

// The JPEG thread's body. Encodes every frame it takes from the raw slot at the settings' width
// limit and quality into the JPEG slot; a frame that fails is logged and dropped. Closes the JPEG
// slot once the raw slot is closed and empty.
void encoder_loop(FrameSlot<Frame>& raw, SharedSettings& settings, StreamStats& stats,
                  FrameSlot<Jpeg>& jpeg, StreamClock& clock);

}  // namespace vz

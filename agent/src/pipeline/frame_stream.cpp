#include "pipeline/frame_stream.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace vz {

namespace {

// A thread body that fails as a whole (out of memory) ends the stream instead of the process.
template <class F>
void run_stage(FrameStream& stream, std::atomic<int>& running, F&& body) {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[capture] %s\n", e.what());
        stream.close();
    }
    running.fetch_sub(1);
}

}  // namespace

FrameStream::~FrameStream() {
    stop();
}

bool FrameStream::start(SharedSettings& settings, CapturerOpener open_capturer,
                        StreamClock& clock) {
    if (capture_.joinable() || encoder_.joinable()) {
        return false;
    }
    // Counted before they run, so finished() never reads true while one is still starting.
    running_.store(2);
    try {
        capture_ = std::thread([this, &settings, open = std::move(open_capturer), &clock] {
            run_stage(*this, running_, [&] {
                if (capture_loop(settings, open, raw, congested, stats, clock) ==
                    CaptureEnd::display_lost) {
                    display_lost_.store(true);
                }
            });
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[capture] %s\n", e.what());
        running_.store(0);
        close();
        return false;
    }
    try {
        encoder_ = std::thread([this, &settings, &clock] {
            run_stage(*this, running_, [&] { encoder_loop(raw, settings, stats, jpeg, clock); });
        });
    } catch (const std::system_error& e) {
        // The capture thread ends on the closed slot.
        std::fprintf(stderr, "[capture] %s\n", e.what());
        running_.fetch_sub(1);
        close();
        return false;
    }
    return true;
}

void FrameStream::close() {
    raw.close();
    jpeg.close();
}

void FrameStream::stop() {
    close();
    if (capture_.joinable()) {
        capture_.join();
    }
    if (encoder_.joinable()) {
        encoder_.join();
    }
}

}  // namespace vz

// One frame stream's shared state and its two threads: the raw and JPEG slots, the counters and
// the congestion flag, the capture thread and the JPEG thread. Its owner (the session) stops it;
// the frame sender, which holds it too, only closes it.
#pragma once

#include <atomic>
#include <thread>

#include "pipeline/frame_slot.hpp"
#include "pipeline/pipeline.hpp"

namespace vz {

class FrameStream {
  public:
    FrameStream() = default;
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;
    // Stops the stream (see stop).
    ~FrameStream();

    FrameSlot<Frame> raw;
    FrameSlot<Jpeg> jpeg;
    StreamStats stats;
    // Raised by the frame sender while the channel is backed up; the capture thread then rests.
    std::atomic<bool> congested{false};

    // Starts the capture and JPEG threads, once. `settings` and `clock` are borrowed until
    // stop() has returned. False when a thread could not be started: the stream is then closed.
    bool start(SharedSettings& settings, CapturerOpener open_capturer, StreamClock& clock);

    // Closes both slots: the threads end on their own within a frame period. From any thread.
    void close();

    // Closes the stream and waits for both threads. Never from one of the stream's threads.
    void stop();

    // True once both threads have ended (or were never started).
    bool finished() const { return running_.load() == 0; }

    // True once the capture ended because its display went away.
    bool display_lost() const { return display_lost_.load(); }

  private:
    std::atomic<int> running_{0};
    std::atomic<bool> display_lost_{false};
    std::thread capture_;
    std::thread encoder_;
};

}  // namespace vz

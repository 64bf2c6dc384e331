// The last stage of a frame stream: cuts each JPEG image into chunks on the "frames" channel,
// drops whole frames while the channel is backed up (and makes the capture rest meanwhile), and
// turns the stream's counters into a "stats" report every period.
//
// Backed up: more bytes unacknowledged than the backlog limit, or more bytes not yet sent than
// the channel sends in kMaxQueueWait at the rate it was seen sending (SendRate). A frame never
// waits longer than that behind earlier ones, however slow the link: on a slow link the picture
// comes less often, never late. The report counts the frames so dropped and the pictures that the
// capture missed while it rested for the link, so that the controller sees a slow link.
//
// One chunk is one binary message: an 8-byte big-endian header (frame number: 4 bytes, chunk
// index: 2, chunk count: 2) and at most 16384 bytes of the image. Frame numbers start at 0 on a
// stream, grow by one for each frame handed to the channel and wrap after 4294967295.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "network/data_channel.hpp"
#include "pipeline/frame_stream.hpp"
#include "pipeline/pipeline.hpp"

namespace vz {

struct SessionContext;

inline constexpr std::size_t kChunkHeaderSize = 8;
inline constexpr std::size_t kChunkDataMax = 16384;

// The number of chunks of an image of `size` bytes; 0 when it cannot be chunked (empty, or more
// than 65535 chunks).
std::size_t chunk_count(std::size_t size);

// Writes chunk `index` of an image at `out` (room for kChunkHeaderSize + kChunkDataMax bytes):
// header, then its part of the bytes; gives its size. `index` < chunk_count.
std::size_t put_chunk(std::uint8_t* out, std::uint32_t frame_number,
                      std::span<const std::uint8_t> jpeg, std::size_t index);

// Chunk `index` of an image in a buffer of its own.
std::vector<std::uint8_t> frame_chunk(std::uint32_t frame_number,
                                      std::span<const std::uint8_t> jpeg, std::size_t index);

// The backlog above which frames are dropped: two and a half average frames, within
// 98304..524288 bytes.
std::uint64_t backlog_limit(double average_size);

// The longest a frame may wait behind earlier ones before its first byte goes out; the capture
// rests while the wait is longer, since a frame captured then would be dropped. Half the lifetime
// that the controller gives a frame's messages, so that a frame sent still has the other half to
// cross the link.
inline constexpr std::chrono::milliseconds kMaxQueueWait{150};

// The rate at which a channel sends what waits in it, from looks at what it has sent and what
// still waits. An interval with bytes waiting at both of its ends shows the rate itself: bytes sent
// over the time. One in which the queue drained shows that the channel sends at least that fast,
// and counts when the rate known so far is lower. Older observations fade with time, within about
// a second, whether or not new ones count.
class SendRate {
  public:
    // At `now` the channel has sent `sent` bytes in all, and `waiting` bytes wait.
    void observe(std::chrono::steady_clock::time_point now, std::uint64_t sent,
                 std::uint64_t waiting);
    // Bytes per second, or nothing while less than 20 ms of observations count.
    std::optional<double> bytes_per_second() const;

  private:
    bool seen_ = false;
    std::chrono::steady_clock::time_point at_{};
    std::uint64_t sent_ = 0;
    std::uint64_t waiting_ = 0;
    double bytes_ = 0;    // sent in the intervals that count, faded
    double seconds_ = 0;  // of those intervals, faded
};

// The "stats" report of one period.
struct StreamReport {
    double fps = 0;
    std::uint64_t kbps = 0;
    double capture_ms = 0;
    double encode_ms = 0;
    std::uint64_t dropped = 0;  // frames dropped, and pictures missed, for the channel's backlog
    // The screen set the pace, not the link: it was unchanged at some captures, and nothing was
    // dropped. Its frames are then as few as the screen's changes, however fast the link.
    bool idle = false;

    bool operator==(const StreamReport&) const = default;
};

// The report of a period of `period_ms` whole milliseconds (at least 1 is used).
StreamReport stream_report(const StreamCounts& counts, std::uint64_t period_ms);

// The "stats" message on "control".
nlohmann::json stats_message(const StreamReport& report);

// The sender's state and its two events, without the waiting: the frame sender task drives it,
// tests call it directly.
class FrameSender {
  public:
    FrameSender(DataChannel& frames, FrameStream& stream,
                std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::duration stats_period, std::uint32_t first_number = 0);

    enum class Outcome { sent, dropped, failed };

    // Sends one JPEG image at `now`, or drops it when the channel is backed up.
    // `failed`: a chunk could not be sent; the rest of the frame was not sent.
    Outcome send_frame(std::span<const std::uint8_t> jpeg,
                       std::chrono::steady_clock::time_point now);

    // One tick: raises or clears `congested` from the channel's backlog and, once the period
    // has run, takes the counters and gives their report (starting a new period).
    std::optional<StreamReport> tick(std::chrono::steady_clock::time_point now);

    // Raises or clears `congested` from the channel's backlog, as a tick does.
    void rest(std::chrono::steady_clock::time_point now);
    // While the capture rests for the wait alone: when the wait will have fallen to the bound,
    // so that `rest` then lets the capture go on; nothing otherwise.
    std::optional<std::chrono::steady_clock::time_point> rest_ends(
        std::chrono::steady_clock::time_point now);

    std::uint32_t next_number() const { return frame_number_; }
    std::uint64_t limit() const { return backlog_limit(average_size_); }

    // How long what waits in the channel at `now` takes to go out at the measured rate; zero
    // when nothing waits, nothing while the rate is unknown.
    std::optional<std::chrono::steady_clock::duration> queue_wait(
        std::chrono::steady_clock::time_point now);

  private:
    DataChannel& frames_;
    FrameStream& stream_;
    std::chrono::steady_clock::time_point period_start_;
    std::chrono::steady_clock::duration stats_period_;
    double average_size_ = 0;
    std::uint32_t frame_number_;
    std::uint64_t handed_ = 0;  // bytes of every chunk handed to the channel
    SendRate rate_;
};

// The frame sender task of one stream, on the session's executor: sends the stream's JPEG images
// on `frames` and its "stats" on the session's control channel. Ends when a chunk cannot be
// sent, when `frames` is no longer open (seen on a tick) or when the JPEG slot is closed and
// empty; it then closes both slots, which ends the stream's threads.
boost::asio::awaitable<void> frame_sender_task(std::shared_ptr<FrameStream> stream,
                                               std::shared_ptr<DataChannel> frames,
                                               std::shared_ptr<SessionContext> ctx);

// Starts a stream of the session's screen on `frames` and its sender, in place of the session's
// earlier stream (SessionContext::start_stream, which waits for that one to end: the "frames"
// open handler goes through SessionContext::stream_to). Nothing starts once the session is closed.
void start_frame_stream(const std::shared_ptr<DataChannel>& frames,
                        const std::shared_ptr<SessionContext>& ctx);

}  // namespace vz

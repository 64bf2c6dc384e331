// What the agent tells the controller on "control" without being asked, while that channel is
// open: where the cursor is ("cursor", looked at every 50 ms and sent when it moved) and the text
// copied on this PC ("clip", looked at every second and sent when it changed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "network/data_channel.hpp"

namespace vz {

struct SessionContext;

// One look at the cursor, without the waiting: the cursor task drives it, tests call it.
class CursorReporter {
  public:
    // The "cursor" message with the cursor's position as fractions 0..1 of the input's target
    // rectangle (outside it: its nearest edge), when the position crossed a step of 1/10000 of
    // the rectangle since the last report; the first readable position is always reported.
    // Nothing when there is no input backend or the position cannot be read. Takes the input
    // lock for the two reads only.
    std::optional<std::string> tick(SessionContext& ctx);

  private:
    std::optional<std::pair<std::int64_t, std::int64_t>> last_;
};

// One look at the host clipboard: the "clip" message for a text that differs from the session's
// last_clip_text and is 1 to kClipboardTextMax bytes long. Every new text, sent or not, becomes
// last_clip_text, so it is not looked at again until the clipboard changes. Nothing without
// control_keyboard, without a clipboard, or when it holds no text. A text whose message would be
// larger than kMaxChannelMessage is not sent either: it is logged instead.
std::optional<std::string> clipboard_tick(SessionContext& ctx);

// The two tasks, on the session's executor, one of each per session (the caller sees to that:
// SessionContext::take_report_task). Each waits its period (the session's timers), looks, sends
// what there is to send on the session's newest control channel, and waits again from the end of
// that send; a new control channel is reported to from its first look as if the task had just
// started. Each ends with the session, or at a failed send or a closed channel unless a newer
// control channel took that one's place. The clipboard is read, and its text sent, on the
// clipboard worker, one look at a time. A task holds the session only while it looks.
void start_cursor_reports(const std::shared_ptr<SessionContext>& ctx);
void start_clipboard_watch(const std::shared_ptr<SessionContext>& ctx);

}  // namespace vz

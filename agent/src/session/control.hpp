// What the agent does with each message of the "control" and "pointer" channels: reads it,
// checks the session's permissions, injects the input, acts on the commands and answers on
// "control". Also the mapping of the controller's positions, wheel deltas and keys to what the
// input backend takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "network/data_channel.hpp"
#include "platform/input.hpp"
#include "session/messages.hpp"

namespace vz {

struct SessionContext;

// Handles one received payload at once and gives the replies to send (none, or one). Input is
// injected here, with the session's input lock held for the whole event. Runs on the agent's
// executor, inside the channel's message handler.
Replies handle_channel_message(SessionContext& ctx, std::string_view payload);

// The "control" channel's message handler: notes that the controller is there, handles the
// message and sends the replies on that channel, in order; a refusal is also logged. A message over
// kMaxIncomingMessage is dropped with a log line. A "clip" that passes the checks is written on the
// clipboard worker, and a refusal of the write is sent from there later.
void on_control_message(SessionContext& ctx, const std::shared_ptr<DataChannel>& control,
                        const ChannelMessage& message);

// True for a pointer move: while the input is behind, a newer move takes the place of one still
// waiting (DataChannel::set_replaceable). Only short texts are read (a move is one).
bool is_move_message(const ChannelMessage& message);

// Lets go of every key and button the controller holds down. For a run of "control" messages
// dropped unread: a release may have been among them.
void release_held_input(SessionContext& ctx);

// Lets go of every key and button the controller holds when nothing came from it for the
// session's controller_silence (a frozen or killed browser, a page closed without a word): the
// host's user must not be typed over by a controller that is gone. True when something was let
// go (and a line logged). The session itself goes on: a controller that comes back presses again.
bool release_if_controller_silent(SessionContext& ctx);

// The "pointer" channel's message handler: notes that the controller is there; only "move" is
// acted on, and nothing is answered.
void on_pointer_message(SessionContext& ctx, const ChannelMessage& message);

// Aims the input at a screen of the list; an index outside the list changes nothing.
void apply_screen_to_input(SessionContext& ctx, std::size_t index);

// A fraction of an extent as a pixel offset: the fraction is clamped to 0..1 (not a finite
// number: 0), 0 gives the first pixel and 1 the last; halves round away from zero.
std::int32_t scale_unit(double fraction, std::uint32_t extent);

// The desktop pixel at fractions x, y of the rectangle; the sums saturate at the int32 limits.
Point to_screen_pixel(const Rect& rect, double x, double y);

// Wheel notches for a delta in the controller's pixels: 100 pixels a notch, halves away from
// zero, at most 4 either way; not a finite number: 0.
std::int32_t wheel_steps(double delta);

// The backend key for a "key" message: a named key by its `code`, else F1..F12 by `code`
// ("F" and a decimal number, leading zeros allowed), else the one character `key` holds when it
// is not a control character; nothing otherwise.
std::optional<KeyCode> map_key(std::string_view code, std::string_view key);

}  // namespace vz

// What the agent does with each message of the "control" and "pointer" channels: reads it,
// checks the session's permissions, acts on it and answers on "control".
#pragma once

#include <cstddef>
#include <string_view>

#include "session/data_channel.hpp"
#include "session/messages.hpp"

namespace vz {

struct SessionContext;

// Handles one received payload at once and gives the replies to send (none, or one).
Replies handle_channel_message(SessionContext& ctx, std::string_view payload);

// The "control" channel's message handler: handles the message and sends the replies on that
// channel, in order; a refusal is also logged. A message over kMaxIncomingMessage is dropped
// with a log line.
void on_control_message(SessionContext& ctx, DataChannel& control, const ChannelMessage& message);

// The "pointer" channel's message handler: only "move" is acted on, and nothing is answered.
void on_pointer_message(SessionContext& ctx, const ChannelMessage& message);

// Aims the input at a screen of the list; an index outside the list changes nothing.
void apply_screen_to_input(SessionContext& ctx, std::size_t index);

}  // namespace vz

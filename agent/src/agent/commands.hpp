// Commands to the agent, applied one at a time by the run loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/command.hpp"
#include "agent/context.hpp"
#include "network/signaling.hpp"

namespace vz {

enum class CommandResult { Continue, Reconnect, Quit };

// Applies one command. `queue` is the outgoing queue while online, null otherwise.
boost::asio::awaitable<CommandResult> handle_command(AgentCommand command, AgentContext& ctx,
                                                     const OutgoingSender* queue);

// Copies the allowed permissions into the status flags.
void sync_allow_flags(AgentContext& ctx);

}  // namespace vz

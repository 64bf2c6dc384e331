// Commands to the agent, applied one at a time by the run loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/context.hpp"
#include "agent_command.hpp"
#include "network/signaling.hpp"

namespace vz {

enum class CommandResult {
    Continue,   // the loop goes on as it was
    Reconnect,  // a new address or key is in force: open a new link
    Quit,       // the agent ends
    Register,   // ask the server for a new pairing code (announce false), beside the loop
};

// Applies one command. `queue` is the outgoing queue while online, null otherwise. Suspends only
// inside the session hooks; the new pairing code is left to the loop (Register).
boost::asio::awaitable<CommandResult> handle_command(AgentCommand command, AgentContext& ctx,
                                                     const OutgoingSender* queue);

// Copies the allowed permissions into the status flags.
void sync_allow_flags(AgentContext& ctx);

// A server address as typed (by the configure command or the stand-alone program's --server),
// normalised; nothing when it is refused or does not form an address one can connect to.
std::optional<std::string> accept_server_address(std::string_view typed);

}  // namespace vz

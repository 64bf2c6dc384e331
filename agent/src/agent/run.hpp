// The agent's run loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/context.hpp"
#include "error.hpp"

namespace vz {

// Runs the agent until Quit (or until its command channel closes). Called once per agent thread
// on the agent's runtime.
boost::asio::awaitable<Status> agent_run(AgentContext& ctx);

}  // namespace vz

// The agent's start and stop below the host API: for the stand-alone program, which holds its
// AgentHandle itself, and for tests, which replace the run loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "agent/context.hpp"
#include "agent/start.hpp"

namespace vz {

// The body of the run loop; tests replace it. It runs on the agent's strand.
using AgentRunner = std::function<boost::asio::awaitable<Status>(AgentContext&)>;

Status host_start_with(Host& host, const AgentOptions& options, AgentRunner runner);

// Starts an agent and gives its handle, without a Host (the stand-alone program).
Result<AgentHandle> start_agent(const AgentOptions& options, AgentRunner runner = {});

// Sends Quit to the handle's agent and waits at most `limit` for its thread; true when the thread
// ended within it. The lock stays held until the thread has ended.
bool stop_agent(AgentHandle handle, std::chrono::steady_clock::duration limit);

}  // namespace vz

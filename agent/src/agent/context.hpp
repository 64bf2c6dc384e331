// The agent's run-time context: built on the thread "agent" and lent to agent_run for its whole
// run. Only the run loop touches it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <string>

#include "agent/command.hpp"
#include "agent/permission.hpp"
#include "identity.hpp"
#include "ui/status.hpp"

namespace vz {

struct AgentContext {
    std::string server;  // normalised; empty when no address is known
    std::string api_key;
    std::filesystem::path config_path;
    Config config;
    SigningKey signing_key;
    PermissionSet allowed;  // always holds view_screen
    std::string platform = "windows";
    bool auto_accept = false;
    UiRef ui;  // absent in console mode
    CommandReceiver commands;
    boost::asio::thread_pool* blocking = nullptr;  // the runtime's pool for blocking work
};

// Writes the context's configuration back; a failure becomes a log line.
void save_config_logged(AgentContext& ctx);

}  // namespace vz

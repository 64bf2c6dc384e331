// The agent's run-time context: built on the thread "agent" and lent to agent_run for its whole
// run. Only the run loop touches it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "agent/permission.hpp"
#include "agent/timers.hpp"
#include "agent_command.hpp"
#include "identity.hpp"
#include "network/connect.hpp"
#include "platform/platform.hpp"
#include "ui/status.hpp"

namespace vz {

// A session request put to the local user.
struct PendingConsent {
    PermissionSet permissions;
    std::chrono::steady_clock::time_point requested_at;
    bool answered = false;
    bool accepted = false;
};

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
    AgentTimers timers;
    PlatformFunctions desktop;  // screens, capture, input and clipboard of this desktop
    int console_fd = -1;        // the console input; -1: no console
    NameLookup lookup;          // name look-ups of the link; empty: the system's
    std::map<std::string, PendingConsent> pending;  // by session id
    // Until when the pairing code on show is valid.
    std::optional<std::chrono::steady_clock::time_point> pairing_deadline;
};

// Writes the context's configuration back; a failure becomes a log line.
void save_config_logged(AgentContext& ctx);

}  // namespace vz

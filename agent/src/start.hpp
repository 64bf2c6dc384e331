// Starting, holding and stopping the agent.
//
// host_start runs the start in one go on the caller's thread (file access and thread creation
// only; the local-page mode also opens a listener) and leaves the agent running on its own thread
// "agent" with its own runtime. The shell keeps the AgentHandle in its Host; it reaches the agent
// only through the command channel and the shared status record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/command.hpp"
#include "agent/context.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "ui/status.hpp"

namespace vz {

class Runtime;

enum class UiMode : std::uint8_t { Console = 0, LocalPage = 1, StatusOnly = 2 };

struct AgentOptions {
    std::optional<std::filesystem::path> config_path;
    std::optional<std::string> name;
    std::optional<std::string> server;
    std::optional<std::string> api_key;
    std::optional<std::string> allow;
    Prompt prompt;
    bool auto_accept = false;
    UiMode ui_mode = UiMode::StatusOnly;
    AgentTimers timers;         // the product's timers unless a test shortens them
    int console_fd = -1;        // where console words are read; -1: no console (the desktop)
    PlatformFunctions desktop;  // empty: this desktop's (default_platform)
};

// The running agent as its starter holds it. Dropping it detaches the thread (nobody waits for
// it) and closes the lock file, which frees the lock.
struct AgentHandle {
    std::optional<std::string> url;  // the local page's address, local-page mode only
    CommandSender commands;
    std::thread thread;
    std::shared_future<Status> result;  // ready when the thread's body has returned
    UiRef ui;
    LockFile lock;
    // Local-page mode: the runtime that serves the page. The server outlives the agent loop and
    // stops when the handle goes.
    std::shared_ptr<Runtime> page;

    AgentHandle() = default;
    AgentHandle(AgentHandle&&) = default;
    AgentHandle& operator=(AgentHandle&&) = default;
    ~AgentHandle();
};

// The desktop shell's managed state: at most one agent per process.
struct Host {
    std::mutex mutex;
    std::optional<AgentHandle> agent;
};

// The body of the run loop; tests replace it.
using AgentRunner = std::function<boost::asio::awaitable<Status>(AgentContext&)>;

// Starts the agent unless one runs already. The error is the French text shown to the user.
Status host_start(Host& host, const AgentOptions& options = {});
Status host_start_with(Host& host, const AgentOptions& options, AgentRunner runner);

// Starts an agent and gives its handle, without a Host (the stand-alone program).
Result<AgentHandle> start_agent(const AgentOptions& options, AgentRunner runner = {});

// Takes the agent out of Host, sends Quit and waits at most `limit` for its thread. The outcome
// is discarded; the lock is free when this returns.
void host_stop(Host& host, std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// Sends Quit to the handle's agent and waits at most `limit` for its thread, then frees the lock.
void stop_agent(AgentHandle handle, std::chrono::steady_clock::duration limit);

bool host_is_running(Host& host);

// Queues a command for the agent held by Host; false when none runs or its loop has ended.
bool send_agent_command(Host& host, AgentCommand command);

// The shell's exit path: takes the agent out, sends Quit and drops the handle without waiting.
void host_quit_on_exit(Host& host);

}  // namespace vz

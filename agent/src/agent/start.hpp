// Starting, holding and stopping the agent: the host API the desktop shell uses.
//
// host_start runs the start in one go on the caller's thread (file access and thread creation
// only; the local-page mode also opens a listener) and leaves the agent running on its own thread
// "agent" with its own runtime. The shell keeps the AgentHandle in its Host; it reaches the agent
// only through the command channel and the shared status record (ui/status.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/consent.hpp"
#include "agent/timers.hpp"
#include "agent_command.hpp"
#include "error.hpp"
#include "identity.hpp"
#include "platform/platform.hpp"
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
    // Accept every session request without asking: the stand-alone program's explicit option only.
    bool auto_accept = false;
    // How a session request is put to the local user (the program's Yes/No dialog); empty: no
    // dialog (the status card, the local page or the console asks).
    ConsentDialogOpener consent_dialog;
    UiMode ui_mode = UiMode::StatusOnly;
    AgentTimers timers;         // the product's timers unless a test shortens them
    int console_fd = -1;        // where console words are read; -1: no console (the desktop)
    PlatformFunctions desktop;  // empty: this desktop's (default_platform)
};

// The running agent as its starter holds it. Dropping it detaches a thread that still runs
// (nobody waits for it); the single-instance lock lasts until both the handle and the thread
// have let go of it, so no second agent can start on the same files while this one still runs.
struct AgentHandle {
    std::optional<std::string> url;  // the local page's address, local-page mode only
    CommandSender commands;
    std::thread thread;
    // Ready once the thread's body has returned and the thread holds the lock no longer.
    std::shared_future<Status> result;
    // Ready once the run loop has returned (a session under way ended), or the thread has failed
    // before running it.
    std::shared_future<void> loop_ended;
    UiRef ui;
    std::shared_ptr<LockFile> lock;
    // Local-page mode: the runtime that serves the page. The server outlives the agent loop and
    // stops when the handle goes.
    std::shared_ptr<Runtime> page;

    AgentHandle() = default;
    AgentHandle(AgentHandle&&) = default;
    AgentHandle& operator=(AgentHandle&&) = default;
    ~AgentHandle();

    bool ended() const;
};

// The desktop shell's managed state: at most one agent per process. `mutex` guards `agent` and
// is held only to test, take or store it; `lifecycle` lines up starts and stops, so that two
// starts never race each other and a start waits for a stop under way.
struct Host {
    std::mutex mutex;
    std::optional<AgentHandle> agent;
    std::mutex lifecycle;
};

// Starts the agent unless one runs already. The error is the French text shown to the user.
Status host_start(Host& host, const AgentOptions& options = {});

// Takes the agent out of Host, sends Quit and waits at most `limit` for its thread. The outcome
// is discarded.
void host_stop(Host& host, std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// Whether Host holds an agent whose thread has not ended.
bool host_is_running(Host& host);

// Queues a command for the agent held by Host; false when none runs or its loop has ended.
bool send_agent_command(Host& host, AgentCommand command);

// The shell's exit path: takes the agent out, sends Quit and waits at most `limit` for its run
// loop, so that a session under way ends with the controller told; then drops the handle. The
// thread's teardown after the loop is not waited for, so an agent without a session lets the
// exit go at once. Unlike host_stop it takes no lifecycle lock: a command still running on a
// worker cannot hold the exit.
void host_quit_on_exit(Host& host, std::chrono::steady_clock::duration limit);

}  // namespace vz

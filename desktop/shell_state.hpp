// What the page's commands reach of the program: the agent's Host, where asynchronous commands
// run, the one lock of the settings commands, and the settings that tests shorten or replace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/start.hpp"
#include "command_runner.hpp"
#include "error.hpp"
#include "platform/clipboard.hpp"

namespace vz {

// The running program's absolute path, as the system reports it (/proc/self/exe).
Result<std::filesystem::path> current_program_path();

struct ShellState {
    ShellState(Host& h, CommandRunner& r) : host(h), runner(r) {}

    Host& host;
    CommandRunner& runner;
    std::chrono::steady_clock::duration api_limit = std::chrono::seconds(75);
    std::chrono::steady_clock::duration agent_stop_limit = std::chrono::seconds(5);
    std::function<Result<std::filesystem::path>()> program_path = current_program_path;
    // How agent_start and set_mode start the agent: the program adds its Yes/No dialog here.
    AgentOptions agent_options;
    // Held by save_settings, set_mode and set_autostart while they read, change and write the
    // settings file, never across a network call or an agent start or stop: none of them loses
    // another's change.
    std::mutex settings_mutex;
    // The desktop clipboard of the clipboard commands, on a connection and thread of its own so
    // that an owner that does not answer never holds the GUI thread. Used from the runner's
    // ordered thread only; none where the program has no clipboard (the commands then read
    // nothing and cannot write).
    std::unique_ptr<ClipboardBackend> clipboard;
};

}  // namespace vz

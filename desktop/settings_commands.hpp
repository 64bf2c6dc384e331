// The settings commands that change the file: save_settings (server address and key, tested
// against the server first) and set_mode (the mode, with the in-process agent started or stopped
// to match). load_settings is the Settings view of load_settings_file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "settings_file.hpp"
#include "shell_state.hpp"

namespace vz {

// Tests the address and the key (a blank key keeps the stored one) with GET /status, then writes
// them; nothing is written on any failure. Holds the settings lock only for its final read and
// write, so a set_mode or set_autostart meanwhile keeps its change. Runs on a strand.
boost::asio::awaitable<Result<Settings>> save_settings(ShellState& shell, std::string server,
                                                       std::string key);

// Writes the mode, then starts the agent ("host", "both") or stops it ("control"); blocks for as
// long as that takes. A failed start answers its text; the new mode stays written.
Result<Settings> set_mode(ShellState& shell, std::string_view mode);

}  // namespace vz

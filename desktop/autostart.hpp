// The autostart entry: an XDG autostart file that starts the program at log-on with
// "--minimized", written and removed by set_autostart. No shell and no other program is run.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "settings_file.hpp"
#include "shell_state.hpp"

namespace vz {

// <user config folder>/autostart/VELMORARemote.desktop
std::filesystem::path autostart_entry_path();

// The entry for the program at this absolute path; its Exec line quotes and escapes the path as
// the Desktop Entry format requires. A path that holds a control character or is not UTF-8 is
// refused with a French text.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// Writes (enabled) or removes the entry, then stores the flag in the settings file. The
// settings file is left alone when the entry could not be changed; a missing entry counts as
// removed. Runs on the GUI thread; takes the settings lock.
Result<Settings> set_autostart(ShellState& shell, bool enabled);

}  // namespace vz

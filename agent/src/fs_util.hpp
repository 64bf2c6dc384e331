// File helpers for files that hold secrets: private folders (0700) and atomic private writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vz {

// The user's folders: the XDG variable when it holds an absolute path, else the usual folder
// below $HOME, else ".". The configuration folder stands for the roaming application data.
std::filesystem::path user_config_dir();  // $XDG_CONFIG_HOME, ~/.config
std::filesystem::path user_data_dir();    // $XDG_DATA_HOME, ~/.local/share

// $HOME; nothing when it is unset or empty.
std::optional<std::filesystem::path> user_home_dir();

// The user's Pictures folder as xdg-user-dir finds it: XDG_PICTURES_DIR as user-dirs.dirs in the
// configuration folder sets it ("$HOME/..." or an absolute path), else the variable itself when it
// holds an absolute path, else ~/Pictures; nothing without $HOME. The folder may not exist.
std::optional<std::filesystem::path> user_pictures_dir();

// Creates every missing folder of the path with mode 0700; existing ones are left alone.
Status create_private_dirs(const std::filesystem::path& dir);

// The whole file; error_number receives errno on failure (ENOENT: the file does not exist).
Result<std::string> read_file(const std::filesystem::path& path, int* error_number = nullptr);

// Writes all of content, going on after interrupted writes; a write that takes no byte fails.
Status write_all(int fd, std::string_view content);

// Writes a file atomically (temporary file, fsync, rename) with mode 0600, creating missing
// folders with mode 0700. Errors are the system's.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vz

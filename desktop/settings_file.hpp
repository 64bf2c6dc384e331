// The desktop settings file: server address, controller key, mode and autostart flag.
//
// Nothing is cached: every reader reads the file again and every writer writes it whole. The
// controller key never leaves this module in clear except to the caller that asked for it; the
// page only ever sees the Settings view. Readers and writers run on the GUI thread and on the
// shell's worker threads alike; no lock guards the file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.hpp"
#include "key_protection.hpp"

namespace vz {

inline constexpr const char* kSettingsFolder = "velmora-remote-desktop";

// The stored record.
struct SettingsFile {
    std::string server;  // normalised address
    std::string key;     // the controller key, in clear in memory
    std::string mode = "control";
    bool autostart = false;
    // The key as stored when it cannot be opened here (its sealing key cannot be trusted or
    // read): the key then reads as absent, and a write keeps this text while `key` stays empty, so
    // that a command that changes other members does not erase the stored key.
    std::string unopened_key = {};
    bool operator==(const SettingsFile&) const = default;
};

// What the page sees of the settings: the key is reduced to "configured".
struct Settings {
    std::string server;
    bool configured = false;
    std::string mode;
    bool autostart = false;
    bool operator==(const Settings&) const = default;
};

std::string default_mode();
// True for exactly "host" or "both".
bool is_host_mode(std::string_view mode);

// <user config folder>/velmora-remote-desktop/config.json
std::filesystem::path settings_path();

// Reads the file; any fault (missing, not a regular file, a link, larger than 1 MiB, unreadable,
// not UTF-8, not the expected JSON object, a known member twice or of the wrong type) gives the
// defaults. A key that does not open with the user's sealing key is taken as written (a key in
// clear, or one sealed elsewhere); beside a sealing key that cannot be trusted or read, the key
// alone reads as absent (kept in unopened_key) and the other members as stored.
SettingsFile load_settings_file();
SettingsFile load_settings_file(const std::filesystem::path& path, const KeyProtector& keys);

// Writes the whole file atomically (0600; its folder made or set back to 0700) with the key
// sealed, or without a key, the unopened one as it was stored. The error is the French text for
// the page. A key that cannot be sealed fails the write: it is never stored in clear.
Status write_settings_file(const SettingsFile& settings);
Status write_settings_file(const std::filesystem::path& path, const SettingsFile& settings,
                           const KeyProtector& keys);

// The written form for a record whose key is already in its stored form.
std::string settings_file_text(const SettingsFile& stored);

Settings settings_view(const SettingsFile& settings);
// {"server", "configured", "mode", "autostart"} in this order.
nlohmann::ordered_json serialize_settings(const Settings& settings);

}  // namespace vz

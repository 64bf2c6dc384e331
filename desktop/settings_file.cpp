/*
 * Turns the settings file into a SettingsFile record and back, with the key sealed on disk and in
 * clear in memory. Loading runs from file text through the UTF-8 check, JSON parse and member type
 * checks to the opening of the key; a failure before that last step yields a default record.
 * Writing goes the other way: folder, sealed key, text, file. settings_view and serialize_settings
 * then derive the form without the key. The overloads without a path use the user's own file and a
 * KeyProtector made for that call.
 */
#include "settings_file.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "fs_util.hpp"
#include "identity.hpp"
#include "json_util.hpp"
#include "text.hpp"

namespace vz {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only these names are checked for repeats; a repeated unknown member does not reject the file.
constexpr std::array<std::string_view, 4> kMembers = {"server", "key", "mode", "autostart"};

// Parses the text as one JSON value; nothing when it is not JSON or when a known member of the
// top-level object occurs twice (the value would keep only the last one).
std::optional<json> parse_settings_json(std::string_view text) {
    auto doc = read_json(
        text, {.max_depth = kRecordMaxDepth, .duplicates = JsonRules::Duplicates::Report});
    if (!doc) {
        return std::nullopt;
    }
    for (const auto& repeated : doc->duplicates) {
        // An empty object path means the top level, so a "key" repeated inside a nested object
        // passes.
        if (repeated.object.empty() &&
            std::find(kMembers.begin(), kMembers.end(), repeated.key) != kMembers.end()) {
            return std::nullopt;
        }
    }
    return std::move(doc->value);
}

// A missing member keeps its default and an unknown one is ignored, but one known member of the
// wrong type rejects the whole record: {"mode": 3} gives nothing.
std::optional<SettingsFile> read_settings(std::string_view text) {
    // Declared first, so it is destroyed last, once the parsed document is gone.
    const FreedMemoryRelease release(text.size());
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    auto value = parse_settings_json(text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    SettingsFile out;
    for (auto [name, target] : {std::pair{"server", &out.server}, std::pair{"key", &out.key},
                                std::pair{"mode", &out.mode}}) {
        if (auto it = value->find(name); it != value->end()) {
            if (!it->is_string()) {
                return std::nullopt;
            }
            *target = it->get<std::string>();
        }
    }
    if (auto it = value->find("autostart"); it != value->end()) {
        if (!it->is_boolean()) {
            return std::nullopt;
        }
        out.autostart = it->get<bool>();
    }
    return out;
}

// Escapes the text as a JSON string on one line. Accented letters stay as they are, and invalid
// UTF-8 becomes the replacement character, where the default handler would throw.
std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string default_mode() {
    return "control";
}

bool is_host_mode(std::string_view mode) {
    return mode == "host" || mode == "both";
}

fs::path settings_path() {
    return user_config_dir() / kSettingsFolder / "config.json";
}

SettingsFile load_settings_file() {
    return load_settings_file(settings_path(), KeyProtector());
}

SettingsFile load_settings_file(const fs::path& path, const KeyProtector& keys) {
    auto text = read_file(path);
    if (!text) {
        return {};
    }
    auto settings = read_settings(text.value());
    if (!settings) {
        return {};
    }
    if (!settings->key.empty()) {
        // Three outcomes: an error moves the text to unopened_key, a value replaces the sealed
        // text, and an empty optional leaves the key exactly as it was read.
        auto clear = keys.unprotect(settings->key);
        if (!clear) {
            // A sealing key that cannot be trusted: the sealed text is no key, but it stays
            // stored, for the day the sealing key is sound again.
            settings->unopened_key = std::exchange(settings->key, {});
        } else if (*clear) {
            settings->key = std::move(**clear);
        }
    }
    return std::move(*settings);
}

// Assembled by hand, the members keep this order; a plain json object would sort them, with
// "autostart" first.
std::string settings_file_text(const SettingsFile& stored) {
    return "{\n  \"server\": " + quoted(stored.server) + ",\n  \"key\": " + quoted(stored.key) +
           ",\n  \"mode\": " + quoted(stored.mode) +
           ",\n  \"autostart\": " + (stored.autostart ? "true" : "false") + "\n}";
}

Status write_settings_file(const SettingsFile& settings) {
    return write_settings_file(settings_path(), settings, KeyProtector());
}

Status write_settings_file(const fs::path& path, const SettingsFile& settings,
                           const KeyProtector& keys) {
    if (auto made = create_own_folder(path.parent_path()); !made) {
        return Error("Dossier de configuration impossible : " + made.error().text());
    }
    // Sealing works on a copy, so the caller's record keeps its clear key, as settings_view and
    // further use expect.
    SettingsFile stored = settings;
    if (!stored.key.empty()) {
        auto sealed = keys.protect(stored.key);
        if (!sealed) {
            return Error("Protection de la clé impossible : " + sealed.error().text());
        }
        stored.key = std::move(sealed).value();
    } else {
        stored.key = stored.unopened_key;
    }
    if (auto written = write_private_file(path, settings_file_text(stored)); !written) {
        return Error("Enregistrement impossible : " + written.error().text());
    }
    return ok();
}

Settings settings_view(const SettingsFile& settings) {
    // An unopened key leaves `key` empty, so such a record shows as not configured.
    return Settings{
        .server = settings.server,
        .configured = !settings.server.empty() && !settings.key.empty(),
        .mode = settings.mode,
        .autostart = settings.autostart,
    };
}

// ordered_json keeps members in insertion order, so the order of these lines is the order in the
// output.
nlohmann::ordered_json serialize_settings(const Settings& settings) {
    nlohmann::ordered_json out;
    out["server"] = settings.server;
    out["configured"] = settings.configured;
    out["mode"] = settings.mode;
    out["autostart"] = settings.autostart;
    return out;
}

}  // namespace vz

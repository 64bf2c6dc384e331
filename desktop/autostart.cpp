/*
 * Creates or deletes the desktop entry that starts the program at log-on, and records the choice
 * in the settings file. set_autostart holds the settings lock from start to finish, so the entry
 * and the stored flag change together as seen by other holders of that lock. The entry comes
 * first, and the flag is written once that step has succeeded.
 */
#include "autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app_info.hpp"
#include "fs_util.hpp"
#include "text.hpp"

namespace vz {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannot = "Démarrage automatique impossible : ";

// One Exec argument: quoted whole, with ", `, $ and \ escaped by a backslash and % doubled;
// then the backslashes escaped again for the key file's string value.
std::string exec_argument(std::string_view arg) {
    // Two passes, because a reader undoes the key file's escapes first and the Exec quoting
    // second. A "$" becomes \$ and then \\$; a single backslash ends up as four; "100%" becomes
    // "100%%", since a lone % would start a field code.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

}  // namespace

Result<fs::path> current_program_path() {
    std::error_code ec;
    // The kernel's link to the running executable, which depends on neither argv[0] nor the
    // working directory. The error_code form reports a failure without throwing.
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return Error("Programme introuvable : " + Error::system(ec).text());
    }
    return path;
}

fs::path autostart_entry_path() {
    return user_config_dir() / "autostart" / "VELMORARemote.desktop";
}

Result<std::string> autostart_entry_text(const fs::path& program) {
    const std::string& path = program.native();
    if (!is_valid_utf8(path)) {
        return Error(std::string(kCannot) + "le chemin du programme n'est pas un texte UTF-8.");
    }
    // Read as unsigned char: where char is signed, the bytes of "é" would be negative and count as
    // below 0x20. Control characters are refused because a line break in the path would end the
    // Exec line and begin a new one.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            return Error(std::string(kCannot) +
                         "le chemin du programme contient un caractère de contrôle.");
        }
    }
    // The path alone is quoted, so the option stays a separate argument: Exec="/opt/app"
    // --minimized.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(kAppTitle) +
           "\n"
           "Exec=" +
           exec_argument(path) + " --minimized\n" + "Terminal=false\n";
}

Result<Settings> set_autostart(ShellState& shell, bool enabled) {
    std::lock_guard lock(shell.settings_mutex);
    const fs::path entry = autostart_entry_path();
    if (enabled) {
        auto program = shell.program_path();
        if (!program) {
            return std::move(program).error();
        }
        // The text is complete before anything is written, so a refused path leaves an existing
        // entry as it was.
        auto text = autostart_entry_text(program.value());
        if (!text) {
            return std::move(text).error();
        }
        if (auto written = write_private_file(entry, text.value()); !written) {
            return Error(kCannot + written.error().text());
        }
    } else if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
        return Error(kCannot + Error::system(errno).text());
    }
    // Loaded under the lock just before the change, so that the other settings are written back
    // with their current values.
    SettingsFile settings = load_settings_file();
    settings.autostart = enabled;
    if (auto written = write_settings_file(settings); !written) {
        return std::move(written).error();
    }
    return settings_view(settings);
}

}  // namespace vz

/*
 * Judges from the environment and the arguments whether a window can open, and turns a failed Qt
 * start into one French sentence. Before Qt starts, missing_display weighs a DisplayEnv snapshot
 * against the platform asked for. After a failure, platform_failure_text searches Qt's texts for a
 * known cause and, for a plugin that does not load, asks its load_error callback for the reason;
 * platform_plugin_load_error can supply it by repeating the load. No state is kept between calls,
 * so the results depend on the arguments, the environment and the plugin files.
 */
#include "display_check.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vz {

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    // A std::string cannot be built from a null pointer, so an unset variable becomes "" and
    // callers cannot tell it from an empty one.
    return value ? value : "";
}

// The platform asked for: the argument after the last "-platform" (or "--platform"), else the
// variable.
std::string requested_platform(const DisplayEnv& env, const std::vector<std::string>& args) {
    std::string requested = env.qpa_platform;
    // Index 0 is the program path. The bound i + 1 leaves out a final "-platform" with no value,
    // so "prog -platform xcb -platform" still gives "xcb".
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-platform" || args[i] == "--platform") {
            requested = args[i + 1];
        }
    }
    return requested;
}

// True when every platform in the list ("name:options;name:options", tried in turn) is xcb.
bool only_xcb(std::string_view list) {
    // Tells a list that names xcb from one that names nothing: "" and ";" both return false.
    bool any = false;
    while (!list.empty()) {
        auto end = list.find(';');
        std::string_view entry = list.substr(0, end);
        std::string_view name = entry.substr(0, entry.find(':'));
        // Empty entries are passed over, so "xcb;;" counts as xcb alone, while "xcb:opt;wayland"
        // fails at its second entry.
        if (!name.empty()) {
            if (name != "xcb") {
                return false;
            }
            any = true;
        }
        list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
    return any;
}

}  // namespace

DisplayEnv process_display_env() {
    return DisplayEnv{env_text("DISPLAY"), env_text("WAYLAND_DISPLAY"),
                      env_text("QT_QPA_PLATFORM")};
}

std::optional<std::string> missing_display(const DisplayEnv& env,
                                           const std::vector<std::string>& args) {
    // A non-empty DISPLAY ends the check whatever the platform. Whether that display answers is
    // only known once Qt tries it.
    if (!env.display.empty()) {
        return std::nullopt;
    }
    std::string requested = requested_platform(env, args);
    bool needs_x = only_xcb(requested);
    // With DISPLAY empty, "xcb" is refused even if WAYLAND_DISPLAY is set, since xcb needs an X
    // display. "offscreen" or "wayland;xcb" passes, and with no platform asked for,
    // WAYLAND_DISPLAY decides.
    if (!needs_x && (!requested.empty() || !env.wayland_display.empty())) {
        return std::nullopt;
    }
    return std::string(
        "aucun affichage graphique trouvé (la variable DISPLAY est vide) : lance "
        "le programme depuis une session graphique");
}

std::string unreachable_display_text(const DisplayEnv& env) {
    std::string names =
        env.display.empty() ? "la variable DISPLAY est vide" : "DISPLAY=" + env.display;
    // Added only when set, giving for example "DISPLAY=:0, WAYLAND_DISPLAY=wayland-0".
    if (!env.wayland_display.empty()) {
        names += ", WAYLAND_DISPLAY=" + env.wayland_display;
    }
    return "impossible d'ouvrir l'affichage graphique (" + names + ")";
}

namespace {

// The text between the double quotes that follow `lead` in the first text holding it (the fatal
// message, then Qt's earlier messages), or nothing.
std::optional<std::string> quoted_after(std::string_view lead, const std::string& fatal,
                                        const std::vector<std::string>& messages) {
    auto find_in = [&](const std::string& text) -> std::optional<std::string> {
        auto at = text.find(lead);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        auto begin = text.find('"', at + lead.size());
        // A missing opening quote is carried into `end`, so the one test below covers both quotes.
        // A text with the lead but no full pair gives nothing, and the search goes on to the next
        // text.
        auto end = begin == std::string::npos ? begin : text.find('"', begin + 1);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        return text.substr(begin + 1, end - begin - 1);
    };
    if (auto found = find_in(fatal)) {
        return found;
    }
    for (const auto& message : messages) {
        if (auto found = find_in(message)) {
            return found;
        }
    }
    return std::nullopt;
}

// Qt's list of the platforms it has, "eglfs, linuxfb, ..." from "Available platform plugins
// are: LIST.", or empty.
std::string available_platforms(const std::string& fatal) {
    constexpr std::string_view lead = "Available platform plugins are: ";
    auto at = fatal.find(lead);
    if (at == std::string::npos) {
        return "";
    }
    auto begin = at + lead.size();
    auto end = fatal.find('\n', begin);
    // The list stops at the line's end, or runs to the end of the message when no newline follows.
    std::string list = fatal.substr(begin, end == std::string::npos ? end : end - begin);
    while (!list.empty() && (list.back() == '.' || list.back() == ' ')) {
        list.pop_back();
    }
    return list;
}

}  // namespace

std::string platform_plugin_load_error(const std::string& name,
                                       const std::vector<std::string>& plugin_dirs) {
    // The first folder holding the file decides; later ones are not tried, even when that file
    // fails to load.
    for (const auto& dir : plugin_dirs) {
        auto file = std::filesystem::path(dir) / "platforms" / ("libq" + name + ".so");
        std::error_code ec;
        // The error_code overload does not throw: a folder that cannot be examined counts as one
        // without the file.
        if (!std::filesystem::is_regular_file(file, ec)) {
            continue;
        }
        // The same load that Qt made, so the same failure, now with the loader's reason.
        void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        // Only the outcome matters, so the handle is closed at once. RTLD_NOW resolves undefined
        // symbols during the load, so a missing symbol shows up as well as a missing library.
        if (handle) {
            ::dlclose(handle);
            return "";
        }
        const char* reason = ::dlerror();
        return reason ? reason : "";
    }
    return "";
}

std::string platform_failure_text(const std::string& fatal,
                                  const std::vector<std::string>& messages, const DisplayEnv& env,
                                  const PluginLoadError& load_error) {
    // Looked for first because a plugin can load and then fail to reach its display, a cause more
    // precise than the plugin sentences below.
    for (const auto& message : messages) {
        if (message.find("could not connect to display") != std::string::npos) {
            return unreachable_display_text(env);
        }
    }
    if (auto name = quoted_after("Could not find the Qt platform plugin", fatal, messages)) {
        std::string text = "Qt n'a pas de module d'affichage « " + *name + " »";
        // The list is read from the fatal message only; without it the sentence leaves out the
        // parenthesis.
        if (auto list = available_platforms(fatal); !list.empty()) {
            text += " (modules présents : " + list + ")";
        }
        return text + " : vérifie -platform ou QT_QPA_PLATFORM";
    }
    std::string name = quoted_after("Could not load the Qt platform plugin", fatal, messages)
                           .value_or(std::string());
    std::string which = name.empty() ? "de Qt" : "« " + name + " » de Qt";
    // Calling an empty std::function throws, hence the test on load_error. An empty reason means
    // that no load failure was found, so control falls through to the general sentence.
    if (!name.empty() && load_error) {
        if (std::string reason = load_error(name); !reason.empty()) {
            return "le module d'affichage " + which + " ne se charge pas : " + reason;
        }
    }
    return "le module d'affichage " + which +
           " n'a pas pu démarrer (QT_DEBUG_PLUGINS=1 en dit plus)";
}

}  // namespace vz

#include "display_check.hpp"

#include <cstdlib>
#include <string_view>

namespace vz {

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The platform asked for: the argument after the last "-platform" (or "--platform"), else the
// variable.
std::string requested_platform(const DisplayEnv& env, const std::vector<std::string>& args) {
    std::string requested = env.qpa_platform;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "-platform" || args[i] == "--platform") {
            requested = args[i + 1];
        }
    }
    return requested;
}

// True when every platform in the list ("name:options;name:options", tried in turn) is xcb.
bool only_xcb(std::string_view list) {
    bool any = false;
    while (!list.empty()) {
        auto end = list.find(';');
        std::string_view entry = list.substr(0, end);
        std::string_view name = entry.substr(0, entry.find(':'));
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
    if (!env.display.empty()) {
        return std::nullopt;
    }
    std::string requested = requested_platform(env, args);
    bool needs_x = only_xcb(requested);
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
    if (!env.wayland_display.empty()) {
        names += ", WAYLAND_DISPLAY=" + env.wayland_display;
    }
    return "impossible d'ouvrir l'affichage graphique (" + names + ")";
}

}  // namespace vz

// Whether the program can hope for a window on this system, looked at before Qt tries: Qt's own
// message when it finds no display is English and speaks of plugins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vz {

// The environment that decides where Qt opens its window.
struct DisplayEnv {
    std::string display;          // DISPLAY
    std::string wayland_display;  // WAYLAND_DISPLAY
    std::string qpa_platform;     // QT_QPA_PLATFORM
};

DisplayEnv process_display_env();

// The French reason why no window can open, or nothing when one may: the platform that Qt will
// try ("-platform NAME" among the arguments, else QT_QPA_PLATFORM) needs a display that no
// variable names. Platforms that need none (offscreen, vnc and the like) pass, and so does every
// choice other than xcb alone, which Qt then tries itself.
std::optional<std::string> missing_display(const DisplayEnv& env,
                                           const std::vector<std::string>& args);

// The French text for a display that Qt could not open although a variable names one.
std::string unreachable_display_text(const DisplayEnv& env);

// Why the platform plugin NAME does not load: the system loader's text for the first
// "DIR/platforms/libqNAME.so" of `plugin_dirs` that exists. Empty when it loads, or when no such
// file is found.
using PluginLoadError = std::function<std::string(const std::string& name)>;
std::string platform_plugin_load_error(const std::string& name,
                                       const std::vector<std::string>& plugin_dirs);

// The French reason why Qt could not start its platform (its fatal "no Qt platform plugin could
// be initialized"), from that fatal message and what Qt said before it (information and
// warnings): a display it could not reach, a plugin that is not there, a plugin that does not
// load (`load_error` tells why: often a library it needs is missing), or else a plugin that
// loaded and still failed.
std::string platform_failure_text(const std::string& fatal,
                                  const std::vector<std::string>& messages, const DisplayEnv& env,
                                  const PluginLoadError& load_error);

}  // namespace vz

// Whether the program can hope for a window on this system, looked at before Qt tries: Qt's own
// message when it finds no display is English and speaks of plugins.
#pragma once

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

}  // namespace vz

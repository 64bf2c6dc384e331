// RandR monitors, the X11 form of the screen list. For the X11 backend's own use.
#pragma once

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "error.hpp"

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/screen.hpp"

namespace vz {

// A monitor and the RandR name atom that identifies it while it exists.
struct Monitor {
    Atom id = None;
    Screen screen;
};

// The active monitors in screen-list order, named and indexed. Empty without RandR 1.5.
std::vector<Monitor> enumerate_monitors(Display* d);

// The current geometry of the monitor with this id; nothing when it no longer exists. Cheaper than
// enumerate_monitors: one request, no names.
struct MonitorGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
std::optional<MonitorGeometry> monitor_geometry(Display* d, Atom id);

// The primary monitor's rectangle (the first in list order when none is marked primary); nothing
// without monitors.
std::optional<MonitorGeometry> primary_monitor(Display* d);

}  // namespace vz

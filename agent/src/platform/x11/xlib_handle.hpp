// Xlib handles, wrapped once. Every connection of the agent goes through open_display, which also
// installs the process's X error handler: errors are recorded, never fatal.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace vz {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) {
            XCloseDisplay(d);
        }
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens $DISPLAY; null when there is none or it cannot be reached.
DisplayPtr open_display();

}  // namespace vz

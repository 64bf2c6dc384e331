// Xlib handles, wrapped once. Every connection of the agent goes through open_display, which also
// installs the process's X error handlers: protocol errors are recorded, never fatal, and a lost
// connection marks its display as lost instead of ending the process.
#pragma once

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "error.hpp"

#include <X11/Xlib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vz {

// Drops what the handlers recorded about a display that is about to be closed.
void forget_display(Display* d);

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) {
            forget_display(d);
            XCloseDisplay(d);
        }
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Memory that Xlib hands out to be released with XFree (property data, keymaps).
struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) {
            XFree(p);
        }
    }
};
template <class T>
using XFreePtr = std::unique_ptr<T, XFreeDeleter>;

// Opens the named display ($DISPLAY when null); null when there is none or it cannot be reached.
DisplayPtr open_display(const char* name = nullptr);

// True once the connection to the server broke. Xlib then turns every call on the display into a
// no-op that reports failure; the owner should close it.
bool display_lost(Display* d);

// One protocol error as the process's handler recorded it.
struct XErrorRecord {
    unsigned long serial = 0;
    int error_code = 0;
    int request_code = 0;
    int minor_code = 0;
    unsigned long resource = 0;
};

// The number of protocol errors recorded since the process started, all displays together.
std::size_t x_error_count();

// Catches the protocol errors of the requests made on one display while the trap is set, for a
// caller that must know whether a call worked (XShmAttach, a property on a foreign window).
// The handler records errors anyway; the trap only looks at those of its own requests.
class XErrorTrap {
  public:
    explicit XErrorTrap(Display* d);

    // Waits until the server has handled every request made so far (XSync) and gives the first
    // error of a request made since the trap was set.
    std::optional<XErrorRecord> sync();

  private:
    Display* d_;
    unsigned long first_serial_;
};

// "BadMatch (invalid parameter attributes), request 130.4" and the like.
std::string describe_x_error(Display* d, const XErrorRecord& e);

}  // namespace vz

#include "platform/x11/xlib_handle.hpp"

#include <mutex>

namespace vz {

namespace {

int record_x_error(Display*, XErrorEvent*) {
    // A window that vanished between listing and use, and the like: the call simply had no
    // effect. Never exit the process over it.
    return 0;
}

int record_io_error(Display*) {
    // Xlib exits after this handler returns; only a lost X server gets here.
    return 0;
}

}  // namespace

DisplayPtr open_display() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(record_io_error);
    });
    return DisplayPtr(XOpenDisplay(nullptr));
}

}  // namespace vz

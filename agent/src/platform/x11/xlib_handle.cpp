#include "platform/x11/xlib_handle.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace vz {

namespace {

// What the handlers saw, for all displays of the process. Errors are kept in a bounded list:
// a trap looks only at its own requests, which it checks right after making them.
struct ErrorLog {
    std::mutex mutex;
    std::deque<std::pair<Display*, XErrorRecord>> recent;
    std::size_t total = 0;
    std::set<Display*> lost;
};
constexpr std::size_t kRecentErrors = 256;

ErrorLog& error_log() {
    // Never destroyed: threads may still report errors while the process exits.
    static ErrorLog* log = new ErrorLog;
    return *log;
}

int record_x_error(Display* d, XErrorEvent* e) {
    // A window that vanished between listing and use, and the like: the call had no effect.
    // Never exit the process over it. No Xlib call here: the display is locked.
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    log.recent.emplace_back(
        d, XErrorRecord{e->serial, e->error_code, e->request_code, e->minor_code, e->resourceid});
    if (log.recent.size() > kRecentErrors) {
        log.recent.pop_front();
    }
    ++log.total;
    return 0;
}

int record_io_error(Display* d) {
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    log.lost.insert(d);
    return 0;
}

// Xlib calls this after the I/O error handler in place of exit(); returning keeps the process.
void keep_running_after_io_error(Display* d, void*) {
    record_io_error(d);
}

}  // namespace

DisplayPtr open_display(const char* name) {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(record_io_error);
    });
    DisplayPtr d(XOpenDisplay(name));
    if (d) {
        XSetIOErrorExitHandler(d.get(), keep_running_after_io_error, nullptr);
    }
    return d;
}

void forget_display(Display* d) {
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    log.lost.erase(d);
    std::erase_if(log.recent, [d](const auto& entry) { return entry.first == d; });
}

bool display_lost(Display* d) {
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    return log.lost.count(d) != 0;
}

std::size_t x_error_count() {
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    return log.total;
}

XErrorTrap::XErrorTrap(Display* d) : d_(d), first_serial_(NextRequest(d)) {}

std::optional<XErrorRecord> XErrorTrap::sync() {
    XSync(d_, False);
    auto& log = error_log();
    std::lock_guard lock(log.mutex);
    for (const auto& [d, e] : log.recent) {
        if (d == d_ && e.serial >= first_serial_) {
            return e;
        }
    }
    return std::nullopt;
}

std::string describe_x_error(Display* d, const XErrorRecord& e) {
    char text[128] = {};
    XGetErrorText(d, e.error_code, text, sizeof text);
    return std::string(text) + ", request " + std::to_string(e.request_code) + "." +
           std::to_string(e.minor_code);
}

}  // namespace vz

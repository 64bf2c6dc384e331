// A whole session through the agent's run loop (auto-accept), the in-process stand-in and the test
// controller on loopback: the time from the controller's offer to its three channels open, for
// the first session of the agent and as the median of the next 20. The controller polls the
// signaling view every 20 ms (the page's interval would measure the poll, not the agent).
//   tests/support/with-netns build/bin/bench-session-open   (keeps it off the network)
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "session_harness.hpp"

namespace {

using namespace vz;
using namespace std::chrono_literals;

// One session: offer to channels open in milliseconds, -1 on failure.
double one_session(test::SessionHarness& h) {
    test::RestController c(h.runtime.executor(), h.rest_options());
    Status opened = h.run(c.open(h.device_id, {"view_screen", "control_mouse"}));
    if (!opened) {
        std::fprintf(stderr, "bench-session-open: %s\n", opened.error().text().c_str());
        return -1;
    }
    const bool open = c.peer()->wait_open(10s);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.offered_at())
            .count();
    h.run(c.close());
    if (!test::eventually([&] { return !h.state().session; })) {
        return -1;
    }
    return open ? ms : -1;
}

}  // namespace

int main() {
    setenv("VZ_WEBRTC_LOOPBACK", "1", 1);
    // The agent's own lines (banner, log) go to /dev/null: standard output carries the figures.
    const int out = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
        std::perror("bench-session-open");
        return 1;
    }
    ::close(null);
    test::SessionHarness h({.allow = "mouse", .auto_accept = true});
    if (!h.error().empty()) {
        std::fprintf(stderr, "bench-session-open: %s\n", h.error().c_str());
        return 1;
    }
    const double first = one_session(h);
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
        const double ms = one_session(h);
        if (ms < 0) {
            std::fprintf(stderr, "bench-session-open: session %d failed\n", i);
            return 1;
        }
        runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    std::fflush(stdout);
    ::dprintf(out, "first_session_open_ms %.1f ms\n", first);
    ::dprintf(out, "offer_to_channels_open_ms %.1f ms\n", (runs[9] + runs[10]) / 2);
    return first < 0 ? 1 : 0;
}

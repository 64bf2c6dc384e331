/*
 * Wires this desktop's functions into one table; only clipboard_factory() runs here, and the
 * factory it returns connects on first use.
 */
#include "platform/platform.hpp"

#include "platform/window.hpp"

namespace vz {

PlatformFunctions default_platform() {
    return PlatformFunctions{
        [] { return list_screens(); },
        [](std::size_t index) { return open_capturer(index); },
        [] { return input_backend_new(); },
        clipboard_factory(),
        [](bool minimise) { set_app_window_minimised(minimise); },
        [] { release_input_of_dead_agents(); },
    };
}

}  // namespace vz

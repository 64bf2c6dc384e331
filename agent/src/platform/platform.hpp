// The platform operations the agent's run-time context holds: the screen list, capture of a
// screen by index, the input backend factory and the clipboard backend factory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "error.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace vz {

struct PlatformFunctions {
    // list_screens: never fails, enumerates afresh on every call.
    std::function<std::vector<Screen>()> screens;
    // open_capturer: a Capturer for the screen with that index, or "écran {index} introuvable".
    std::function<Result<std::unique_ptr<Capturer>>(std::size_t)> capturer;
    // input_backend_new: called once, when the first session needs input.
    std::function<Result<std::unique_ptr<InputBackend>>()> input_factory;
    // A new clipboard backend for each session.
    std::function<std::unique_ptr<ClipboardBackend>()> clipboard_factory;
    // Minimises (true) or restores (false) the program's window: while a session runs, the
    // controller sees the desktop rather than this program.
    std::function<void(bool)> minimise_window;
    // release_input_of_dead_agents: called once as the agent starts, on its blocking pool.
    std::function<void()> release_dead_agents_input;
};

// The operations of this desktop (X11). Opens no connection until one of them is called.
PlatformFunctions default_platform();

}  // namespace vz

// The program's own window, as the agent sees it: minimised while a session runs so the
// controller sees the desktop, shown again (without taking the focus) when the session ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vz {

inline constexpr const char* kAppWindowTitle = "VELMORA Zivaze";

// The desktop's top-level windows. Implementations: X11 (EWMH), and a fake for tests.
class WindowLayer {
  public:
    struct Window {
        std::uint64_t id = 0;
        std::string title;
        bool visible = false;
        bool iconic = false;
    };

    virtual ~WindowLayer() = default;
    virtual std::vector<Window> top_level_windows() = 0;
    virtual void minimise(std::uint64_t id) = 0;
    // Restores an iconic window without activating it.
    virtual void show_no_activate(std::uint64_t id) = 0;
};

// The layer of this desktop; a layer with no windows when there is no display or no window
// manager.
std::unique_ptr<WindowLayer> open_window_layer();

// Minimises (or restores) every visible top-level window titled exactly "VELMORA Zivaze";
// windows already in the wanted state are left alone. Reports nothing.
void set_app_window_minimised(WindowLayer& layer, bool minimise);
void set_app_window_minimised(bool minimise);

}  // namespace vz

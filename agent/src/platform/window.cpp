/*
 * Finds the program's windows by title through a WindowLayer and minimises or restores them.
 */
#include "platform/window.hpp"

namespace vz {

void set_app_window_minimised(WindowLayer& layer, bool minimise) {
    for (const auto& w : layer.top_level_windows()) {
        // An iconic window must still be reported visible, or restoring would skip it.
        if (w.title != kAppWindowTitle || !w.visible) {
            continue;
        }
        if (minimise && !w.iconic) {
            layer.minimise(w.id);
        } else if (!minimise && w.iconic) {
            layer.show_no_activate(w.id);
        }
    }
}

void set_app_window_minimised(bool minimise) {
    if (auto layer = open_window_layer()) {
        set_app_window_minimised(*layer, minimise);
    }
}

}  // namespace vz

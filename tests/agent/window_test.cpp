/*
 * Runs the minimise and restore function on a fake window list and checks which windows it acts
 * on, through the calls the fake records.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_window.hpp"

namespace vz {
namespace {

TEST(AppWindow, MinimiseAndRestoreOnlyVisibleWindowsWithTheExactTitle) {
    FakeWindowLayer layer;
    layer.windows = {
        {1, "VELMORA Zivaze", true, false},
        {2, "VELMORA Zivaze", true, true},           // already minimised
        {3, "VELMORA Zivaze", false, false},         // hidden
        {4, "VELMORA Zivaze — autre", true, false},  // title only begins the same
        {5, "VELMORA Zivaze", true, false},
    };
    set_app_window_minimised(layer, true);
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"minimise 1", "minimise 5"}));

    // Cleared so that the second check sees only the restore calls.
    layer.calls.clear();
    set_app_window_minimised(layer, false);
    // Window 2 alone is visible, minimised and exactly titled; 3 stays hidden in both directions.
    EXPECT_EQ(layer.calls, (std::vector<std::string>{"show 2"}));
}

}  // namespace
}  // namespace vz

#include "display_check.hpp"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(DisplayCheck, MissingDisplayTable) {
    const std::string none =
        "aucun affichage graphique trouvé (la variable DISPLAY est vide) : lance le programme "
        "depuis une session graphique";
    struct Case {
        DisplayEnv env;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    const std::vector<std::string> plain = {"velmora-zivaze"};
    const Case cases[] = {
        {{"", "", ""}, plain, none},
        {{":0", "", ""}, plain, std::nullopt},
        // Qt may take Wayland: it says itself whether that works.
        {{"", "wayland-0", ""}, plain, std::nullopt},
        // xcb alone needs DISPLAY, whatever else is set.
        {{"", "wayland-0", "xcb"}, plain, none},
        {{"", "", "xcb:nograb;xcb"}, plain, none},
        {{":1", "", "xcb"}, plain, std::nullopt},
        // Platforms that need no display, or a list Qt works through itself.
        {{"", "", "offscreen"}, plain, std::nullopt},
        {{"", "", "vnc:size=800x600"}, plain, std::nullopt},
        {{"", "", "wayland;xcb"}, plain, std::nullopt},
        // The argument wins over the variable.
        {{"", "", "xcb"}, {"velmora-zivaze", "-platform", "offscreen"}, std::nullopt},
        {{"", "", "offscreen"}, {"velmora-zivaze", "--platform", "xcb"}, none},
        {{"", "", ""}, {"velmora-zivaze", "--minimized", "-platform"}, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(missing_display(c.env, c.args), c.expected)
            << "DISPLAY=" << c.env.display << " WAYLAND_DISPLAY=" << c.env.wayland_display
            << " QT_QPA_PLATFORM=" << c.env.qpa_platform << " args " << c.args.size();
    }
}

}  // namespace
}  // namespace vz

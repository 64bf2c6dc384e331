/*
 * Checks how the program explains a missing or failing graphical display, in the French texts a
 * user reads. missing_display judges from the environment and the arguments alone whether a start
 * is bound to fail. When Qt has failed all the same, platform_failure_text works out a cause from
 * Qt's messages, the display settings and a loader's reason. platform_plugin_load_error supplies
 * such a reason by trying the plugin file in a list of folders. None of these tests starts Qt's
 * graphical side, so they need no display.
 */
#include "display_check.hpp"

#include <gtest/gtest.h>

#include "../agent/temp_dir.hpp"

namespace vz {
namespace {

TEST(DisplayCheck, MissingDisplayTable) {
    const std::string none =
        "aucun affichage graphique trouvé (la variable DISPLAY est vide) : lance le programme "
        "depuis une session graphique";
    // The three texts of env are DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM, in that order. An
    // empty expected means there is nothing to report and Qt may go ahead.
    struct Case {
        DisplayEnv env;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    const std::vector<std::string> plain = {"velmora-zivaze"};
    // A platform setting is a list split at semicolons, with options after a colon.
    // "xcb:nograb;xcb" names nothing but xcb and so needs DISPLAY, while "wayland;xcb" leaves Qt
    // another choice. In the last row -platform has no value after it, so it chooses nothing and
    // the empty environment decides.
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

TEST(DisplayCheck, PlatformFailureNamesItsCause) {
    // Qt's fatal text names no cause; the messages before it do.
    const std::string fatal =
        "This application failed to start because no Qt platform plugin could be initialized. "
        "Reinstalling the application may fix this problem.\n\nAvailable platform plugins are: "
        "minimal, offscreen, xcb.\n";
    // This message looks the same whether a library is missing or the display cannot be reached,
    // so it gives the plugin's name but not the cause.
    const std::string load_xcb =
        "Could not load the Qt platform plugin \"xcb\" in \"\" even though it was found.";
    const std::string missing_lib =
        "libxcb-icccm.so.4: cannot open shared object file: No such file or directory";
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        std::string load_error;  // what the loader says of the named plugin
        std::string expected;
    };
    // The causes are told apart by what is known. A refused connection wins over the load message
    // that follows it and is the one text to quote DISPLAY. A plugin that was found is explained
    // by the loader's reason if there is one, otherwise by a hint to QT_DEBUG_PLUGINS. For a
    // plugin Qt does not have, the list of modules comes from the end of the fatal text.
    const Case cases[] = {
        {"a display named but not reachable",
         {"could not connect to display :7", load_xcb},
         "",
         "impossible d'ouvrir l'affichage graphique (DISPLAY=:7)"},
        {"a library of the plugin missing, on a working display",
         {load_xcb},
         missing_lib,
         "le module d'affichage « xcb » de Qt ne se charge pas : " + missing_lib},
        {"a platform that Qt does not have",
         {"Could not find the Qt platform plugin \"wayland-egl\" in \"\""},
         "",
         "Qt n'a pas de module d'affichage « wayland-egl » (modules présents : minimal, "
         "offscreen, xcb) : vérifie -platform ou QT_QPA_PLATFORM"},
        {"a plugin that loads and still fails",
         {"something else", load_xcb},
         "",
         "le module d'affichage « xcb » de Qt n'a pas pu démarrer (QT_DEBUG_PLUGINS=1 en dit "
         "plus)"},
        {"nothing said before",
         {},
         "",
         "le module d'affichage de Qt n'a pas pu démarrer "
         "(QT_DEBUG_PLUGINS=1 en dit plus)"},
    };
    for (const auto& c : cases) {
        // Takes the place of the real loader, so each row decides what it says, whichever plugin
        // is asked for.
        auto load_error = [&](const std::string&) { return c.load_error; };
        EXPECT_EQ(platform_failure_text(fatal, c.messages, {":7", "", ""}, load_error), c.expected)
            << c.name;
    }
}

TEST(DisplayCheck, PluginLoadErrorIsTheLoadersReason) {
    test::TempDir first;
    test::TempDir second;
    // Found in the second folder only; a file that is no library cannot load.
    test::write_text(second / "platforms/libqbroken.so", "");
    std::string reason =
        platform_plugin_load_error("broken", {first.path().string(), second.path().string()});
    // Only the file name is checked, because the rest of the sentence is the system loader's own
    // wording.
    EXPECT_NE(reason.find("libqbroken.so"), std::string::npos) << reason;
    // A plugin found in no folder gives an empty text, which platform_failure_text takes as no
    // reason from the loader.
    EXPECT_EQ(platform_plugin_load_error("absent", {first.path().string()}), "");
}

}  // namespace
}  // namespace vz

/*
 * Checks how the agent's JSON state becomes the tray's text, and when that text is applied.
 * tray_status maps a single state to a text and a flag, without memory; TrayStatusTracker compares
 * successive states and reports only a changed text, plus whether to show the window for a consent
 * request.
 */
#include <gtest/gtest.h>

#include "tray_status.hpp"

namespace vz {
namespace {

using nlohmann::json;

TEST(TrayStatus, TextTable) {
    struct Case {
        std::optional<json> state;
        TrayStatus expected;
    };
    // A session outranks a consent request, which outranks the link. An empty object counts as
    // present, null as absent. A missing or non-string name becomes "Cet appareil", but an empty
    // one is kept, hence " : disponible". Any link other than exactly "online" reads as
    // connecting.
    const Case cases[] = {
        {std::nullopt, {"VELMORA Zivaze", false}},
        {json::parse(R"({"device_name": "Bureau", "link": "online"})"),
         {"Bureau : disponible", false}},
        {json::parse(R"({"device_name": "", "link": "online"})"), {" : disponible", false}},
        {json::parse(R"({"link": "online"})"), {"Cet appareil : disponible", false}},
        {json::parse(R"({"device_name": 7, "link": "online"})"),
         {"Cet appareil : disponible", false}},
        {json::parse(R"({"device_name": "B", "link": "Online"})"), {"B : connexion…", false}},
        {json::parse(R"({"device_name": "B", "link": "setup"})"), {"B : connexion…", false}},
        {json::parse(R"({"device_name": "B", "link": "connecting"})"), {"B : connexion…", false}},
        {json::parse(R"({"device_name": "B", "link": "unpaired"})"), {"B : connexion…", false}},
        {json::parse(R"({"device_name": "B", "link": "error"})"), {"B : connexion…", false}},
        {json::parse(R"({"device_name": "B", "link": "online", "consent": {"session_id": "s"}})"),
         {"B : demande de contrôle", false}},
        {json::parse(R"({"device_name": "B", "consent": {"session_id": 4}})"),
         {"B : demande de contrôle", false}},
        {json::parse(R"({"device_name": "B", "consent": {}, "session": {}})"),
         {"B : contrôlé à distance", true}},
        {json::parse(R"({"device_name": "B", "link": "online", "consent": null, "session": null})"),
         {"B : disponible", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_status(c.state), c.expected) << (c.state ? c.state->dump() : "none");
    }
    // The three bytes are "…" in UTF-8: no state at all has no ellipsis, while an empty state
    // object counts as connecting.
    EXPECT_EQ(tray_status(std::nullopt).text.find("\xE2\x80\xA6"), std::string::npos);
    EXPECT_NE(tray_status(json::object()).text.find("\xE2\x80\xA6"), std::string::npos);
}

TEST(TrayStatus, MenuItemTextShowsAmpersandsAsWritten) {
    // Where a menu reads "&" as a shortcut mark, "&&" stands for one visible ampersand.
    EXPECT_EQ(menu_item_text("R&D : disponible"), "R&&D : disponible");
    EXPECT_EQ(menu_item_text("&&&"), "&&&&&&");
    EXPECT_EQ(menu_item_text("Poste : connexion…"), "Poste : connexion…");
}

TEST(TrayStatus, AppliesOnlyChangesAndShowsEachNewConsentOnce) {
    auto state = [](const char* consent) {
        json s = {{"device_name", "B"}, {"link", "online"}, {"consent", nullptr}};
        if (consent) {
            s["consent"] = {{"session_id", consent}};
        }
        return std::optional<json>(s);
    };
    TrayStatusTracker tracker;
    // One tracker runs through the steps, so each expectation depends on the steps before it;
    // inserting or moving one changes the later results.
    struct Step {
        std::optional<json> state;
        const char* applied;  // nullptr: nothing to apply
        bool show;
    };
    // Text and window are decided separately: going from "s1" to "s2" leaves the text alone but
    // shows the window. A numeric session_id still gives the consent text, yet shows nothing and
    // makes the tracker forget "s2", which is why the next "s2" shows the window again.
    const Step steps[] = {
        {std::nullopt, "VELMORA Zivaze", false},  // the first pass always applies its text
        {std::nullopt, nullptr, false},
        {state(nullptr), "B : disponible", false},
        {state("s1"), "B : demande de contrôle", true},
        {state("s1"), nullptr, false},
        {state("s1"), nullptr, false},
        {state(nullptr), "B : disponible", false},
        {state("s1"), "B : demande de contrôle", true},  // same id after a pass without one
        {state("s2"), nullptr, true},                    // a different id
        {json::parse(R"({"device_name": "B", "consent": {"session_id": 1}})"), nullptr, false},
        {state("s2"), nullptr, true},
        {std::nullopt, "VELMORA Zivaze", false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        auto pass = tracker.next(steps[i].state);
        if (steps[i].applied) {
            // ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(pass.apply) << i;
            EXPECT_EQ(pass.apply->text, steps[i].applied) << i;
        } else {
            EXPECT_FALSE(pass.apply) << i;
        }
        EXPECT_EQ(pass.show_window, steps[i].show) << i;
    }
}

}  // namespace
}  // namespace vz

// Remote input within the session's permissions: positions, buttons, wheel notches and keys as the
// input backend receives them, the controller's clipboard text, and every refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/fake/fake_platform.hpp"
#include "session/control.hpp"
#include "session/session_context.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using Calls = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

std::string denied(const char* reason) {
    return std::string(R"({"reason":")") + reason + R"(","t":"denied"})";
}

std::string answer(SessionContext& ctx, std::string_view payload) {
    std::string out;
    for (const auto& reply : handle_channel_message(ctx, payload)) {
        out += reply_text(reply);
    }
    return out;
}

TEST(InputMapping, FractionsBecomePixelsOfTheTargetRectangle) {
    struct Case {
        Rect rect;
        double x, y;
        Point pixel;
    };
    const Rect left{-1920, 0, 1920, 1080};  // a screen left of the primary one
    const Rect right{1920, 0, 1280, 720};
    const Case cases[] = {
        {left, 0, 0, {-1920, 0}},
        {left, 1, 1, {-1, 1079}},
        {left, 0.5, 0.5, {-960, 540}},  // 959.5 and 539.5 go up
        {left, -0.5, 3, {-1920, 1079}},
        {left, kNaN, kInf, {-1920, 0}},  // not a number counts as 0, and so does infinity
        {left, -kInf, 1e300, {-1920, 1079}},
        {right, 0, 0, {1920, 0}},
        {right, 1, 0.25, {3199, 180}},         // 179.75 rounds to 180
        {right, 0.0003, 0.9993, {1920, 718}},  // 0.38 and 718.497 round down
        {Rect{7, 9, 1, 1}, 1, 1, {7, 9}},      // one pixel: always that pixel
        {Rect{7, 9, 0, 0}, 1, 1, {7, 9}},
        {Rect{kIntMax - 10, kIntMin, 0xFFFFFFFFu, 100}, 1, -1, {kIntMax, kIntMin}},  // saturates
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_screen_pixel(c.rect, c.x, c.y), c.pixel)
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height << " at "
            << c.x << "," << c.y;
    }
    EXPECT_EQ(scale_unit(1, 0xFFFFFFFFu), kIntMax);
    EXPECT_EQ(scale_unit(0.5, 1920), 960);
}

TEST(InputMapping, WheelDeltasBecomeNotches) {
    const std::pair<double, std::int32_t> cases[] = {
        {0, 0},     {30, 0},   {49.99, 0}, {50, 1},    {120, 1},  {149.9, 1}, {150, 2},
        {349, 3},   {350, 4},  {400, 4},   {950, 4},   {-50, -1}, {-120, -1}, {-249, -2},
        {-950, -4}, {kNaN, 0}, {kInf, 0},  {-kInf, 0}, {1e300, 4}};
    for (const auto& [delta, notches] : cases) {
        EXPECT_EQ(wheel_steps(delta), notches) << delta;
    }
}

TEST(InputMapping, KeysByNameThenFunctionNumberThenCharacter) {
    struct Case {
        const char* code;
        const char* key;
        std::optional<KeyCode> expected;
    };
    const Case cases[] = {
        // Every named code, whatever `key` holds; left and right are one key.
        {"AltLeft", "Alt", NamedKey::alt},
        {"AltRight", "AltGraph", NamedKey::alt},
        {"Backspace", "x", NamedKey::backspace},
        {"CapsLock", "CapsLock", NamedKey::caps_lock},
        {"ControlLeft", "Control", NamedKey::control},
        {"ControlRight", "Control", NamedKey::control},
        {"Delete", "Delete", NamedKey::delete_key},
        {"ArrowDown", "ArrowDown", NamedKey::down},
        {"End", "End", NamedKey::end},
        {"Escape", "Escape", NamedKey::escape},
        {"Home", "Home", NamedKey::home},
        {"Insert", "Insert", NamedKey::insert},
        {"ArrowLeft", "ArrowLeft", NamedKey::left},
        {"MetaLeft", "Meta", NamedKey::meta},
        {"MetaRight", "Meta", NamedKey::meta},
        {"PageDown", "PageDown", NamedKey::page_down},
        {"PageUp", "PageUp", NamedKey::page_up},
        {"Enter", "Enter", NamedKey::enter},
        {"NumpadEnter", "Enter", NamedKey::enter},
        {"ArrowRight", "ArrowRight", NamedKey::right},
        {"ShiftLeft", "Shift", NamedKey::shift},
        {"ShiftRight", "Shift", NamedKey::shift},
        {"Space", " ", NamedKey::space},
        {"Tab", "Tab", NamedKey::tab},
        {"ArrowUp", "ArrowUp", NamedKey::up},
        {"shiftleft", "Shift", std::nullopt},  // compared exactly: then `key` is not one character
        // Function keys by number, leading zeros allowed.
        {"F1", "F1", FunctionKey{1}},
        {"F05", "F5", FunctionKey{5}},
        {"F000000000000000000012", "F12", FunctionKey{12}},
        {"F13", "F13", std::nullopt},
        {"F99999999999999999999", "", std::nullopt},
        {"F0", "0", U'0'},  // F0 and a lone F go on to the character
        {"F", "F", U'F'},
        {"F1a", "", std::nullopt},
        // One character, not a control character.
        {"KeyA", "a", U'a'},
        {"KeyA", "A", U'A'},
        {"", "é", U'é'},
        {"KeyQ", "ж", U'ж'},
        {"Digit1", "😀", U'😀'},  // one character, two UTF-16 units on the page
        {"Backquote", "\u00a0", U'\u00a0'},
        {"KeyQ", "", std::nullopt},
        {"KeyQ", "ab", std::nullopt},
        {"KeyQ", "e\u0301", std::nullopt},  // two code points, one glyph
        {"KeyQ", "\t", std::nullopt},
        {"KeyQ", "\x7f", std::nullopt},
        {"KeyQ", "\u0085", std::nullopt},
        {"KeyQ", "\xc3", std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_key(c.code, c.key), c.expected) << c.code << " / " << c.key;
    }
}

class Input : public ::testing::Test {
  protected:
    void clear_calls() {
        std::lock_guard lock(rig.desktop->mutex);
        rig.desktop->input_calls.clear();
    }

    test::SessionRig rig;
};

TEST_F(Input, EventsReachTheBackendOnTheScreenShown) {
    auto ctx = rig.make(test::all_permissions());
    struct Case {
        const char* payload;
        Calls calls;
        std::string reply;
    };
    // The session starts on the primary screen, the second one (1280, 0, 1920x1080).
    const Case on_primary[] = {
        {R"({"t":"move","x":0,"y":0})", {"move 1280 0"}, ""},
        {R"({"t":"move","x":1,"y":1})", {"move 3199 1079"}, ""},
        {R"({"t":"down","x":0.5,"y":0.5,"button":0})", {"move 2240 540", "button 0 down"}, ""},
        {R"({"t":"up","x":0.5,"y":0.5,"button":0})", {"move 2240 540", "button 0 up"}, ""},
        {R"({"t":"down","x":0,"y":0,"button":4})", {"move 1280 0", "button 4 down"}, ""},
        {R"({"t":"up","x":0,"y":0,"button":2})", {"move 1280 0", "button 2 up"}, ""},
        // An unknown button: the pointer moves all the same.
        {R"({"t":"down","x":1,"y":0,"button":9})", {"move 3199 0"}, denied(denied::kUnknownButton)},
        {R"({"t":"wheel","dx":0,"dy":120})", {"wheel 0 1"}, ""},
        {R"({"t":"wheel","dx":-250,"dy":-950})", {"wheel -3 -4"}, ""},
        {R"({"t":"wheel","dx":30,"dy":-49})", {}, ""},  // less than half a notch: nothing at all
        {R"({"t":"key","down":true,"code":"ShiftRight","key":"Shift"})", {"key Shift down"}, ""},
        {R"({"t":"key","down":false,"code":"ShiftLeft","key":"Shift"})", {"key Shift up"}, ""},
        {R"({"t":"key","down":true,"code":"F05","key":"F5"})", {"key F5 down"}, ""},
        {R"({"t":"key","down":true,"code":"KeyQ","key":"a"})", {"key a down"}, ""},
        {R"({"t":"key","down":true,"code":"","key":"é"})", {"key é down"}, ""},
        // A release that matches no key held lets go of the key pressed without a code.
        {R"({"t":"key","down":false,"code":"KeyE","key":"中"})", {"key é up"}, ""},
        {R"({"t":"key","down":false,"code":"KeyE","key":"中"})", {"key 中 up"}, ""},
        // A physical key lets go of the character it pressed, even when Shift changed its `key`
        // in between; a second release goes by `key` again.
        {R"({"t":"key","down":true,"code":"BracketLeft","key":"ü"})", {"key ü down"}, ""},
        {R"({"t":"key","down":false,"code":"BracketLeft","key":"Ü"})", {"key ü up"}, ""},
        {R"({"t":"key","down":false,"code":"BracketLeft","key":"Ü"})", {"key Ü up"}, ""},
        // Two characters under one key, the second not released by anyone else: the key's
        // release lets go of both, in press order; a repeated press is remembered once.
        {R"({"t":"key","down":true,"code":"KeyE","key":"é"})", {"key é down"}, ""},
        {R"({"t":"key","down":true,"code":"KeyE","key":"É"})", {"key É down"}, ""},
        {R"({"t":"key","down":true,"code":"KeyE","key":"é"})", {"key é down"}, ""},
        {R"({"t":"key","down":false,"code":"KeyE","key":"e"})", {"key é up", "key É up"}, ""},
        {R"({"t":"key","down":true,"code":"F13","key":"F13"})", {}, denied(denied::kUnknownKey)},
        {R"({"t":"key","down":true,"code":"Tab","key":"\t"})", {"key Tab down"}, ""},
        {R"({"t":"key","down":true,"code":"KeyQ","key":"\t"})", {}, denied(denied::kUnknownKey)},
    };
    // After "screen" 0, the same fractions land on the first screen (0, 0, 1280x720).
    const Case on_first[] = {
        {R"({"t":"move","x":1,"y":1})", {"move 1279 719"}, ""},
        {R"({"t":"down","x":0.5,"y":0.5,"button":1})", {"move 640 360", "button 1 down"}, ""},
    };
    auto run = [&](const auto& cases) {
        for (const Case& c : cases) {
            clear_calls();
            EXPECT_EQ(answer(*ctx, c.payload), c.reply) << c.payload;
            EXPECT_EQ(rig.desktop->calls(), c.calls) << c.payload;
        }
    };
    run(on_primary);
    EXPECT_FALSE(ctx->stats_enabled.load()) << "input never turns the statistics on";
    ASSERT_EQ(handle_channel_message(*ctx, R"({"t":"screen","index":0})").size(), 1u);
    run(on_first);
}

TEST_F(Input, KeysDownKeepOnlyKeyNamesAndAtMost256Keys) {
    auto ctx = rig.make(test::all_permissions());
    auto press = [&](const std::string& code, bool down = true) {
        return answer(
            *ctx,
            nlohmann::json{{"t", "key"}, {"down", down}, {"code", code}, {"key", "x"}}.dump());
    };
    const std::string refused = denied(denied::kUnknownKey);
    struct Case {
        std::string code;
        std::string reply;
    };
    const Case codes[] = {
        {std::string(32, 'K'), ""},
        {std::string(33, 'K'), refused},
        {std::string(60000, 'K'), refused},
        {"Key-A", refused},
        {"Key A", refused},
        {"Digité", refused},
    };
    for (const Case& c : codes) {
        EXPECT_EQ(press(c.code), c.reply) << c.code.substr(0, 40);
    }
    EXPECT_EQ(ctx->keys_down.size(), 1u);

    // Full at 256 keys: a further key is refused until one of them is released.
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(press("Key" + std::to_string(i)), "") << i;
    }
    EXPECT_EQ(press("KeyMore"), refused);
    EXPECT_EQ(press("Key7"), "") << "a repeat of a key that is down";
    EXPECT_EQ(ctx->keys_down.size(), 256u);
    // "x" stays down while another physical key holds it.
    clear_calls();
    EXPECT_EQ(press("Key7", false), "");
    EXPECT_EQ(rig.desktop->calls(), Calls{});
    EXPECT_EQ(press("KeyMore"), "");
}

// Releases that do not say what their press said, as pages and key remappers send them: each
// lets go of what its press put down, none is refused, and nothing stays down.
TEST_F(Input, EveryPressIsLetGoByItsRelease) {
    auto ctx = rig.make(test::all_permissions());
    auto key = [](bool down, const std::string& code, const std::string& key) {
        return nlohmann::json{{"t", "key"}, {"down", down}, {"code", code}, {"key", key}}.dump();
    };
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        Calls releases;   // the backend's releases, in order
        int refused = 0;  // presses refused, and releases that find nothing down
    };
    const Case cases[] = {
        {"é up as Unidentified",
         {key(true, "", "é"), key(false, "", "Unidentified")},
         {"key é up"}},
        {"ß down, ẞ up", {key(true, "", "ß"), key(false, "", "ẞ")}, {"key ß up"}},
        {"Shift up without its code",
         {key(true, "ShiftLeft", "Shift"), key(false, "", "Shift")},
         {"key Shift up"}},
        {"Space up by its value", {key(true, "Space", " "), key(false, "", " ")}, {"key Space up"}},
        {"F5 up by its value", {key(true, "F5", "F5"), key(false, "", "F5")}, {"key F5 up"}},
        // The first release that matches nothing lets go of every key pressed without a code;
        // the next one finds nothing left to release.
        {"a key remapper",
         {key(true, "", "ë"), key(false, "", nul), key(true, "", "«"), key(true, "", "à"),
          key(false, "", nul), key(false, "", nul)},
         {"key ë up", "key « up", "key à up"},
         1},
        {"the remapper's keys between held Shift",
         {key(true, "ShiftLeft", "Shift"), key(true, "", "É"), key(false, "", nul),
          key(false, "ShiftLeft", "Shift")},
         {"key É up", "key Shift up"}},
        {"both Shift keys: down until the last goes up",
         {key(true, "ShiftLeft", "Shift"), key(true, "ShiftRight", "Shift"),
          key(false, "ShiftLeft", "Shift"), key(false, "ShiftRight", "Shift")},
         {"key Shift up"}},
        {"a character by its key, the code lost",
         {key(true, "KeyQ", "a"), key(false, "", "a")},
         {"key a up"}},
        {"a coded press let go as Unidentified",
         {key(true, "KeyA", "a"), key(false, "", "Unidentified")},
         {"key a up"}},
        {"AltGraph let go without its code",
         {key(true, "AltRight", "AltGraph"), key(false, "", "AltGraph")},
         {"key Alt up"}},
        {"a letter let go in the other case",
         {key(true, "KeyX", "ж"), key(false, "", "Ж")},
         {"key ж up"}},
        {"two presses without a code, one release",
         {key(true, "", "a"), key(true, "", "b"), key(false, "", "b")},
         {"key a up", "key b up"}},
        // Without a code, a release that matches nothing may be that of any key held.
        {"Unidentified lets go of all",
         {key(true, "ShiftLeft", "Shift"), key(true, "KeyA", "A"), key(false, "", "Unidentified")},
         {"key Shift up", "key A up"}},
        // With a code no press had, it is not taken for another key's release.
        {"a release of a key never pressed",
         {key(true, "KeyA", "a"), key(false, "KeyB", "b"), key(false, "KeyA", "a")},
         {"key b up", "key a up"}},
        // A refused press's release is its own: Control stays down for the "c" that follows.
        {"a refused press without a code",
         {key(true, "ControlLeft", "Control"), key(true, "", "Unidentified"),
          key(false, "", "Unidentified"), key(true, "KeyC", "c"), key(false, "KeyC", "c"),
          key(false, "ControlLeft", "Control")},
         {"key c up", "key Control up"},
         1},
        {"a refused press with a code",
         {key(true, "ControlLeft", "Control"), key(true, "Key-1", "x"), key(false, "Key-1", "x"),
          key(false, "ControlLeft", "Control")},
         {"key Control up"},
         1},
        // Absorbed once: the next such release is again one that matches nothing.
        {"a refused press, then a lost code",
         {key(true, "", "Unidentified"), key(true, "KeyA", "a"), key(false, "", "Unidentified"),
          key(false, "", "Unidentified")},
         {"key a up"},
         1},
    };
    for (const Case& c : cases) {
        clear_calls();
        int refused = 0;
        for (const std::string& m : c.messages) {
            const std::string reply = answer(*ctx, m);
            if (reply == denied(denied::kUnknownKey)) {
                ++refused;
            } else {
                EXPECT_EQ(reply, "") << c.name << ": " << m;
            }
        }
        EXPECT_EQ(refused, c.refused) << c.name;
        Calls releases;
        for (const std::string& call : rig.desktop->calls()) {
            if (call.ends_with(" up")) {
                releases.push_back(call);
            }
        }
        EXPECT_EQ(releases, c.releases) << c.name;
        EXPECT_EQ(rig.desktop->held_now(), Calls{}) << c.name;
        EXPECT_TRUE(ctx->keys_down.empty()) << c.name;
    }
}

// A controller floods "control" while it holds Shift, a letter and a button: the releases it
// sends during the flood may be dropped, but nothing stays down, and once the flood has drained
// the next ping is answered.
TEST_F(Input, AFloodOnControlLeavesNothingDown) {
    auto ctx = rig.make(test::all_permissions());
    auto control = std::make_shared<test::FakeDataChannel>("control");
    on_data_channel(ctx, control);
    control->open();
    boost::asio::io_context strand;  // runs only when the test says: the handler is behind
    std::vector<std::string> log;
    auto inbox = control->inbox(
        [&](std::function<void()> turn) { boost::asio::post(strand, std::move(turn)); },
        [&](const std::string& line) { log.push_back(line); });
    auto send = [&](std::string text) { inbox->push(ChannelMessage{false, std::move(text)}); };
    auto run = [&] {
        strand.restart();
        strand.run();
    };
    send(R"({"t":"key","down":true,"code":"ShiftLeft","key":"Shift"})");
    send(R"({"t":"key","down":true,"code":"KeyQ","key":"Q"})");
    send(R"({"t":"down","x":0.5,"y":0.5,"button":0})");
    run();
    EXPECT_EQ(rig.desktop->held_now(), (Calls{"key Shift", "key Q", "button 0"}));

    for (int i = 0; i < 3000; ++i) {
        send(R"({"t":"wheel","dx":0,"dy":120})");
    }
    send(R"({"t":"key","down":false,"code":"KeyQ","key":"Q"})");
    send(R"({"t":"key","down":false,"code":"ShiftLeft","key":"Shift"})");
    send(R"({"t":"up","x":0.5,"y":0.5,"button":0})");
    send(R"({"t":"ping","id":7})");
    run();
    EXPECT_EQ(log.size(), 1u) << "the flood is logged";
    EXPECT_EQ(rig.desktop->held_now(), Calls{});
    EXPECT_TRUE(ctx->keys_down.empty());

    // Drained: keys work again and the next ping is answered.
    send(R"({"t":"key","down":true,"code":"KeyW","key":"w"})");
    send(R"({"t":"key","down":false,"code":"KeyW","key":"w"})");
    send(R"({"t":"ping","id":8})");
    run();
    EXPECT_EQ(control->texts().back(), R"({"id":8,"t":"pong"})");
    EXPECT_EQ(rig.desktop->held_now(), Calls{});
    EXPECT_EQ(rig.desktop->calls().back(), "key w up");
}

// The session's clock, moved by the test.
class HandClock final : public StreamClock {
  public:
    test::Clock::time_point now() override {
        return test::Clock::time_point(test::Clock::duration(t_.load()));
    }
    void sleep_for(test::Clock::duration d, FrameSlot<Frame>&) override { advance(d); }
    void advance(test::Clock::duration d) { t_ += d.count(); }

  private:
    std::atomic<test::Clock::rep> t_{test::Clock::duration(std::chrono::hours(1)).count()};
};

// A controller that goes silent while it holds a key and a button (its browser frozen or
// killed) loses both once the limit has passed; one that keeps pinging keeps them as long as it
// holds them; every message counts, on any channel.
TEST_F(Input, ASilentControllerHoldsNothingForLong) {
    HandClock clock;
    auto setup = rig.setup(test::all_permissions());
    setup.clock = &clock;
    setup.timers.silence_check = std::chrono::hours(1);  // the test looks itself
    auto ctx = make_session_context(std::move(setup));
    test::SessionRig::settle_clipboard(*ctx);
    auto control = std::make_shared<test::FakeDataChannel>("control");
    auto say = [&](const char* text) {
        on_control_message(*ctx, control, ChannelMessage{false, text});
    };
    const auto limit = ctx->timers.controller_silence;
    EXPECT_EQ(limit, std::chrono::seconds(5));
    say(R"({"t":"key","down":true,"code":"ShiftLeft","key":"Shift"})");
    say(R"({"t":"down","x":0.5,"y":0.5,"button":0})");
    const Calls holding{"key Shift", "button 0"};
    for (int i = 0; i < 30; ++i) {
        clock.advance(std::chrono::seconds(2));
        if (i % 2 == 0) {
            say(R"({"t":"ping","id":1})");
        } else {
            on_pointer_message(*ctx, ChannelMessage{false, R"({"t":"move","x":0.5,"y":0.5})"});
        }
        EXPECT_FALSE(release_if_controller_silent(*ctx));
    }
    EXPECT_EQ(rig.desktop->held_now(), holding);

    clock.advance(limit - std::chrono::milliseconds(1));
    EXPECT_FALSE(release_if_controller_silent(*ctx));
    EXPECT_EQ(rig.desktop->held_now(), holding);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(release_if_controller_silent(*ctx));
    EXPECT_EQ(rig.desktop->held_now(), Calls{});
    EXPECT_TRUE(ctx->keys_down.empty());
    EXPECT_EQ(ctx->buttons_down, 0);
    // Nothing held: nothing to let go, however long the silence.
    clock.advance(std::chrono::hours(1));
    EXPECT_FALSE(release_if_controller_silent(*ctx));

    // The session goes on: the controller presses again, and its release is taken as usual.
    say(R"({"t":"key","down":true,"code":"KeyQ","key":"q"})");
    EXPECT_EQ(rig.desktop->held_now(), Calls{"key q"});
    say(R"({"t":"key","down":false,"code":"KeyQ","key":"q"})");
    EXPECT_EQ(rig.desktop->held_now(), Calls{});
}

// The session's own watch does it, without being asked.
TEST_F(Input, TheSessionWatchesForASilentController) {
    HandClock clock;
    auto setup = rig.setup(test::all_permissions());
    setup.clock = &clock;
    setup.timers.silence_check = std::chrono::milliseconds(1);
    auto ctx = make_session_context(std::move(setup));
    auto control = std::make_shared<test::FakeDataChannel>("control");
    on_control_message(
        *ctx, control,
        ChannelMessage{false, R"({"t":"key","down":true,"code":"Backspace","key":"Backspace"})"});
    EXPECT_EQ(rig.desktop->held_now(), Calls{"key Backspace"});
    clock.advance(ctx->timers.controller_silence);
    EXPECT_TRUE(test::eventually([&] { return rig.desktop->held_now().empty(); }));
}

TEST_F(Input, EachKindNeedsItsPermission) {
    struct Case {
        const char* payload;
        Permission needed;
    };
    const Case cases[] = {
        {R"({"t":"move","x":0.5,"y":0.5})", Permission::ControlMouse},
        {R"({"t":"down","x":0.5,"y":0.5,"button":0})", Permission::ControlMouse},
        {R"({"t":"up","x":0.5,"y":0.5,"button":9})", Permission::ControlMouse},
        {R"({"t":"wheel","dx":0,"dy":120})", Permission::ControlMouse},
        {R"({"t":"key","down":true,"code":"KeyA","key":"a"})", Permission::ControlKeyboard},
        {R"({"t":"key","down":true,"code":"F13","key":"F13"})", Permission::ControlKeyboard},
        {R"({"t":"clip","text":"bonjour"})", Permission::ControlKeyboard},
    };
    for (const Case& c : cases) {
        PermissionSet granted = test::all_permissions();
        granted.erase(c.needed);
        auto ctx = rig.make(granted);
        clear_calls();
        EXPECT_EQ(answer(*ctx, c.payload), denied(denied::kPermission)) << c.payload;
        EXPECT_TRUE(rig.desktop->calls().empty()) << c.payload;
        EXPECT_EQ(rig.desktop->clipboard, std::nullopt) << c.payload;
        EXPECT_FALSE(ctx->stats_enabled.load()) << c.payload;
    }

    // Without an input backend, input is unavailable: that comes before the permissions.
    auto setup = rig.setup({});
    setup.input = std::make_shared<SharedInput>();
    auto no_input = make_session_context(std::move(setup));
    EXPECT_EQ(answer(*no_input, R"({"t":"move","x":0,"y":0})"), denied(denied::kNoInput));
    EXPECT_EQ(answer(*no_input, R"({"t":"key","down":true,"code":"KeyA","key":"a"})"),
              denied(denied::kNoInput));
}

TEST_F(Input, EveryRefusalOnControlIsAnsweredAndLoggedAndPointerAnswersNothing) {
    auto ctx = rig.make({Permission::ViewScreen});
    auto control = std::make_shared<test::FakeDataChannel>("control");
    control->open();
    const char* payloads[] = {
        R"({"t":"move","x":0.5,"y":0.5})",
        R"({"t":"move","x":0.5,"y":0.5})",
        R"({"t":"key","down":true,"code":"KeyA","key":"a"})",
        R"({"t":"clip","text":"x"})",
        R"({"t":"screen","index":5})",
        "pas du JSON",
    };
    testing::internal::CaptureStderr();
    for (const char* payload : payloads) {
        on_control_message(*ctx, control, ChannelMessage{false, payload});
    }
    // One "denied" for each refused text, in order: no refusal is merged or held back.
    const Calls replies = {
        denied(denied::kPermission), denied(denied::kPermission),    denied(denied::kPermission),
        denied(denied::kPermission), denied(denied::kUnknownScreen), denied(denied::kUnreadable),
    };
    EXPECT_EQ(control->texts(), replies);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[session] commande refusée : \"permission refusée\"\n"
              "[session] commande refusée : \"permission refusée\"\n"
              "[session] commande refusée : \"permission refusée\"\n"
              "[session] commande refusée : \"permission refusée\"\n"
              "[session] commande refusée : \"écran inconnu\"\n"
              "[session] commande refusée : \"commande illisible\"\n");

    // On "pointer": moves only, silently refused without control_mouse.
    testing::internal::CaptureStderr();
    on_pointer_message(*ctx, ChannelMessage{false, R"({"t":"move","x":0,"y":0})"});
    EXPECT_TRUE(rig.desktop->calls().empty());
    auto mouse = rig.make(test::all_permissions());
    on_pointer_message(*mouse, ChannelMessage{true, R"({"t":"move","x":1,"y":0})"});
    on_pointer_message(*mouse, ChannelMessage{false, R"({"t":"down","x":0,"y":0,"button":0})"});
    on_pointer_message(*mouse, ChannelMessage{false, R"({"t":"key","down":true,"code":"Tab"})"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.desktop->calls(), (Calls{"move 3199 0"}));
}

TEST_F(Input, ClipWritesTheHostClipboardUpToTheLimit) {
    auto ctx = rig.make({Permission::ControlKeyboard});
    auto clip = [](const std::string& text) {
        return nlohmann::json{{"t", "clip"}, {"text", text}}.dump();
    };
    auto clipboard = [&] {
        std::lock_guard lock(rig.desktop->mutex);
        return rig.desktop->clipboard;
    };

    EXPECT_EQ(answer(*ctx, clip("bonjour é \"\n")), "");
    EXPECT_EQ(clipboard(), "bonjour é \"\n");
    EXPECT_EQ(ctx->last_clip_text, "bonjour é \"\n");  // what the watch will not send back
    EXPECT_FALSE(ctx->stats_enabled.load());

    const std::string largest(kClipboardTextMax, 'z');
    EXPECT_EQ(answer(*ctx, clip(largest)), "");
    EXPECT_EQ(clipboard(), largest);
    EXPECT_EQ(answer(*ctx, clip(largest + "z")), denied(denied::kClipTooBig));
    EXPECT_EQ(clipboard(), largest);
    EXPECT_EQ(answer(*ctx, clip("")), "");
    EXPECT_EQ(clipboard(), "");

    rig.desktop->clipboard_refuses = true;
    EXPECT_EQ(answer(*ctx, clip("refusé")), denied(denied::kNoClipboard));
    EXPECT_EQ(ctx->last_clip_text, "");

    auto setup = rig.setup({Permission::ControlKeyboard});
    setup.clipboard_factory = nullptr;
    auto without_clipboard = make_session_context(std::move(setup));
    EXPECT_EQ(answer(*without_clipboard, clip("x")), denied(denied::kNoClipboard));
}

}  // namespace
}  // namespace vz

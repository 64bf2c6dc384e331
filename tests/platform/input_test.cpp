// The XTest input backend, observed by a full-screen test window that has the keyboard focus.
// GoogleTest before Xlib, which defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"
#include "x_test_support.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace vz {
namespace {

using test::wait_event;

class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VZ_SKIP_WITHOUT_DISPLAY();
        d_ = open_display();
        ASSERT_TRUE(d_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           PointerMotionMask | StructureNotifyMask;
        window_ =
            XCreateWindow(d(), DefaultRootWindow(d()), 0, 0, 1920, 1080, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(d(), window_);
        ASSERT_TRUE(wait_event(d(), [](const XEvent& e) { return e.type == MapNotify; }));
        XSetInputFocus(d(), window_, RevertToPointerRoot, CurrentTime);
        XSync(d(), False);
        auto backend = input_backend_new();
        ASSERT_TRUE(backend) << backend.error().text();
        input_ = std::move(backend).value();
        input_->move_to(960, 540);
        ASSERT_TRUE(next(MotionNotify));
    }

    void TearDown() override {
        input_.reset();
        if (d_ && window_) {
            XDestroyWindow(d(), window_);
            XSync(d(), False);
        }
    }

    Display* d() { return d_.get(); }

    std::optional<XEvent> next(int type) {
        return wait_event(d(), [type](const XEvent& e) { return e.type == type; });
    }

    // The key and button events that arrive before the pointer reaches a sentinel position.
    std::vector<std::string> events_until_sentinel() {
        input_->move_to(7, 7);
        std::vector<std::string> seen;
        wait_event(d(), [&](const XEvent& e) {
            switch (e.type) {
                case KeyPress:
                    seen.push_back("key down " + std::to_string(e.xkey.keycode));
                    break;
                case KeyRelease:
                    seen.push_back("key up " + std::to_string(e.xkey.keycode));
                    break;
                case ButtonPress:
                    seen.push_back("button down " + std::to_string(e.xbutton.button));
                    break;
                case ButtonRelease:
                    seen.push_back("button up " + std::to_string(e.xbutton.button));
                    break;
                case MotionNotify:
                    return e.xmotion.x_root == 7 && e.xmotion.y_root == 7;
            }
            return false;
        });
        return seen;
    }

    // The keycode whose first level carries the keysym in the server's keymap now; 0 when none.
    int keycode_carrying(KeySym sym) {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(d(), &min, &max);
        KeySym* syms = XGetKeyboardMapping(d(), static_cast<::KeyCode>(min), max - min + 1, &per);
        int found = 0;
        for (int k = min; syms && per > 0 && k <= max && found == 0; ++k) {
            found = syms[(k - min) * per] == sym ? k : 0;
        }
        XFree(syms);
        return found;
    }

    bool left_button_down() {
        ::Window root, child;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(d(), DefaultRootWindow(d()), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return (mask & Button1Mask) != 0;
    }

    // How many agents' records of what they hold the root window has.
    int records() {
        int n = 0, found = 0;
        Atom* atoms = XListProperties(d(), DefaultRootWindow(d()), &n);
        for (int i = 0; i < n; ++i) {
            char* name = XGetAtomName(d(), atoms[i]);
            found += std::string_view(name).starts_with("_ZIVAZE_INPUT_");
            XFree(name);
        }
        XFree(atoms);
        return found;
    }

    // An agent's input in a process of its own (input_holder.cpp), holding what `holds` names.
    std::unique_ptr<test::Child> holder(std::vector<std::string> holds) {
        const char* program = std::getenv("VZ_INPUT_HOLDER");
        EXPECT_TRUE(program) << "VZ_INPUT_HOLDER is not set";
        holds.insert(holds.begin(), program ? program : "false");
        auto child = std::make_unique<test::Child>(holds);
        EXPECT_TRUE(child->wait_for_output("held\n")) << "the holder did not hold";
        return child;
    }

    // Ends a holder with a signal and waits until it is gone.
    static void end(test::Child& holder, int signal) {
        kill(holder.pid(), signal);
        std::string out;
        holder.read_all(out);
    }

    // The keysym the server's keymap has now at a keycode's first level.
    KeySym mapped(unsigned keycode) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d(), static_cast<::KeyCode>(keycode), 1, &per);
        KeySym sym = syms && per > 0 ? syms[0] : NoSymbol;
        XFree(syms);
        return sym;
    }

    DisplayPtr d_;
    ::Window window_ = None;
    std::unique_ptr<InputBackend> input_;
};

TEST_F(InputTest, KeyTableGivesThePhysicalKeys) {
    struct Row {
        KeyCode key;
        const char* keysym;
        unsigned evdev;  // Linux KEY_* code; X keycode = evdev + 8
    };
    const Row table[] = {
        {NamedKey::alt, "Alt_L", 56},
        {NamedKey::backspace, "BackSpace", 14},
        {NamedKey::caps_lock, "Caps_Lock", 58},
        {NamedKey::control, "Control_L", 29},
        {NamedKey::delete_key, "Delete", 111},
        {NamedKey::down, "Down", 108},
        {NamedKey::end, "End", 107},
        {NamedKey::escape, "Escape", 1},
        {NamedKey::home, "Home", 102},
        {NamedKey::insert, "Insert", 110},
        {NamedKey::left, "Left", 105},
        {NamedKey::meta, "Super_L", 125},
        {NamedKey::page_down, "Next", 109},
        {NamedKey::page_up, "Prior", 104},
        {NamedKey::enter, "Return", 28},
        {NamedKey::right, "Right", 106},
        {NamedKey::shift, "Shift_L", 42},
        {NamedKey::space, "space", 57},
        {NamedKey::tab, "Tab", 15},
        {NamedKey::up, "Up", 103},
        {FunctionKey{1}, "F1", 59},
        {FunctionKey{2}, "F2", 60},
        {FunctionKey{3}, "F3", 61},
        {FunctionKey{4}, "F4", 62},
        {FunctionKey{5}, "F5", 63},
        {FunctionKey{6}, "F6", 64},
        {FunctionKey{7}, "F7", 65},
        {FunctionKey{8}, "F8", 66},
        {FunctionKey{9}, "F9", 67},
        {FunctionKey{10}, "F10", 68},
        {FunctionKey{11}, "F11", 87},
        {FunctionKey{12}, "F12", 88},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.keysym);
        EXPECT_EQ(x11::keysym_of(row.key), XStringToKeysym(row.keysym));
        input_->key(row.key, true);
        input_->key(row.key, false);
        // Caps Lock toggles; press it twice so the lock ends where it began.
        if (std::holds_alternative<NamedKey>(row.key) &&
            std::get<NamedKey>(row.key) == NamedKey::caps_lock) {
            input_->key(row.key, true);
            input_->key(row.key, false);
        }
        auto seen = events_until_sentinel();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], "key down " + std::to_string(row.evdev + 8));
        EXPECT_EQ(seen[1], "key up " + std::to_string(row.evdev + 8));
    }
}

TEST_F(InputTest, MovesThePointerAndReadsItBack) {
    Size size = input_->display_size();
    ASSERT_EQ(size, (Size{1920, 1080}));
    input_->move_to(static_cast<std::int32_t>(size.width / 4),
                    static_cast<std::int32_t>(size.height / 4));
    auto motion = next(MotionNotify);
    ASSERT_TRUE(motion);
    EXPECT_EQ(motion->xmotion.x_root, 480);
    EXPECT_EQ(motion->xmotion.y_root, 270);
    EXPECT_EQ(input_->cursor_position(), (Point{480, 270}));

    // Outside the desktop the pointer stops at its edge.
    input_->move_to(-50, 5000);
    EXPECT_EQ(input_->cursor_position(), (Point{0, 1079}));
}

TEST_F(InputTest, ButtonsAndWheel) {
    const std::array<unsigned, 5> x_buttons = {1, 2, 3, 8, 9};
    for (std::uint8_t b = 0; b < 5; ++b) {
        input_->button(b, true);
        input_->button(b, false);
        EXPECT_EQ(events_until_sentinel(),
                  (std::vector<std::string>{"button down " + std::to_string(x_buttons[b]),
                                            "button up " + std::to_string(x_buttons[b])}))
            << "button " << int{b};
    }
    input_->button(5, true);
    EXPECT_TRUE(events_until_sentinel().empty());

    struct Case {
        std::int32_t h, v;
        std::vector<unsigned> clicks;
    };
    const Case cases[] = {
        {0, 2, {5, 5}}, {0, -1, {4}}, {-1, 1, {5, 6}}, {2, 0, {7, 7}}, {0, 0, {}},
    };
    for (const auto& c : cases) {
        input_->wheel(c.h, c.v);
        std::vector<std::string> expected;
        for (unsigned b : c.clicks) {
            expected.push_back("button down " + std::to_string(b));
            expected.push_back("button up " + std::to_string(b));
        }
        EXPECT_EQ(events_until_sentinel(), expected) << "wheel " << c.h << "," << c.v;
    }
}

TEST_F(InputTest, CharactersFromTheKeymapOrOnSpareKeycodes) {
    const std::string a = std::to_string(XKeysymToKeycode(d(), XK_a));
    const std::string shift = std::to_string(XKeysymToKeycode(d(), XK_Shift_L));
    // In the keymap: the key at the level that gives the character, whatever Shift is held.
    struct Case {
        bool shift_held;
        char32_t c;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {false, U'a', {"key down " + a, "key up " + a}},
        {false, U'A', {"key down " + shift, "key down " + a, "key up " + shift, "key up " + a}},
        {true, U'A', {"key down " + a, "key up " + a}},
        {true, U'a', {"key up " + shift, "key down " + a, "key down " + shift, "key up " + a}},
    };
    for (const Case& c : cases) {
        if (c.shift_held) {
            input_->key(NamedKey::shift, true);
            events_until_sentinel();
        }
        input_->key(c.c, true);
        input_->key(c.c, false);
        EXPECT_EQ(events_until_sentinel(), c.events) << c.shift_held << " " << char(c.c);
        if (c.shift_held) {
            input_->key(NamedKey::shift, false);
            events_until_sentinel();
        }
    }
    const unsigned key_a = XKeysymToKeycode(d(), XK_a);

    // Not in the US keymap: a spare keycode carries the character while it is typed.
    auto type = [&](char32_t c) {
        input_->key(c, true);
        input_->key(c, false);
        auto seen = events_until_sentinel();
        EXPECT_EQ(seen.size(), 2u);
        unsigned keycode = seen.empty() ? 0 : std::stoul(seen[0].substr(9));
        EXPECT_EQ(seen, (std::vector<std::string>{"key down " + std::to_string(keycode),
                                                  "key up " + std::to_string(keycode)}));
        return keycode;
    };
    unsigned e_acute = type(U'é');
    unsigned smiley = type(U'😀');
    EXPECT_NE(e_acute, key_a);
    EXPECT_NE(e_acute, smiley);
    // The second character took another keycode: a client still reading the first key event
    // finds é there.
    EXPECT_EQ(mapped(e_acute), 0xE9u);
    EXPECT_EQ(mapped(smiley), 0x101F600u);
    EXPECT_EQ(type(U'é'), e_acute);

    input_->release_all();
    EXPECT_EQ(mapped(e_acute), static_cast<KeySym>(NoSymbol));
    EXPECT_EQ(mapped(smiley), static_cast<KeySym>(NoSymbol));
}

// The controller's auto-repeat sends presses of a key that is down: each one types again, as a
// key held on this display does, but a modifier held down stays as it is.
TEST_F(InputTest, APressOfAKeyThatIsDownRepeatsIt) {
    const auto shift = std::to_string(XKeysymToKeycode(d(), XK_Shift_L));
    const auto a = std::to_string(XKeysymToKeycode(d(), XK_a));
    const auto backspace = std::to_string(XKeysymToKeycode(d(), XK_BackSpace));
    input_->key(U'a', true);
    input_->key(U'a', true);
    input_->key(U'a', false);
    input_->key(NamedKey::backspace, true);
    input_->key(NamedKey::backspace, true);
    input_->key(NamedKey::backspace, false);
    input_->key(NamedKey::shift, true);
    input_->key(NamedKey::shift, true);
    input_->key(NamedKey::shift, false);
    EXPECT_EQ(events_until_sentinel(),
              (std::vector<std::string>{
                  "key down " + a, "key up " + a, "key down " + a, "key up " + a,
                  "key down " + backspace, "key up " + backspace, "key down " + backspace,
                  "key up " + backspace, "key down " + shift, "key up " + shift}));
}

TEST_F(InputTest, ReleaseAllLetsGoOfEverythingStillDown) {
    const auto shift = std::to_string(XKeysymToKeycode(d(), XK_Shift_L));
    const auto a = std::to_string(XKeysymToKeycode(d(), XK_a));
    const auto b = std::to_string(XKeysymToKeycode(d(), XK_b));
    input_->key(NamedKey::shift, true);
    input_->key(U'a', true);
    input_->key(NamedKey::shift, true);  // a modifier's repeat changes nothing
    input_->key(U'b', true);
    input_->key(U'b', false);  // released already: not released again
    input_->button(kButtonLeft, true);
    events_until_sentinel();

    input_->release_all();
    EXPECT_EQ(events_until_sentinel(),
              (std::vector<std::string>{"key up " + shift, "key up " + a, "button up 1"}));
    std::array<char, 32> keys{};
    XQueryKeymap(d(), keys.data());
    EXPECT_EQ(keys, (std::array<char, 32>{}));
    ::Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d(), DefaultRootWindow(d()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & Button1Mask, 0u);

    // Nothing is left to release a second time.
    input_->release_all();
    EXPECT_TRUE(events_until_sentinel().empty());
}

TEST_F(InputTest, DestructionReleasesHeldKeys) {
    input_->key(NamedKey::control, true);
    ASSERT_TRUE(next(KeyPress));
    input_.reset();
    auto release = next(KeyRelease);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xkey.keycode, XKeysymToKeycode(d(), XK_Control_L));
}

TEST_F(InputTest, TargetRectDefaultsToThePrimaryMonitor) {
    EXPECT_EQ(input_->target_rect(), (Rect{0, 0, 1920, 1080}));
    input_->set_target_rect({-1920, 0, 1920, 1080});
    EXPECT_EQ(input_->target_rect(), (Rect{-1920, 0, 1920, 1080}));

    // A primary monitor away from the origin.
    Atom name = XInternAtom(d(), "VZ-PRIMARY", False);
    XRRMonitorInfo* m = XRRAllocateMonitor(d(), 0);
    m->name = name;
    m->primary = True;
    m->x = 960;
    m->y = 0;
    m->width = 960;
    m->height = 1080;
    XRRSetMonitor(d(), DefaultRootWindow(d()), m);
    XFree(m);
    XSync(d(), False);
    auto fresh = input_backend_new();
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)->target_rect(), (Rect{960, 0, 960, 1080}));
    EXPECT_EQ((*fresh)->display_size(), (Size{960, 1080}));
    XRRDeleteMonitor(d(), DefaultRootWindow(d()), name);
    XSync(d(), False);
}

// An agent that ends leaves nothing down on the display. One that is stopped (SIGTERM) lets go
// itself. One that is killed leaves its keys and its button down, the server's repeat off and a
// spare keycode mapped; the next agent on the display undoes all of it, as it starts or as its
// input backend opens.
TEST_F(InputTest, WhatAnAgentHeldIsLetGoOfWhenItEndsOrDies) {
    const int control = XKeysymToKeycode(d(), XK_Control_L);
    const KeySym zhe = 0x1000436;  // ж: not on the US layout, so on a spare keycode
    struct Case {
        const char* name;
        int signal;
        std::function<void()> next_agent;  // what undoes a dead one's keys
    };
    const Case cases[] = {
        {"stopped", SIGTERM, nullptr},
        {"killed, then a backend opens", SIGKILL,
         [] {
             auto next = input_backend_new();
             ASSERT_TRUE(next) << next.error().text();
         }},
        {"killed, then an agent starts", SIGKILL, [] { release_input_of_dead_agents(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::server_repeats(d()));
        auto agent = holder({"control", "ж", "button"});
        const int spare = keycode_carrying(zhe);
        ASSERT_NE(spare, 0);
        EXPECT_EQ(test::keys_down(d()), (std::vector<int>{control, spare}));
        EXPECT_TRUE(left_button_down());
        EXPECT_FALSE(test::server_repeats(d()));

        end(*agent, c.signal);
        if (c.next_agent) {
            EXPECT_EQ(test::keys_down(d()), (std::vector<int>{control, spare}))
                << "the killed agent let go";
            EXPECT_FALSE(test::server_repeats(d()));
            c.next_agent();
        }
        EXPECT_EQ(test::keys_down(d()), std::vector<int>{});
        EXPECT_FALSE(left_button_down());
        EXPECT_TRUE(test::server_repeats(d()));
        EXPECT_EQ(keycode_carrying(zhe), 0);
        EXPECT_EQ(records(), 0);
        // Each let go of once, in the order held, and nothing else.
        const std::string k = std::to_string(control), s = std::to_string(spare);
        EXPECT_EQ(events_until_sentinel(),
                  (std::vector<std::string>{"key down " + k, "key down " + s, "button down 1",
                                            "key up " + k, "key up " + s, "button up 1"}));
    }
}

// Two agents on one display (the desktop program and the stand-alone agent, say): when one dies,
// the next backend lets go of what it held, but what the live one holds stays down until it lets
// go itself, and so does the server's repeat: it comes back once no agent holds a key, from the
// last one to let go.
TEST_F(InputTest, AnAgentAliveOnTheDisplayKeepsItsKeys) {
    const int control = XKeysymToKeycode(d(), XK_Control_L);
    const int a = XKeysymToKeycode(d(), XK_a);
    struct Case {
        const char* name;
        bool dead_first;  // the agent that dies held its keys before the live one
        std::vector<std::string> dead_holds;
        KeyCode live_holds;
        std::vector<int> down_after;  // once a backend opened after the death
        int records_after;            // the live one's, and the dead one's while it owes the repeat
    };
    const Case cases[] = {
        {"the live one first, the same key",
         false,
         {"control", "shift"},
         NamedKey::control,
         {control},
         1},
        {"the dead one first", true, {"control"}, U'a', {a}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::server_repeats(d()));
        std::unique_ptr<test::Child> dead;
        if (c.dead_first) {
            dead = holder(c.dead_holds);
        }
        input_->key(c.live_holds, true);
        if (!c.dead_first) {
            dead = holder(c.dead_holds);
        }
        end(*dead, SIGKILL);
        auto opened = input_backend_new();
        ASSERT_TRUE(opened);
        EXPECT_EQ(test::keys_down(d()), c.down_after);
        EXPECT_FALSE(test::server_repeats(d())) << "a live agent holds a key";
        EXPECT_EQ(records(), c.records_after);

        // Another key of the live one is not repeated by the server either.
        input_->key(U'b', true);
        EXPECT_FALSE(test::server_repeats(d()));
        input_->key(U'b', false);
        EXPECT_EQ(test::keys_down(d()), c.down_after);

        input_->key(c.live_holds, false);
        EXPECT_EQ(test::keys_down(d()), std::vector<int>{});
        EXPECT_TRUE(test::server_repeats(d()));
        EXPECT_EQ(records(), 0);
    }
}

// Two live agents on one display, each with its own controller: the server never repeats a key
// while either holds one, whichever found the repeat on and whichever lets go first; it repeats
// again once neither holds a key.
TEST_F(InputTest, TwoLiveAgentsKeepTheRepeatOffWhileEitherHoldsAKey) {
    auto opened = input_backend_new();
    ASSERT_TRUE(opened) << opened.error().text();
    std::unique_ptr<InputBackend> other = std::move(opened).value();
    struct Case {
        const char* name;
        bool first_lets_go_first;  // the agent that pressed first, and found the repeat on
    };
    for (const Case c : {Case{"the one that turned it off lets go first", true},
                         Case{"the other lets go first", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::server_repeats(d()));
        input_->key(NamedKey::shift, true);
        other->key(U'q', true);
        EXPECT_FALSE(test::server_repeats(d()));
        InputBackend& early = c.first_lets_go_first ? *input_ : *other;
        InputBackend& late = c.first_lets_go_first ? *other : *input_;
        const KeyCode early_key = c.first_lets_go_first ? KeyCode{NamedKey::shift} : U'q';
        const KeyCode late_key = c.first_lets_go_first ? KeyCode{U'q'} : NamedKey::shift;
        early.key(early_key, false);
        EXPECT_FALSE(test::server_repeats(d())) << "the other agent still holds a key";
        late.key(U'w', true);
        EXPECT_FALSE(test::server_repeats(d())) << "a key held by the agent still holding";
        late.key(U'w', false);
        EXPECT_FALSE(test::server_repeats(d()));
        late.key(late_key, false);
        EXPECT_TRUE(test::server_repeats(d()));
        EXPECT_EQ(test::keys_down(d()), std::vector<int>{});
        // Both sessions end: nothing is left on the display, the spare that typed q under the
        // other agent's Shift included.
        input_->release_all();
        other->release_all();
        EXPECT_EQ(records(), 0);
        int carrying_q = 0;
        for (unsigned k = 8; k < 256; ++k) {
            carrying_q += mapped(k) == XK_q;
        }
        EXPECT_EQ(carrying_q, 1);
    }
}

// A release of a key or a button that this agent never pressed (the page's key up after the
// controller switched into its window, say) leaves another agent's alone: all XTest input comes
// from one device, so it would let go of theirs.
TEST_F(InputTest, AStrayReleaseLeavesAnotherAgentsKeyAndButtonDown) {
    auto opened = input_backend_new();
    ASSERT_TRUE(opened) << opened.error().text();
    std::unique_ptr<InputBackend> other = std::move(opened).value();
    const int shift = XKeysymToKeycode(d(), XK_Shift_L);
    other->key(NamedKey::shift, true);
    other->button(kButtonLeft, true);
    input_->key(NamedKey::shift, false);
    input_->button(kButtonLeft, false);
    EXPECT_EQ(test::keys_down(d()), std::vector<int>{shift});
    EXPECT_TRUE(left_button_down());
    EXPECT_FALSE(test::server_repeats(d()));

    other->release_all();
    EXPECT_EQ(test::keys_down(d()), std::vector<int>{});
    EXPECT_FALSE(left_button_down());
    EXPECT_TRUE(test::server_repeats(d()));
    EXPECT_EQ(records(), 0);
}

// A spare keycode that another agent mapped, and that this one found carrying the character it
// types, keeps that character for as long as the key is down: a window reads the release as the
// press. The spare gets its empty mapping back once the key is up, and nothing is left on the
// display.
TEST_F(InputTest, ASpareKeepsItsCharacterWhileAnAgentHoldsItsKey) {
    const KeySym zhe = 0x1000436;  // ж: not on the US layout, so on a spare keycode
    struct Case {
        const char* name;
        // Maps ж on a spare keycode, types it, and gives the keycode. `later` then runs while
        // the live agent holds that key: what would have emptied the spare.
        std::function<void()> mapper;
        std::function<void()> later;
    };
    std::unique_ptr<test::Child> dead;
    std::unique_ptr<InputBackend> other;
    const Case cases[] = {
        {"an agent that died",
         [&] {
             dead = holder({"type:ж"});
             end(*dead, SIGKILL);
         },
         [] { release_input_of_dead_agents(); }},
        {"an agent alive that lets go of everything",
         [&] {
             auto opened = input_backend_new();
             ASSERT_TRUE(opened) << opened.error().text();
             other = std::move(opened).value();
             other->key(U'ж', true);
             other->key(U'ж', false);
         },
         [&] { other->release_all(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.mapper();
        const int spare = keycode_carrying(zhe);
        ASSERT_NE(spare, 0);
        events_until_sentinel();

        input_->key(U'ж', true);
        EXPECT_EQ(test::keys_down(d()), std::vector<int>{spare}) << "typed on the same spare";
        c.later();
        EXPECT_EQ(mapped(static_cast<unsigned>(spare)), zhe) << "emptied under a key held";
        input_->key(U'ж', false);
        const std::string k = std::to_string(spare);
        EXPECT_EQ(events_until_sentinel(),
                  (std::vector<std::string>{"key down " + k, "key up " + k}));
        EXPECT_EQ(keycode_carrying(zhe), 0);
        EXPECT_EQ(records(), 0);
        EXPECT_TRUE(test::server_repeats(d()));
        other.reset();
    }
}

}  // namespace
}  // namespace vz

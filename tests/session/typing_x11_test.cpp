// Typing through the session's key handling and the XTest backend into a window of a private
// Xvfb that reads text as applications do (an input context, UTF-8). The controller's key events
// are those of a French AZERTY keyboard, sent as fast as they can go with overlapping presses;
// the agent's display has a US and then a French layout.
// GoogleTest and our headers before Xlib, which defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "session/control.hpp"
#include "session/session_context.hpp"
#include "session_rig.hpp"
#include "text.hpp"
// Xlib from here on.
#include "../platform/x_test_support.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vz {
namespace {

using test::wait_event;

// One key of the French AZERTY keyboard: its `code` and what it gives plain, with Shift and with
// AltGr. "Dead" is a dead key: the browser sends it, then the composed character under the next
// key.
struct AzertyKey {
    const char* code;
    const char* plain;
    const char* shifted;
    const char* altgr;
};
const AzertyKey kAzerty[] = {
    {"Digit1", "&", "1", ""},
    {"Digit2", "é", "2", "~"},
    {"Digit3", "\"", "3", "#"},
    {"Digit4", "'", "4", "{"},
    {"Digit5", "(", "5", "["},
    {"Digit6", "-", "6", "|"},
    {"Digit7", "è", "7", "`"},
    {"Digit8", "_", "8", "\\"},
    {"Digit9", "ç", "9", "^"},
    {"Digit0", "à", "0", "@"},
    {"Minus", ")", "°", "]"},
    {"Equal", "=", "+", "}"},
    {"KeyQ", "a", "A", ""},
    {"KeyW", "z", "Z", "«"},
    {"KeyE", "e", "E", "€"},
    {"KeyR", "r", "R", ""},
    {"KeyT", "t", "T", ""},
    {"KeyY", "y", "Y", ""},
    {"KeyU", "u", "U", ""},
    {"KeyI", "i", "I", ""},
    {"KeyO", "o", "O", ""},
    {"KeyP", "p", "P", ""},
    {"BracketLeft", "Dead", "Dead", ""},
    {"BracketRight", "$", "£", "¤"},
    {"KeyA", "q", "Q", ""},
    {"KeyS", "s", "S", ""},
    {"KeyD", "d", "D", ""},
    {"KeyF", "f", "F", ""},
    {"KeyG", "g", "G", ""},
    {"KeyH", "h", "H", ""},
    {"KeyJ", "j", "J", ""},
    {"KeyK", "k", "K", ""},
    {"KeyL", "l", "L", ""},
    {"Semicolon", "m", "M", ""},
    {"Quote", "ù", "%", ""},
    {"Backslash", "*", "µ", ""},
    {"IntlBackslash", "<", ">", ""},
    {"KeyZ", "w", "W", ""},
    {"KeyX", "x", "X", "»"},
    {"KeyC", "c", "C", ""},
    {"KeyV", "v", "V", ""},
    {"KeyB", "b", "B", ""},
    {"KeyN", "n", "N", ""},
    {"KeyM", ",", "?", ""},
    {"Comma", ";", ".", ""},
    {"Period", ":", "/", ""},
    {"Slash", "!", "§", ""},
    {"Space", " ", " ", ""},
};
// Characters typed with a dead key first: circumflex plain, diaeresis with Shift.
const std::pair<const char*, const char*> kDeadKeyed[] = {
    {"ê", "e"}, {"â", "a"}, {"î", "i"}, {"ô", "o"}, {"û", "u"}, {"ë", "E"}, {"ï", "I"},
};

struct Press {
    const char* code;
    bool shift = false;
    bool altgr = false;
};

// The keys that give one character, in order (a dead key and then the letter's key).
std::vector<Press> presses_for(const std::string& c) {
    for (const auto& [composed, base] : kDeadKeyed) {
        if (c == composed) {
            const bool diaeresis = std::isupper(static_cast<unsigned char>(base[0])) != 0;
            std::string letter(1, static_cast<char>(std::tolower(base[0])));
            auto rest = presses_for(letter);
            rest.insert(rest.begin(), Press{"BracketLeft", diaeresis, false});
            return rest;
        }
    }
    for (const auto& k : kAzerty) {
        if (c == k.plain) {
            return {{k.code, false, false}};
        }
        if (c == k.shifted) {
            return {{k.code, true, false}};
        }
        if (c == k.altgr) {
            return {{k.code, false, true}};
        }
    }
    ADD_FAILURE() << "no AZERTY key for " << c;
    return {};
}

struct Event {
    int at;  // ms
    bool down;
    std::string code;
    std::string key;
};

std::string key_message(const Event& e) {
    return nlohmann::json{{"t", "key"}, {"down", e.down}, {"code", e.code}, {"key", e.key}}.dump();
}

// The controller's key events for a text typed at 20 keys a second: each key goes down 50 ms
// after the one before and up 70 ms after its press (or just before its next press), so presses
// overlap; Shift and AltGr go
// down just before their key and up before it. A key's release carries what it gives plain.
std::vector<Event> azerty_events(const std::string& text) {
    std::vector<Event> events;
    int t = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        next_code_point(text, end);
        const std::string c = text.substr(at, end - at);
        at = end;
        auto presses = presses_for(c);
        for (std::size_t i = 0; i < presses.size(); ++i) {
            const Press& p = presses[i];
            t += 50;
            const AzertyKey& k =
                *std::find_if(std::begin(kAzerty), std::end(kAzerty),
                              [&](const AzertyKey& a) { return std::string(a.code) == p.code; });
            const bool last = i + 1 == presses.size();
            std::string given = last ? c : (p.shift ? k.shifted : k.plain);
            if (p.shift) {
                events.push_back({t - 10, true, "ShiftLeft", "Shift"});
                events.push_back({t + 30, false, "ShiftLeft", "Shift"});
            }
            if (p.altgr) {
                events.push_back({t - 10, true, "AltRight", "AltGraph"});
                events.push_back({t + 30, false, "AltRight", "AltGraph"});
            }
            // A key pressed again lets go first, as a real key does.
            for (Event& e : events) {
                if (!e.down && e.code == p.code && e.at >= t) {
                    e.at = t - 5;
                }
            }
            events.push_back({t, true, p.code, given});
            events.push_back({t + 70, false, p.code, k.plain});
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    return events;
}

// A window with the keyboard focus that reads its key presses into text through an input
// context, as toolkits do.
class TextRecorder {
  public:
    bool open() {
        if (!std::setlocale(LC_CTYPE, "C.UTF-8") || !XSupportsLocale()) {
            return false;
        }
        XSetLocaleModifiers("@im=none");
        d_ = open_display();
        if (!d_) {
            return false;
        }
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | PointerMotionMask | StructureNotifyMask;
        window_ =
            XCreateWindow(d(), DefaultRootWindow(d()), 0, 0, 1920, 1080, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(d(), window_);
        if (!wait_event(d(), [](const XEvent& e) { return e.type == MapNotify; })) {
            return false;
        }
        XSetInputFocus(d(), window_, RevertToPointerRoot, CurrentTime);
        im_ = XOpenIM(d(), nullptr, nullptr, nullptr);
        if (!im_) {
            return false;
        }
        ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                        window_, XNFocusWindow, window_, nullptr);
        XSync(d(), False);
        return ic_ != nullptr;
    }

    ~TextRecorder() {
        if (ic_) {
            XDestroyIC(ic_);
        }
        if (im_) {
            XCloseIM(im_);
        }
        if (d_ && window_) {
            XDestroyWindow(d(), window_);
            XSync(d(), False);
        }
    }

    Display* d() { return d_.get(); }

    // The text typed until the pointer reaches the sentinel that `move` puts it on.
    std::string text_until(InputBackend& input) {
        input.move_to(7, 7);
        return read([](const XEvent& e, const std::string&) {
            return e.type == MotionNotify && e.xmotion.x_root == 7 && e.xmotion.y_root == 7;
        });
    }

    // The text typed until it holds `count` of `c` (or the wait's limit passed).
    std::string text_holding(char c, std::size_t count) {
        return read([&](const XEvent&, const std::string& text) {
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)) >= count;
        });
    }

    // Changes of one key's symbols seen so far (MappingNotify, sent to every client; a whole
    // keymap's, as when another keyboard takes over, does not count).
    int mapping_changes() const { return mapping_changes_; }

  private:
    std::string read(const std::function<bool(const XEvent&, const std::string&)>& done) {
        std::string text;
        wait_event(d(), [&](const XEvent& e) {
            XEvent copy = e;
            if (e.type == MappingNotify && e.xmapping.request == MappingKeyboard &&
                e.xmapping.count == 1) {
                ++mapping_changes_;
            }
            if (XFilterEvent(&copy, None)) {
                return false;
            }
            if (e.type == KeyPress) {
                char buf[64];
                KeySym sym = NoSymbol;
                Status status = 0;
                int n = Xutf8LookupString(ic_, &copy.xkey, buf, sizeof buf, &sym, &status);
                if (status == XLookupChars || status == XLookupBoth) {
                    text.append(buf, static_cast<std::size_t>(n));
                }
            }
            return done(e, text);
        });
        return text;
    }

    DisplayPtr d_;
    int mapping_changes_ = 0;
    ::Window window_ = None;
    XIM im_ = nullptr;
    XIC ic_ = nullptr;
};

TEST(TypingTest, AFrenchSentenceArrivesAsTypedOnAnyLayout) {
    VZ_SKIP_WITHOUT_DISPLAY();
    TextRecorder recorder;
    ASSERT_TRUE(recorder.open());
    const std::string sentence =
        "Noël à Zoé : 25 élèves ont payé 3 € ! Où êtes-vous ? Ici, c'est ça, quelle idée. "
        "Même à 20 h 15, l'île « reste » fermée (7 jours sur 8) ; voilà tout.";

    test::SessionRig rig;
    struct Case {
        const char* layout;
        bool caps_lock;  // left on at the agent's display
    };
    for (const Case& c :
         {Case{"us", false}, Case{"fr", false}, Case{"us", true}, Case{"fr", true}}) {
        SCOPED_TRACE(std::string(c.layout) + (c.caps_lock ? " with Caps Lock" : ""));
        ASSERT_TRUE(test::run_output({"setxkbmap", "-layout", c.layout}));
        XkbLockModifiers(recorder.d(), XkbUseCoreKbd, LockMask, c.caps_lock ? LockMask : 0);
        XSync(recorder.d(), False);
        auto setup = rig.setup(test::all_permissions());
        setup.input->backend = std::move(input_backend_new()).value();
        auto ctx = make_session_context(std::move(setup));
        InputBackend& input = *ctx->input->backend;
        recorder.text_until(input);  // the keymap change reaches the recorder first

        std::vector<std::string> refused;
        for (const Event& e : azerty_events(sentence)) {
            if (!handle_channel_message(*ctx, key_message(e)).empty()) {
                refused.push_back(e.key);
            }
        }
        EXPECT_EQ(recorder.text_until(input), sentence);
        // Only the dead keys, which type nothing by themselves.
        EXPECT_TRUE(std::all_of(refused.begin(), refused.end(), [](const std::string& k) {
            return k == "Dead";
        })) << refused.size();
        std::array<char, 32> keys{};
        XQueryKeymap(recorder.d(), keys.data());
        EXPECT_EQ(keys, (std::array<char, 32>{})) << "a key stayed down";
        input.release_all();
    }
    XkbLockModifiers(recorder.d(), XkbUseCoreKbd, LockMask, 0);
    XSync(recorder.d(), False);
}

std::string key_json(bool down, const std::string& code, const std::string& key) {
    return nlohmann::json{{"t", "key"}, {"down", down}, {"code", code}, {"key", key}}.dump();
}

// A session on this display's input, a US layout, typing into a text recorder; the local user's
// keyboard ("Xvfb keyboard") and the one XTest injects from, to press keys on and read.
class UsTyping : public ::testing::Test {
  protected:
    void SetUp() override {
        VZ_SKIP_WITHOUT_DISPLAY();
        ASSERT_TRUE(recorder.open());
        ASSERT_TRUE(test::run_output({"setxkbmap", "-layout", "us"}));
        local.emplace(recorder.d(), "Xvfb keyboard");
        xtest.emplace(recorder.d(), test::kXTestKeyboard);
        ASSERT_TRUE(*local && *xtest);
        auto setup = rig.setup(test::all_permissions());
        setup.input->backend = std::move(input_backend_new()).value();
        ctx = make_session_context(std::move(setup));
        recorder.text_until(input());
    }

    InputBackend& input() { return *ctx->input->backend; }
    // A key message from the controller; true when it was taken without a refusal.
    bool key(bool down, const std::string& code, const std::string& key) {
        return handle_channel_message(*ctx, key_json(down, code, key)).empty();
    }

    TextRecorder recorder;
    std::optional<test::InputDevice> local;
    std::optional<test::InputDevice> xtest;
    test::SessionRig rig;
    std::shared_ptr<SessionContext> ctx;
};

// Press and release pairs whose release does not say what its press said: each release must
// let go of what the press put down, and none is refused.
TEST_F(UsTyping, EveryPressIsLetGoByItsRelease) {
    // A key remapper types each character with no code and lets go with a key of U+0000.
    std::vector<std::string> remapped;
    const std::string typed = "Noël à Zoé «été»";
    for (std::size_t at = 0; at < typed.size();) {
        std::size_t end = at;
        next_code_point(typed, end);
        remapped.push_back(key_json(true, "", typed.substr(at, end - at)));
        remapped.push_back(key_json(false, "", std::string(1, '\0')));
        at = end;
    }
    struct Case {
        const char* name;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"é up as Unidentified", {key_json(true, "", "é"), key_json(false, "", "Unidentified")}},
        {"ß down, ẞ up", {key_json(true, "", "ß"), key_json(false, "", "ẞ")}},
        {"Shift up without its code",
         {key_json(true, "ShiftLeft", "Shift"), key_json(false, "", "Shift")}},
        {"a up by its character", {key_json(true, "KeyA", "a"), key_json(false, "", "a")}},
        {"two characters of one key",
         {key_json(true, "KeyE", "é"), key_json(true, "KeyE", "É"), key_json(false, "KeyE", "e")}},
        {"a key remapper", remapped},
        {"a coded press let go as Unidentified",
         {key_json(true, "KeyA", "a"), key_json(false, "", "Unidentified")}},
        {"AltGraph let go without its code",
         {key_json(true, "AltRight", "AltGraph"), key_json(false, "", "AltGraph")}},
        {"a letter the layout lacks, let go in the other case",
         {key_json(true, "KeyX", "ж"), key_json(false, "", "Ж")}},
        {"two presses without a code, one release",
         {key_json(true, "", "a"), key_json(true, "", "b"), key_json(false, "", "b")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& m : c.messages) {
            EXPECT_EQ(handle_channel_message(*ctx, m).size(), 0u) << m;
        }
        recorder.text_until(input());
        std::array<char, 32> keys{};
        XQueryKeymap(recorder.d(), keys.data());
        EXPECT_EQ(keys, (std::array<char, 32>{})) << "a key stayed down";
        EXPECT_EQ(xtest->keys_down(), std::vector<int>{}) << "a key stayed down for XTest";
        input().release_all();
    }
}

// The local user holds Shift while the controller types a small letter: the agent types it
// without touching that Shift, which is not its own, and leaves nothing down afterwards.
TEST_F(UsTyping, TheLocalUsersShiftIsNotTheAgentsToPressAgain) {
    auto type = [&](const char* code, const char* k) {
        EXPECT_TRUE(key(true, code, k));
        EXPECT_TRUE(key(false, code, k));
    };
    local->key(XK_Shift_L, true);
    type("KeyA", "a");
    type("KeyA", "A");
    type("Digit1", "1");
    type("Digit1", "!");
    EXPECT_EQ(xtest->keys_down(), std::vector<int>{}) << "XTest holds a key";
    local->key(XK_Shift_L, false);
    type("KeyB", "b");
    EXPECT_EQ(recorder.text_until(input()), "aA1!b");
    EXPECT_EQ(xtest->keys_down(), std::vector<int>{}) << "XTest holds a key";
    input().release_all();
}

// The X server never repeats a key the agent holds (the controller's browser repeats for
// itself, and a controller gone with a key down must not go on typing); once the agent holds
// none, the server repeats as it did before: the local user's keyboard repeats, a change of
// layout included, and a server whose repeat was off stays so.
TEST_F(UsTyping, TheServerRepeatsNoKeyTheAgentHolds) {
    Display* d = recorder.d();
    // Quick repeats, so that a few hundred milliseconds show them.
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 30, 10);
    XSync(d, False);
    auto count = [](const std::string& text, char c) {
        return std::count(text.begin(), text.end(), c);
    };
    // How many z the local user types holding z long enough for 15 repeats.
    auto local_zs = [&] {
        local->key(XK_z, true);
        const std::string text = recorder.text_holding('z', 15);
        local->key(XK_z, false);
        return count(text, 'z');
    };
    auto server_repeats = [&] {
        XKeyboardState state{};
        XGetKeyboardControl(d, &state);
        return state.global_auto_repeat == AutoRepeatModeOn;
    };

    EXPECT_TRUE(key(true, "KeyX", "x"));
    // Time for a dozen repeats at this rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(key(false, "KeyX", "x"));
    EXPECT_EQ(count(recorder.text_until(input()), 'x'), 1) << "the agent's key was repeated";
    EXPECT_GE(local_zs(), 15) << "once the agent holds nothing";

    // The session's end, then a change of layout: the local keyboard still repeats.
    input().release_all();
    ASSERT_TRUE(test::run_output({"setxkbmap", "-layout", "us"}));
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 30, 10);
    XSync(d, False);
    recorder.text_until(input());
    EXPECT_GE(local_zs(), 15) << "after the session";
    recorder.text_until(input());

    // A server whose repeat was off keeps it off.
    XAutoRepeatOff(d);
    XSync(d, False);
    EXPECT_TRUE(key(true, "KeyX", "x"));
    EXPECT_TRUE(key(false, "KeyX", "x"));
    recorder.text_until(input());
    EXPECT_FALSE(server_repeats());
    XAutoRepeatOn(d);
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
    XSync(d, False);
    EXPECT_TRUE(server_repeats());
}

// The page lets go of its keys and ends the session at once (a tab closed with Ctrl+W): the
// server's repeat is back with nothing more sent by the agent, as another client reads it.
TEST_F(UsTyping, TheRepeatIsBackAfterTheLastKeyUpBeforeTheEnd) {
    Display* other = recorder.d();
    ASSERT_TRUE(test::server_repeats(other));
    EXPECT_TRUE(key(true, "ControlLeft", "Control"));
    EXPECT_TRUE(key(true, "KeyW", "w"));
    ASSERT_FALSE(test::server_repeats(other));
    EXPECT_TRUE(key(false, "KeyW", "w"));
    EXPECT_TRUE(key(false, "ControlLeft", "Control"));
    // The session's end, as the agent ends it: nothing is held any more.
    ctx->close();
    input().release_all();
    EXPECT_TRUE(test::eventually([&] { return test::server_repeats(other); }))
        << "the repeat stayed off";
    EXPECT_EQ(test::keys_down(other), std::vector<int>{});
}

// The controller's auto-repeat of a letter while the local user holds Shift: the letter goes on
// a spare keycode (the layout's key would give the capital), and every repeat uses that one spare
// again, with no further keymap change.
TEST_F(UsTyping, RepeatsWhileTheLocalShiftIsDownUseOneSpare) {
    local->key(XK_Shift_L, true);
    EXPECT_TRUE(key(true, "KeyA", "a"));
    std::string text = recorder.text_holding('a', 1);
    const int mapped = recorder.mapping_changes();
    for (int i = 1; i < 50; ++i) {
        EXPECT_TRUE(key(true, "KeyA", "a"));
    }
    text += recorder.text_holding('a', 50 - text.size());
    EXPECT_EQ(recorder.mapping_changes(), mapped) << "a repeat changed the keymap";
    EXPECT_EQ(xtest->keys_down().size(), 1u) << "one keycode held";
    EXPECT_TRUE(key(false, "KeyA", "a"));
    local->key(XK_Shift_L, false);
    text += recorder.text_until(input());
    EXPECT_EQ(text, std::string(50, 'a'));
    EXPECT_EQ(xtest->keys_down(), std::vector<int>{});
    input().release_all();
}

}  // namespace
}  // namespace vz

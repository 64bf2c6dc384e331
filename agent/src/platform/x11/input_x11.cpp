// Input on X11 through XTest. Keys go by keysym: the keycode that carries the keysym in the
// current keymap. A character is looked for at the plain and shifted levels only, and it is typed
// at its own level whatever Shift the controller holds or Caps Lock says: Shift is pressed around
// the key, or the held Shift keys are let go around it. A keysym the keymap lacks goes on a spare
// keycode (one with no symbols at all). A spare is given another keysym only once its key is up
// again, and the spare released longest ago is taken, so a client still reading an earlier key
// event made with it finds the keysym it was typed with. Spares get their empty mapping back when
// everything is released. A press of a key that is down already (the controller's auto-repeat)
// types it again, as the server's own auto-repeat does; a modifier or lock held down stays so.
// The server never repeats a key we hold (see KeyRepeatOff): repeats come from the controller.
// What we hold, the repeat we turned off and the spares we mapped are also written on the server
// (InputRecord), under the same server grab as each change, for the next agent should this one
// die, and for the other agents alive on the display.

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "platform/input.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/input_record.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vz {

namespace {

KeySym named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::alt:
            return XK_Alt_L;
        case NamedKey::backspace:
            return XK_BackSpace;
        case NamedKey::caps_lock:
            return XK_Caps_Lock;
        case NamedKey::control:
            return XK_Control_L;
        case NamedKey::delete_key:
            return XK_Delete;
        case NamedKey::down:
            return XK_Down;
        case NamedKey::end:
            return XK_End;
        case NamedKey::escape:
            return XK_Escape;
        case NamedKey::home:
            return XK_Home;
        case NamedKey::insert:
            return XK_Insert;
        case NamedKey::left:
            return XK_Left;
        case NamedKey::meta:
            return XK_Super_L;
        case NamedKey::page_down:
            return XK_Next;
        case NamedKey::page_up:
            return XK_Prior;
        case NamedKey::enter:
            return XK_Return;
        case NamedKey::right:
            return XK_Right;
        case NamedKey::shift:
            return XK_Shift_L;
        case NamedKey::space:
            return XK_space;
        case NamedKey::tab:
            return XK_Tab;
        case NamedKey::up:
            return XK_Up;
    }
    return NoSymbol;
}

// The core keymap as the server has it now. Read afresh for each key: the user may switch layouts
// during a session, and a key event is rare enough for one round trip.
class KeyboardMap {
  public:
    explicit KeyboardMap(Display* d) {
        XDisplayKeycodes(d, &min_, &max_);
        syms_.reset(XGetKeyboardMapping(d, static_cast<::KeyCode>(min_), max_ - min_ + 1, &per_));
        if (!syms_) {
            per_ = 0;
        }
    }

    int min() const { return min_; }
    int max() const { return max_; }

    KeySym at(int keycode, int column) const {
        if (!syms_ || keycode < min_ || keycode > max_ || column >= per_) {
            return NoSymbol;
        }
        return syms_.get()[(keycode - min_) * per_ + column];
    }

    bool empty_at(int keycode) const {
        for (int c = 0; c < per_; ++c) {
            if (at(keycode, c) != NoSymbol) {
                return false;
            }
        }
        return true;
    }

    // The first keycode with the keysym in one of the first `columns` columns, column by column
    // as XKeysymToKeycode searches; 0 when none.
    int find(KeySym sym, int columns) const {
        for (int c = 0; c < std::min(columns, per_); ++c) {
            for (int k = min_; k <= max_; ++k) {
                if (at(k, c) == sym) {
                    return k;
                }
            }
        }
        return 0;
    }

    // Whether the key gives the keysym with Shift up or down. A key with nothing at the shifted
    // level gives its plain keysym either way.
    bool gives(int keycode, KeySym sym, bool shift) const {
        KeySym shifted = at(keycode, 1);
        if (shift && shifted != NoSymbol) {
            return shifted == sym;
        }
        return at(keycode, 0) == sym;
    }

  private:
    int min_ = 8;
    int max_ = 255;
    int per_ = 0;
    XFreePtr<KeySym> syms_;
};

// Named keys may stand in any column of the keymap.
constexpr int kAllColumns = 1 << 8;

unsigned x_button(std::uint8_t button) {
    static constexpr std::array<unsigned, 5> kButtons = {1, 2, 3, 8, 9};
    return button < kButtons.size() ? kButtons[button] : 0;
}

// Keeps the X server from repeating the keys that agents hold. The controller's browser sends
// its own repeats, and a controller that went away with a key down must not leave the server
// repeating it into the host user's window. X repeats a key by the controls of the core keyboard,
// which takes on those of the keyboard used last: the XTest keyboard's own controls do not hold
// once it was used last before they changed, and a change of layout hands them to every
// keyboard. So the whole server's repeat is off while any agent on the display holds a key, and
// back as it was once none does. Agents on one display (the desktop program and the stand-alone
// agent) share it: the one that finds the repeat on as it presses a key owes it (again at each
// press, should a desktop's settings have turned it on meanwhile); one that lets go of its last
// key while another agent still holds one leaves the debt to the display, and the agent that
// lets go last pays it. The local user's keys do not repeat meanwhile; a controller holds a key
// for a moment, and one that went silent holding it loses it within seconds. Used under the
// backend's server grab.
class KeyRepeatOff {
  public:
    // `owed_changed` is called when owed() changes: the record goes in the same grab.
    KeyRepeatOff(Display* d, std::function<void()> owed_changed)
        : d_(d), owed_changed_(std::move(owed_changed)) {}
    KeyRepeatOff(const KeyRepeatOff&) = delete;
    KeyRepeatOff& operator=(const KeyRepeatOff&) = delete;

    // Before every key press. The debt is on record before the repeat goes off, and stays
    // there until it is paid or left to the display: an agent killed in between leaves it to
    // the next one.
    void before_press() {
        XKeyboardState state{};
        XGetKeyboardControl(d_, &state);
        if (state.global_auto_repeat != AutoRepeatModeOn) {
            return;  // off already: another agent holds a key, or the user wants it so
        }
        if (!owed_) {
            owed_ = true;
            owed_changed_();
        }
        XAutoRepeatOff(d_);
    }

    // Once we hold no key, with whether another agent alive on the display holds one.
    void give_back(bool others_hold) {
        if (!owed_) {
            return;
        }
        if (others_hold) {
            x11::InputDebt debt;
            debt.repeat_was_on = true;
            x11::leave_to_display(d_, debt);
        } else {
            XAutoRepeatOn(d_);
        }
        owed_ = false;
        owed_changed_();
    }

    // Whether we turned the server's repeat off and must see it turned back on.
    bool owed() const { return owed_; }

  private:
    Display* d_;
    std::function<void()> owed_changed_;
    bool owed_ = false;
};

class X11Input final : public InputBackend {
  public:
    explicit X11Input(DisplayPtr d)
        : d_(std::move(d)), record_(d_.get()), repeat_off_(d_.get(), [this] { note(); }) {}

    ~X11Input() override { release_all(); }

    Size display_size() override {
        Size s;
        if (auto g = primary_monitor(d_.get())) {
            s = {static_cast<std::uint32_t>(g->width), static_cast<std::uint32_t>(g->height)};
        } else if (!vz::display_lost(d_.get())) {
            ::Screen* screen = DefaultScreenOfDisplay(d_.get());
            s = {static_cast<std::uint32_t>(std::max(0, WidthOfScreen(screen))),
                 static_cast<std::uint32_t>(std::max(0, HeightOfScreen(screen)))};
        }
        if (s.width == 0 || s.height == 0) {
            return {1920, 1080};
        }
        return s;
    }

    Rect target_rect() override {
        if (target_) {
            return *target_;
        }
        if (auto g = primary_monitor(d_.get())) {
            return {g->x, g->y, static_cast<std::uint32_t>(g->width),
                    static_cast<std::uint32_t>(g->height)};
        }
        Size s = display_size();
        return {0, 0, s.width, s.height};
    }

    void set_target_rect(Rect r) override { target_ = r; }

    // One round trip: a server that went away is noticed only once asked.
    bool display_lost() override {
        XSync(d_.get(), False);
        return vz::display_lost(d_.get());
    }

    std::optional<Point> cursor_position() override {
        Display* d = d_.get();
        if (vz::display_lost(d)) {
            return std::nullopt;
        }
        ::Window root = None, child = None;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y,
                           &mask) ||
            vz::display_lost(d)) {
            return std::nullopt;
        }
        return Point{root_x, root_y};
    }

    void move_to(std::int32_t x, std::int32_t y) override {
        // Screen -1: the screen the pointer is on, which is the whole desktop here.
        XTestFakeMotionEvent(d_.get(), -1, x, y, CurrentTime);
        XSync(d_.get(), False);
    }

    void button(std::uint8_t b, bool pressed) override {
        unsigned xb = x_button(b);
        if (xb == 0) {
            return;
        }
        x11::ServerGrab grab(d_.get());
        auto it = std::find(held_buttons_.begin(), held_buttons_.end(), xb);
        if (!pressed && it == held_buttons_.end()) {
            // Not pressed through us: another agent on the display may hold it.
            const std::vector<unsigned> theirs = record_.held_by_others().buttons;
            if (std::find(theirs.begin(), theirs.end(), xb) != theirs.end()) {
                return;
            }
        }
        XTestFakeButtonEvent(d_.get(), xb, pressed ? True : False, CurrentTime);
        if (!pressed && it != held_buttons_.end()) {
            held_buttons_.erase(it);
        }
        note(0, pressed ? xb : 0);
        XSync(d_.get(), False);
        if (pressed && it == held_buttons_.end() && !vz::display_lost(d_.get())) {
            held_buttons_.push_back(xb);
        }
    }

    void wheel(std::int32_t horizontal, std::int32_t vertical) override {
        // Buttons 4/5 scroll up/down and 6/7 left/right, one click per notch.
        click(vertical > 0 ? 5 : 4, vertical);
        click(horizontal > 0 ? 7 : 6, horizontal);
        XSync(d_.get(), False);
    }

    void key(const KeyCode& key, bool pressed) override {
        Display* d = d_.get();
        if (vz::display_lost(d)) {
            return;
        }
        // Whatever we press and its record come to the other agents on the display at once.
        x11::ServerGrab grab(d);
        if (!pressed) {
            release_key(key);
            return;
        }
        auto sym = static_cast<KeySym>(x11::keysym_of(key));
        if (sym == NoSymbol) {
            return;
        }
        repeat_off_.before_press();
        KeyboardMap map(d);
        int keycode = 0;
        if (std::holds_alternative<char32_t>(key)) {
            keycode = press_character(map, sym);
        } else if ((keycode = map.find(sym, kAllColumns))) {
            if (is_held(keycode)) {
                // A modifier or lock held down stays as it is; any other key repeats.
                if (is_modifier(key)) {
                    return;
                }
                XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
            }
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
        }
        if (keycode == 0) {
            after_keys_let_go();  // the repeat turned off for nothing
            return;
        }
        note(keycode);
        XSync(d, False);
        const bool listed = std::any_of(held_keys_.begin(), held_keys_.end(), [&](const Held& h) {
            return h.key == key && h.keycode == keycode;
        });
        if (!vz::display_lost(d) && !listed) {
            held_keys_.push_back(Held{key, keycode});
        }
    }

    void release_all() override {
        Display* d = d_.get();
        const bool spares_mapped = std::any_of(spares_.begin(), spares_.end(),
                                               [](const Spare& s) { return s.sym != NoSymbol; });
        if (held_keys_.empty() && held_buttons_.empty() && !spares_mapped) {
            return;  // nothing to do, and no round trip for it
        }
        x11::ServerGrab grab(d);
        for (const Held& h : held_keys_) {
            XTestFakeKeyEvent(d, static_cast<unsigned>(h.keycode), False, CurrentTime);
        }
        held_keys_.clear();
        for (unsigned b : held_buttons_) {
            XTestFakeButtonEvent(d, b, False, CurrentTime);
        }
        held_buttons_.clear();
        // A spare that a new layout took over is left as the layout has it, and is ours no more.
        // One whose key is down (another agent found the character there and holds it) keeps
        // its keysym until that key is up: its debt goes to the display.
        KeyboardMap map(d);
        const std::array<bool, 256> down = x11::keys_down(d_.get());
        x11::InputDebt left;
        for (Spare& s : spares_) {
            if (s.sym != NoSymbol && map.at(s.keycode, 0) == s.sym) {
                if (down[static_cast<std::size_t>(s.keycode)]) {
                    left.spares.push_back({s.keycode, s.sym});
                } else {
                    KeySym none = NoSymbol;
                    XChangeKeyboardMapping(d, s.keycode, 1, &none, 1);
                }
            }
            s.sym = NoSymbol;
        }
        x11::leave_to_display(d, left);
        after_keys_let_go();
        XSync(d, False);
    }

  private:
    struct Held {
        KeyCode key;
        int keycode;
    };
    struct Spare {
        int keycode;
        KeySym sym;               // what it carries now; NoSymbol when restored
        std::uint64_t last_used;  // pressed or released last; the oldest is taken first
    };

    static bool is_modifier(const KeyCode& key) {
        const auto* named = std::get_if<NamedKey>(&key);
        return named != nullptr && (*named == NamedKey::shift || *named == NamedKey::control ||
                                    *named == NamedKey::alt || *named == NamedKey::meta ||
                                    *named == NamedKey::caps_lock);
    }

    void click(unsigned xbutton, std::int32_t notches) {
        std::int64_t n = std::abs(static_cast<std::int64_t>(notches));
        for (std::int64_t i = 0; i < n; ++i) {
            XTestFakeButtonEvent(d_.get(), xbutton, True, CurrentTime);
            XTestFakeButtonEvent(d_.get(), xbutton, False, CurrentTime);
        }
    }

    void release_key(const KeyCode& key) {
        Display* d = d_.get();
        std::vector<int> keycodes;
        for (const Held& h : held_keys_) {
            if (h.key == key &&
                std::find(keycodes.begin(), keycodes.end(), h.keycode) == keycodes.end()) {
                keycodes.push_back(h.keycode);
            }
        }
        if (keycodes.empty()) {
            // Not pressed through us: release wherever the key is now, without remapping, unless
            // another agent on the display holds it (all XTest input comes from one device).
            auto sym = static_cast<KeySym>(x11::keysym_of(key));
            int columns = std::holds_alternative<char32_t>(key) ? 2 : kAllColumns;
            const int keycode = sym == NoSymbol ? 0 : KeyboardMap(d).find(sym, columns);
            const std::vector<int> theirs =
                keycode ? record_.held_by_others().keys : std::vector<int>{};
            if (keycode && std::find(theirs.begin(), theirs.end(), keycode) == theirs.end()) {
                keycodes.push_back(keycode);
            }
        }
        for (int keycode : keycodes) {
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
        }
        std::erase_if(held_keys_, [&](const Held& h) { return h.key == key; });
        after_keys_let_go();
        XSync(d, False);
        for (Spare& s : spares_) {
            if (std::find(keycodes.begin(), keycodes.end(), s.keycode) != keycodes.end()) {
                s.last_used = ++uses_;
            }
        }
    }

    // Presses the key of a character at the level that gives it: the plain or shifted level of a
    // key of the layout, else a spare keycode. Gives the keycode pressed, 0 when there is none.
    // AltGr and further levels are left out: the controller's own modifiers would get in the way.
    int press_character(KeyboardMap& map, KeySym sym) {
        Display* d = d_.get();
        int keycode = map.find(sym, 2);
        if (keycode == 0) {
            keycode = map_spare(map, sym);
            if (keycode == 0) {
                return 0;
            }
            // The server may have made more of the new mapping (a case pair, say): read it back.
            map = KeyboardMap(d);
        }
        const Modifiers mods = modifiers();
        const bool shift = mods.shift;
        // A Shift held on another keyboard (the local user's) is not ours to let go of: XTest
        // would press it again as its own, and it would stay down after the user let go. The
        // character goes on a spare that gives it at every level instead.
        const std::vector<int> shift_keys = shift ? shift_keys_down() : std::vector<int>{};
        const bool foreign_shift =
            std::any_of(shift_keys.begin(), shift_keys.end(), [&](int k) { return !is_held(k); });
        if (foreign_shift && !map.gives(keycode, sym, true)) {
            // A repeat finds the spare its press mapped.
            keycode = spare_carrying(map, sym);
            if (keycode == 0) {
                keycode = map_spare(map, sym);
                if (keycode == 0) {
                    return 0;
                }
                map = KeyboardMap(d);
            }
        }
        // Caps Lock would turn the case of a letter over: it is let go for that one key.
        KeySym lower = NoSymbol;
        KeySym upper = NoSymbol;
        XConvertCase(sym, &lower, &upper);
        struct CapsLockAside {
            Display* d;
            bool aside;
            CapsLockAside(Display* d, bool aside) : d(d), aside(aside) {
                if (aside) {
                    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
                }
            }
            ~CapsLockAside() {
                if (aside) {
                    XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
                }
            }
        } caps_lock_aside(d, mods.caps_lock && lower != upper);
        // The server ignores a press of a key that is down: a repeat lets go of it first, as the
        // server's own auto-repeat does.
        if (is_held(keycode)) {
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
        }
        if (map.gives(keycode, sym, shift)) {
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
        } else if (!shift) {
            const int shift_key = map.find(XK_Shift_L, kAllColumns);
            if (shift_key == 0) {
                return 0;
            }
            XTestFakeKeyEvent(d, static_cast<unsigned>(shift_key), True, CurrentTime);
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
            XTestFakeKeyEvent(d, static_cast<unsigned>(shift_key), False, CurrentTime);
        } else {
            // The controller holds Shift: let go of it for this one key.
            for (int k : shift_keys) {
                XTestFakeKeyEvent(d, static_cast<unsigned>(k), False, CurrentTime);
            }
            XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
            for (int k : shift_keys) {
                XTestFakeKeyEvent(d, static_cast<unsigned>(k), True, CurrentTime);
            }
        }
        for (Spare& s : spares_) {
            if (s.keycode == keycode) {
                s.last_used = ++uses_;
            }
        }
        return keycode;
    }

    // A spare of ours that gives the keysym with and without Shift; 0 when none does.
    int spare_carrying(const KeyboardMap& map, KeySym sym) const {
        for (const Spare& s : spares_) {
            if (s.sym == sym && map.gives(s.keycode, sym, false) &&
                map.gives(s.keycode, sym, true)) {
                return s.keycode;
            }
        }
        return 0;
    }

    // Gives the keysym to a keycode that has nothing, or to a spare of ours that is up and
    // carries what we put there: the one never used or released longest ago. 0 when none is
    // free.
    int map_spare(const KeyboardMap& map, KeySym sym) {
        int pick = 0;
        std::uint64_t pick_used = 0;
        // Not under a key that is down: whoever holds it reads its release by the keysym there.
        const std::array<bool, 256> down = x11::keys_down(d_.get());
        for (int k = map.max(); k >= map.min(); --k) {
            if (down[static_cast<std::size_t>(k)]) {
                continue;
            }
            auto mine = std::find_if(spares_.begin(), spares_.end(),
                                     [k](const Spare& s) { return s.keycode == k; });
            const bool ours =
                mine != spares_.end() && mine->sym != NoSymbol && map.at(k, 0) == mine->sym;
            if (!ours && !map.empty_at(k)) {
                continue;
            }
            const std::uint64_t used = mine == spares_.end() ? 0 : mine->last_used;
            if (pick == 0 || used < pick_used) {
                pick = k;
                pick_used = used;
            }
        }
        if (pick == 0) {
            return 0;
        }
        auto mine = std::find_if(spares_.begin(), spares_.end(),
                                 [pick](const Spare& s) { return s.keycode == pick; });
        if (mine == spares_.end()) {
            spares_.push_back(Spare{pick, sym, ++uses_});
        } else {
            mine->sym = sym;
            mine->last_used = ++uses_;
        }
        note();
        std::array<KeySym, 2> syms = {sym, sym};
        XChangeKeyboardMapping(d_.get(), pick, static_cast<int>(syms.size()), syms.data(), 1);
        return pick;
    }

    struct Modifiers {
        bool shift = false;
        bool caps_lock = false;
    };
    Modifiers modifiers() {
        XkbStateRec state{};
        if (XkbGetState(d_.get(), XkbUseCoreKbd, &state) != Success) {
            return {};
        }
        return {(state.mods & ShiftMask) != 0, (state.mods & LockMask) != 0};
    }

    // The keys of the Shift modifier that are down now.
    std::vector<int> shift_keys_down() {
        Display* d = d_.get();
        std::vector<int> down;
        std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> mods(XGetModifierMapping(d),
                                                                           &XFreeModifiermap);
        if (!mods) {
            return down;
        }
        const std::array<bool, 256> keys = x11::keys_down(d);
        for (int i = 0; i < mods->max_keypermod; ++i) {
            const int k = mods->modifiermap[ShiftMapIndex * mods->max_keypermod + i];
            if (k != 0 && keys[static_cast<std::size_t>(k)]) {
                down.push_back(k);
            }
        }
        return down;
    }

    // After keys were let go, under the grab: the record says so, and once we hold none, the
    // records of dead agents are settled and the repeat given back, or left to the display
    // while another agent holds a key.
    void after_keys_let_go() {
        note();
        if (held_keys_.empty()) {
            repeat_off_.give_back(record_.settle());
        }
    }

    bool is_held(int keycode) const {
        return std::any_of(held_keys_.begin(), held_keys_.end(),
                           [&](const Held& h) { return h.keycode == keycode; });
    }

    // Writes what we owe the server into our record, with a key or button being pressed. Queued:
    // the caller's next flush sends it with the change.
    void note(int pressing_key = 0, unsigned pressing_button = 0) {
        x11::InputDebt debt;
        for (const Held& h : held_keys_) {
            if (std::find(debt.keys.begin(), debt.keys.end(), h.keycode) == debt.keys.end()) {
                debt.keys.push_back(h.keycode);
            }
        }
        if (pressing_key != 0 && !is_held(pressing_key)) {
            debt.keys.push_back(pressing_key);
        }
        debt.buttons = held_buttons_;
        if (pressing_button != 0 && std::find(debt.buttons.begin(), debt.buttons.end(),
                                              pressing_button) == debt.buttons.end()) {
            debt.buttons.push_back(pressing_button);
        }
        debt.repeat_was_on = repeat_off_.owed();
        for (const Spare& s : spares_) {
            if (s.sym != NoSymbol) {
                debt.spares.push_back({s.keycode, s.sym});
            }
        }
        record_.write(debt);
    }

    DisplayPtr d_;
    x11::InputRecord record_;  // after d_, before what it records
    KeyRepeatOff repeat_off_;
    std::optional<Rect> target_;
    std::vector<Held> held_keys_;  // press order
    std::vector<unsigned> held_buttons_;
    std::vector<Spare> spares_;  // the keycodes this backend gave a keysym to
    std::uint64_t uses_ = 0;
};

}  // namespace

std::uint32_t x11::keysym_of(const KeyCode& key) {
    if (const auto* named = std::get_if<NamedKey>(&key)) {
        return static_cast<std::uint32_t>(named_keysym(*named));
    }
    if (const auto* f = std::get_if<FunctionKey>(&key)) {
        if (f->number < 1 || f->number > 12) {
            return NoSymbol;
        }
        return static_cast<std::uint32_t>(XK_F1 + f->number - 1);
    }
    char32_t c = std::get<char32_t>(key);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return NoSymbol;
    }
    // Latin-1 keysyms equal their code point; every other character has the Unicode keysym.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<std::uint32_t>(c);
    }
    return 0x01000000u + static_cast<std::uint32_t>(c);
}

namespace {

bool has_xtest(Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
}

}  // namespace

Result<std::unique_ptr<InputBackend>> input_backend_new() {
    auto d = open_display();
    if (!d) {
        return Error("saisie indisponible: serveur X injoignable");
    }
    if (!has_xtest(d.get())) {
        return Error("saisie indisponible: extension XTEST absente");
    }
    x11::settle_dead_records(d.get());
    return std::unique_ptr<InputBackend>(std::make_unique<X11Input>(std::move(d)));
}

void release_input_of_dead_agents() {
    if (auto d = open_display(); d && has_xtest(d.get())) {
        x11::settle_dead_records(d.get());
    }
}

}  // namespace vz

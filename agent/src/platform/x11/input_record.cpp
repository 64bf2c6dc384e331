#include "platform/x11/input_record.hpp"

#include "platform/x11/xlib_handle.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vz::x11 {

namespace {

constexpr std::string_view kPrefix = "_ZIVAZE_INPUT_";

// The property's 32-bit items: flags (1: the repeat was on), the number of keys and the keys, the
// number of buttons and the buttons, then a keycode and its keysym for each spare.
constexpr long kRepeatWasOn = 1;

std::vector<long> encode(const InputDebt& debt) {
    std::vector<long> out;
    out.push_back(debt.repeat_was_on ? kRepeatWasOn : 0);
    out.push_back(static_cast<long>(debt.keys.size()));
    out.insert(out.end(), debt.keys.begin(), debt.keys.end());
    out.push_back(static_cast<long>(debt.buttons.size()));
    out.insert(out.end(), debt.buttons.begin(), debt.buttons.end());
    for (const auto& s : debt.spares) {
        out.push_back(s.keycode);
        out.push_back(static_cast<long>(s.keysym));
    }
    return out;
}

// Nothing for items of another shape: such a record is removed without acting on it.
std::optional<InputDebt> decode(const long* items, std::size_t n) {
    InputDebt debt;
    std::size_t at = 0;
    auto next = [&](long& v) {
        if (at >= n) {
            return false;
        }
        v = items[at++];
        return true;
    };
    auto valid_keycode = [](long k) { return k >= 8 && k <= 255; };
    long flags = 0, count = 0, v = 0;
    if (!next(flags) || !next(count) || count < 0 || static_cast<std::size_t>(count) > n) {
        return std::nullopt;
    }
    debt.repeat_was_on = (flags & kRepeatWasOn) != 0;
    for (long i = 0; i < count; ++i) {
        if (!next(v) || !valid_keycode(v)) {
            return std::nullopt;
        }
        debt.keys.push_back(static_cast<int>(v));
    }
    if (!next(count) || count < 0 || static_cast<std::size_t>(count) > n) {
        return std::nullopt;
    }
    for (long i = 0; i < count; ++i) {
        if (!next(v) || v < 1 || v > 255) {
            return std::nullopt;
        }
        debt.buttons.push_back(static_cast<unsigned>(v));
    }
    long keysym = 0;
    while (next(v)) {
        if (!valid_keycode(v) || !next(keysym)) {
            return std::nullopt;
        }
        debt.spares.push_back({static_cast<int>(v), static_cast<unsigned long>(keysym)});
    }
    return debt;
}

std::optional<InputDebt> read_record(Display* d, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), name, 0, 4096, False, XA_INTEGER, &type,
                           &format, &n, &after, &raw) != Success) {
        return std::nullopt;
    }
    XFreePtr<unsigned char> data(raw);
    if (type != XA_INTEGER || format != 32 || after != 0 || !data) {
        return std::nullopt;
    }
    // Xlib hands 32-bit items as longs.
    return decode(reinterpret_cast<const long*>(data.get()), n);
}

std::string random_token() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The records on the root window now. `known` keeps, across calls on one connection, which of
// the root's properties are records: atoms live as long as the server.
std::vector<Atom> list_records(Display* d, std::unordered_map<Atom, bool>& known) {
    int count = 0;
    XFreePtr<Atom> properties(XListProperties(d, DefaultRootWindow(d), &count));
    std::vector<Atom> records;
    if (!properties || count <= 0) {
        return records;
    }
    const std::span<const Atom> all(properties.get(), static_cast<std::size_t>(count));
    std::vector<Atom> unknown;
    for (Atom a : all) {
        if (!known.contains(a)) {
            unknown.push_back(a);
        }
    }
    if (!unknown.empty()) {
        std::vector<char*> names(unknown.size(), nullptr);
        if (XGetAtomNames(d, unknown.data(), static_cast<int>(unknown.size()), names.data())) {
            for (std::size_t i = 0; i < unknown.size(); ++i) {
                known[unknown[i]] = names[i] && std::string_view(names[i]).starts_with(kPrefix);
            }
        }
        for (char* name : names) {
            if (name) {
                XFree(name);
            }
        }
    }
    for (Atom a : all) {
        if (auto it = known.find(a); it != known.end() && it->second) {
            records.push_back(a);
        }
    }
    return records;
}

void write_record(Display* d, Atom name, const InputDebt& debt) {
    if (debt.empty()) {
        XDeleteProperty(d, DefaultRootWindow(d), name);
        return;
    }
    std::vector<long> items = encode(debt);
    XChangeProperty(d, DefaultRootWindow(d), name, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
}

// Adds what `from` holds and has mapped to `to`.
void add_held(InputDebt& to, const InputDebt& from) {
    to.keys.insert(to.keys.end(), from.keys.begin(), from.keys.end());
    to.buttons.insert(to.buttons.end(), from.buttons.begin(), from.buttons.end());
    to.spares.insert(to.spares.end(), from.spares.begin(), from.spares.end());
}

// The records other than `self` (None when the caller has none): the dead ones, and what the
// live ones name.
struct Records {
    std::vector<std::pair<Atom, std::optional<InputDebt>>> dead;
    InputDebt live;
};

Records read_records(Display* d, Atom self, std::unordered_map<Atom, bool>& known) {
    Records out;
    for (Atom name : list_records(d, known)) {
        if (name == self) {
            continue;
        }
        std::optional<InputDebt> debt = read_record(d, name);
        if (XGetSelectionOwner(d, name) == None) {
            out.dead.emplace_back(name, std::move(debt));
        } else if (debt) {
            add_held(out.live, *debt);
        }
    }
    return out;
}

// Under the caller's grab. `self` is the caller's own record (None when it has none) and `own`
// what it says. Gives whether a live backend other than the caller holds a key.
bool settle_records(Display* d, Atom self, const InputDebt& own,
                    std::unordered_map<Atom, bool>& known) {
    Records records = read_records(d, self, known);
    const auto& dead = records.dead;
    const bool others_hold = !records.live.keys.empty();
    InputDebt live = std::move(records.live);  // everything that live records name, ours too
    add_held(live, own);
    if (dead.empty()) {
        return others_hold;
    }
    for (const auto& [name, debt] : dead) {
        if (!debt) {
            continue;
        }
        for (int k : debt->keys) {
            if (!contains(live.keys, k)) {
                XTestFakeKeyEvent(d, static_cast<unsigned>(k), False, CurrentTime);
            }
        }
        for (unsigned b : debt->buttons) {
            if (!contains(live.buttons, b)) {
                XTestFakeButtonEvent(d, b, False, CurrentTime);
            }
        }
    }
    // Read after the releases above: what is still down is held by someone alive.
    const std::array<bool, 256> down = keys_down(d);
    const bool anyone_holds = others_hold || !own.keys.empty();
    for (const auto& [name, debt] : dead) {
        InputDebt left;  // what cannot be undone yet stays in the record
        if (!debt) {
            write_record(d, name, left);  // of another shape: removed without acting on it
            continue;
        }
        for (const auto& s : debt->spares) {
            const bool live_spare =
                std::any_of(live.spares.begin(), live.spares.end(),
                            [&](const InputDebt::Spare& l) { return l.keycode == s.keycode; });
            int per = 0;
            XFreePtr<KeySym> now(
                XGetKeyboardMapping(d, static_cast<::KeyCode>(s.keycode), 1, &per));
            if (live_spare || !now || per <= 0 || now.get()[0] != s.keysym) {
                continue;  // a live agent's now, or a new layout's: not ours to empty
            }
            if (down[static_cast<std::size_t>(s.keycode)]) {
                left.spares.push_back(s);  // a window reads the release by the keysym there
                continue;
            }
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(d, s.keycode, 1, &none, 1);
        }
        // Never while an agent holds a key: the server would repeat it.
        if (debt->repeat_was_on) {
            if (anyone_holds) {
                left.repeat_was_on = true;
            } else {
                XAutoRepeatOn(d);
            }
        }
        if (left != *debt) {
            write_record(d, name, left);
        }
    }
    return others_hold;
}

}  // namespace

ServerGrab::ServerGrab(Display* d) : d_(d) {
    XGrabServer(d_);
}

ServerGrab::~ServerGrab() {
    XUngrabServer(d_);
    XFlush(d_);
}

InputRecord::InputRecord(Display* d) : d_(d) {
    name_ = XInternAtom(d, (std::string(kPrefix) + random_token()).c_str(), False);
    XSetWindowAttributes attrs{};
    owner_ = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           0, &attrs);
    XSetSelectionOwner(d, name_, owner_, CurrentTime);
}

InputRecord::~InputRecord() {
    write({});
    XDestroyWindow(d_, owner_);
}

void InputRecord::write(const InputDebt& debt) {
    if (debt == written_) {
        return;  // a repeat of a key held, say: the record says so already
    }
    write_record(d_, name_, debt);
    written_ = debt;
}

bool InputRecord::settle() {
    return settle_records(d_, name_, written_, known_);
}

InputDebt InputRecord::held_by_others() {
    return read_records(d_, name_, known_).live;
}

void leave_to_display(Display* d, const InputDebt& debt) {
    if (debt.empty()) {
        return;
    }
    // One record for all such debts: its name is one that no backend takes.
    const Atom name = XInternAtom(d, (std::string(kPrefix) + "display").c_str(), False);
    InputDebt all = read_record(d, name).value_or(InputDebt{});
    all.repeat_was_on = all.repeat_was_on || debt.repeat_was_on;
    for (const auto& s : debt.spares) {
        if (!contains(all.spares, s)) {
            all.spares.push_back(s);
        }
    }
    write_record(d, name, all);
}

std::array<bool, 256> keys_down(Display* d) {
    std::array<char, 32> bits{};
    std::array<bool, 256> down{};
    if (XQueryKeymap(d, bits.data())) {
        for (std::size_t k = 0; k < down.size(); ++k) {
            down[k] = (bits[k / 8] & (1 << (k % 8))) != 0;
        }
    }
    return down;
}

void settle_dead_records(Display* d) {
    std::unordered_map<Atom, bool> known;
    {
        ServerGrab grab(d);
        settle_records(d, None, {}, known);
    }
    XSync(d, False);
}

}  // namespace vz::x11

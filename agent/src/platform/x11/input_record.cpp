#include "platform/x11/input_record.hpp"

#include "platform/x11/xlib_handle.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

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

}  // namespace

InputRecord::InputRecord(Display* d) : d_(d) {
    const std::string name = std::string(kPrefix) + random_token();
    name_ = XInternAtom(d, name.c_str(), False);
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
    if (debt.empty()) {
        XDeleteProperty(d_, DefaultRootWindow(d_), name_);
    } else {
        std::vector<long> items = encode(debt);
        XChangeProperty(d_, DefaultRootWindow(d_), name_, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
    }
    written_ = debt;
}

void settle_dead_records(Display* d) {
    const ::Window root = DefaultRootWindow(d);
    int count = 0;
    XFreePtr<Atom> properties(XListProperties(d, root, &count));
    if (!properties || count <= 0) {
        return;
    }
    std::vector<char*> names(static_cast<std::size_t>(count), nullptr);
    std::vector<Atom> records;
    if (XGetAtomNames(d, properties.get(), count, names.data())) {
        for (int i = 0; i < count; ++i) {
            if (names[i] && std::string_view(names[i]).starts_with(kPrefix)) {
                records.push_back(properties.get()[i]);
            }
        }
    }
    for (char* name : names) {
        if (name) {
            XFree(name);
        }
    }
    if (records.empty()) {
        return;
    }

    XGrabServer(d);
    std::vector<std::pair<Atom, std::optional<InputDebt>>> dead;
    InputDebt live;  // everything that live records name
    for (Atom name : records) {
        std::optional<InputDebt> debt = read_record(d, name);
        if (XGetSelectionOwner(d, name) == None) {
            dead.emplace_back(name, std::move(debt));
        } else if (debt) {
            live.keys.insert(live.keys.end(), debt->keys.begin(), debt->keys.end());
            live.buttons.insert(live.buttons.end(), debt->buttons.begin(), debt->buttons.end());
            live.spares.insert(live.spares.end(), debt->spares.begin(), debt->spares.end());
        }
    }
    for (const auto& [name, debt] : dead) {
        if (debt) {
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
            for (const auto& s : debt->spares) {
                const bool live_spare =
                    std::any_of(live.spares.begin(), live.spares.end(),
                                [&](const InputDebt::Spare& l) { return l.keycode == s.keycode; });
                int per = 0;
                XFreePtr<KeySym> now(
                    XGetKeyboardMapping(d, static_cast<::KeyCode>(s.keycode), 1, &per));
                if (!live_spare && now && per > 0 && now.get()[0] == s.keysym) {
                    KeySym none = NoSymbol;
                    XChangeKeyboardMapping(d, s.keycode, 1, &none, 1);
                }
            }
            // Even while a live agent holds a key: one that began holding after the dead one read
            // the repeat as off, and would never give it back. The live controller's key may
            // then be repeated by the server until it lets go, which it does within moments.
            if (debt->repeat_was_on) {
                XAutoRepeatOn(d);
            }
        }
        XDeleteProperty(d, root, name);
    }
    XUngrabServer(d);
    XSync(d, False);
}

}  // namespace vz::x11

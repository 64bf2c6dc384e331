// A small X11 helper for the end-to-end tests: finds the program's window and tray icon, reads
// their state, asks the window to close and plays pointer and key input through XTest.
//
//   xtool state TITLE         "viewable|unmapped WxH min WxH[ iconic]", or "missing"
//   xtool close TITLE         sends WM_DELETE_WINDOW, as a window manager's close button does
//   xtool tray-icon CLASS     "X Y" of the centre of the CLASS window embedded in a tray
//   xtool popup CLASS         "yes" when a pop-up window (a menu) of CLASS is on screen
//   xtool click X Y BUTTON    moves the pointer there and clicks BUTTON (1 left, 3 right)
//   xtool key KEYSYM...       presses and releases each key in turn (Up, Return, dead_circumflex,
//                             e), holding Shift and AltGr as the layout's level of the keysym needs
//   xtool type GAP_MIN GAP_MAX HOLD_MIN HOLD_MAX SEED KEYSYM...
//                             types the keys as a hand does: presses GAP ms apart, each released
//                             HOLD ms after its press, so that keys overlap (times drawn from SEED)
//   xtool watch-state TITLE MS  stands in for a window manager for up to MS ms: prints "ready",
//                             then the first window-state request of the window, such as
//                             "add _NET_WM_STATE_FULLSCREEN", or "none"
//   xtool record              maps a window over the whole screen in four colours (red top
//                             left, green top right, blue bottom left, white bottom right),
//                             gives it the keyboard focus, prints "ready", then one line per
//                             event it gets, each ending with the wall-clock time in ms:
//                             "motion X Y T", "press B X Y T", "release B X Y T",
//                             "key-press KEYSYM T", "key-release KEYSYM T" (keysym in hex, as
//                             the key's first level gives it), and after a key press that types
//                             something "text HEX T" (the typed UTF-8 in hex, read through an
//                             input context as applications read it). Ends when its input closes.
//   xtool keyboard            "repeat on|off down K,K,... records N keymap HASH": the server's
//                             key repeat, the keycodes down ("-" for none), the input records
//                             that agents keep on the root window, and a hash of the keymap
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

std::string window_title(Display* dpy, Window w) {
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

std::string window_class(Display* dpy, Window w) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(dpy, w, &hint)) {
        out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) {
            XFree(hint.res_name);
        }
        if (hint.res_class) {
            XFree(hint.res_class);
        }
    }
    return out;
}

void walk(Display* dpy, Window w, const std::function<void(Window, Window)>& visit,
          Window parent = None) {
    visit(w, parent);
    Window root = None;
    Window up = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &up, &children, &n)) {
        return;
    }
    std::vector<Window> list(children, children + n);
    if (children) {
        XFree(children);
    }
    for (Window c : list) {
        walk(dpy, c, visit, w);
    }
}

std::optional<Window> find_titled(Display* dpy, const std::string& title) {
    std::optional<Window> found;
    walk(dpy, DefaultRootWindow(dpy), [&](Window w, Window) {
        if (!found && window_title(dpy, w) == title) {
            found = w;
        }
    });
    return found;
}

int state(Display* dpy, const std::string& title) {
    auto w = find_titled(dpy, title);
    XWindowAttributes attrs{};
    if (!w || !XGetWindowAttributes(dpy, *w, &attrs)) {
        std::puts("missing");
        return 0;
    }
    XSizeHints hints{};
    long supplied = 0;
    int min_w = 0;
    int min_h = 0;
    if (XGetWMNormalHints(dpy, *w, &hints, &supplied) && (hints.flags & PMinSize)) {
        min_w = hints.min_width;
        min_h = hints.min_height;
    }
    // Without a window manager a minimised window stays mapped; it asked to be iconic.
    bool iconic = false;
    if (XWMHints* wm = XGetWMHints(dpy, *w)) {
        iconic = (wm->flags & StateHint) && wm->initial_state == IconicState;
        XFree(wm);
    }
    std::printf("%s %dx%d min %dx%d%s\n", attrs.map_state == IsViewable ? "viewable" : "unmapped",
                attrs.width, attrs.height, min_w, min_h, iconic ? " iconic" : "");
    return 0;
}

int close_window(Display* dpy, const std::string& title) {
    auto w = find_titled(dpy, title);
    if (!w) {
        std::fputs("xtool: no such window\n", stderr);
        return 1;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, *w, False, NoEventMask, &ev);
    XSync(dpy, False);
    return 0;
}

int tray_icon(Display* dpy, const std::string& cls) {
    Window root = DefaultRootWindow(dpy);
    std::optional<Window> icon;
    walk(dpy, root, [&](Window w, Window parent) {
        XWindowAttributes a{};
        if (!icon && parent != root && parent != None && window_class(dpy, w) == cls &&
            XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) {
            icon = w;
        }
    });
    if (!icon) {
        std::puts("missing");
        return 0;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, *icon, &a);
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(dpy, *icon, root, a.width / 2, a.height / 2, &x, &y, &child);
    std::printf("%d %d\n", x, y);
    return 0;
}

int popup(Display* dpy, const std::string& cls) {
    Window root = DefaultRootWindow(dpy);
    bool seen = false;
    walk(dpy, root, [&](Window w, Window parent) {
        XWindowAttributes a{};
        if (!seen && parent == root && XGetWindowAttributes(dpy, w, &a) &&
            a.map_state == IsViewable && a.override_redirect && a.width > 20 &&
            window_class(dpy, w) == cls) {
            seen = true;
        }
    });
    std::puts(seen ? "yes" : "no");
    return 0;
}

int click(Display* dpy, int x, int y, unsigned button) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
    return 0;
}

// The key that gives the keysym on the layout's first group, and its level there (0 plain,
// 1 Shift, 2 AltGr, 3 both); 0 when no key gives it.
std::pair<KeyCode, int> key_of(Display* dpy, KeySym sym) {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    for (int level = 0; level < 4; ++level) {
        for (int code = min; code <= max; ++code) {
            if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, level) == sym) {
                return {static_cast<KeyCode>(code), level};
            }
        }
    }
    return {0, 0};
}

// Key events to play, each at its time in ms from the start.
struct KeyEvent {
    double at;
    KeyCode code;
    bool down;
};

// The events that type the keysyms as a hand does: each key pressed GAP ms after the press before
// it and released HOLD ms after its own press (GAP in ms[0]..ms[1], HOLD in ms[2]..ms[3], drawn
// from `seed`), so that a key often goes down before the one before it is up. A key that needs
// Shift or AltGr has it pressed just before and released just after it, and the next key waits
// for that release; a key typed again waits for its own release. Nothing when the layout cannot
// type a keysym.
std::optional<std::vector<KeyEvent>> keystrokes(Display* dpy, char** names, int count,
                                                const int (&ms)[4], unsigned seed) {
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    const KeyCode altgr = XKeysymToKeycode(dpy, XK_ISO_Level3_Shift);
    std::mt19937 draw(seed);
    auto between = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, std::max(low, high))(draw);
    };
    std::vector<KeyEvent> events;
    std::vector<std::pair<KeyCode, double>> released_at;
    double press = 0;
    double modifiers_up = 0;
    for (int i = 0; i < count; ++i) {
        const KeySym sym = XStringToKeysym(names[i]);
        const auto [code, level] =
            sym == NoSymbol ? std::pair<KeyCode, int>{0, 0} : key_of(dpy, sym);
        if (code == 0 || ((level & 1) && !shift) || ((level & 2) && !altgr)) {
            std::fprintf(stderr, "xtool: unknown key %s\n", names[i]);
            return std::nullopt;
        }
        if (i > 0) {
            press += between(ms[0], ms[1]);
        }
        press = std::max(press, modifiers_up + (level != 0 ? 2 : 0));
        for (const auto& [held, up] : released_at) {
            if (held == code) {
                press = std::max(press, up + 1);
            }
        }
        const double release = press + between(ms[2], ms[3]);
        for (const auto& [bit, modifier] : {std::pair{1, shift}, std::pair{2, altgr}}) {
            if (level & bit) {
                events.push_back({press - 1, modifier, true});
                events.push_back({release + 1, modifier, false});
                modifiers_up = release + 1;
            }
        }
        events.push_back({press, code, true});
        events.push_back({release, code, false});
        released_at.emplace_back(code, release);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const KeyEvent& a, const KeyEvent& b) { return a.at < b.at; });
    return events;
}

// Plays the events at their times, each sent on its own as a keyboard sends them.
int play(Display* dpy, const std::optional<std::vector<KeyEvent>>& events) {
    if (!events) {
        return 1;
    }
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    for (const KeyEvent& e : *events) {
        std::this_thread::sleep_until(start + std::chrono::duration<double, std::milli>(e.at));
        XTestFakeKeyEvent(dpy, e.code, e.down ? True : False, CurrentTime);
        XSync(dpy, False);
    }
    return 0;
}

bool g_redirect_refused = false;
XErrorHandler g_xlib_handler = nullptr;

// Windows come and go while the tool walks the tree or reads one of them: an error about a
// window that is gone is not the tool's failure (the window reads as missing). Any other error
// ends the tool as Xlib's own handler does.
int forgive_gone_windows(Display* dpy, XErrorEvent* e) {
    if (e->error_code == BadWindow) {
        return 0;
    }
    return g_xlib_handler(dpy, e);
}

int note_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) {
        g_redirect_refused = true;
    }
    return 0;
}

int watch_state(Display* dpy, const std::string& title, int ms) {
    auto w = find_titled(dpy, title);
    if (!w) {
        std::puts("missing");
        return 0;
    }
    Window root = DefaultRootWindow(dpy);
    // Window-state requests go to the root window, for the client holding the redirect.
    XSetErrorHandler(note_error);
    XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy, False);
    if (g_redirect_refused) {
        std::fputs("xtool: a window manager runs already\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    Atom net_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev{};
            XNextEvent(dpy, &ev);
            // Let everything else through as if no window manager were there.
            if (ev.type == MapRequest) {
                XMapWindow(dpy, ev.xmaprequest.window);
            } else if (ev.type == ConfigureRequest) {
                XWindowChanges c{};
                c.x = ev.xconfigurerequest.x;
                c.y = ev.xconfigurerequest.y;
                c.width = ev.xconfigurerequest.width;
                c.height = ev.xconfigurerequest.height;
                c.border_width = ev.xconfigurerequest.border_width;
                c.sibling = ev.xconfigurerequest.above;
                c.stack_mode = ev.xconfigurerequest.detail;
                XConfigureWindow(dpy, ev.xconfigurerequest.window,
                                 static_cast<unsigned>(ev.xconfigurerequest.value_mask), &c);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == net_state &&
                       ev.xclient.window == *w) {
                const char* actions[] = {"remove", "add", "toggle"};
                long action = ev.xclient.data.l[0];
                char* name = XGetAtomName(dpy, static_cast<Atom>(ev.xclient.data.l[1]));
                std::printf("%s %s\n", action >= 0 && action <= 2 ? actions[action] : "?",
                            name ? name : "?");
                if (name) {
                    XFree(name);
                }
                return 0;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            std::puts("none");
            return 0;
        }
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left));
    }
}

double wall_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

int record(Display* dpy) {
    const int screen = DefaultScreen(dpy);
    const int width = DisplayWidth(dpy, screen);
    const int height = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                       ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    GC gc = XCreateGC(dpy, w, 0, nullptr);
    struct Quadrant {
        const char* colour;
        int x, y;
    };
    const Quadrant quadrants[] = {{"#ff0000", 0, 0},
                                  {"#00ff00", width / 2, 0},
                                  {"#0000ff", 0, height / 2},
                                  {"#ffffff", width / 2, height / 2}};
    std::vector<unsigned long> pixels;
    for (const Quadrant& q : quadrants) {
        XColor c{};
        XParseColor(dpy, DefaultColormap(dpy, screen), q.colour, &c);
        XAllocColor(dpy, DefaultColormap(dpy, screen), &c);
        pixels.push_back(c.pixel);
    }
    auto paint = [&] {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            XSetForeground(dpy, gc, pixels[i]);
            XFillRectangle(dpy, w, gc, quadrants[i].x, quadrants[i].y,
                           static_cast<unsigned>(width - width / 2),
                           static_cast<unsigned>(height - height / 2));
        }
    };
    XMapRaised(dpy, w);
    // The display was opened before the locale was chosen; the input method only needs it now.
    XIM im = nullptr;
    XIC ic = nullptr;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") && XSupportsLocale()) {
        XSetLocaleModifiers("@im=none");
        im = XOpenIM(dpy, nullptr, nullptr, nullptr);
    }
    if (im) {
        ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                       XNFocusWindow, w, nullptr);
    }
    bool ready = false;
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev{};
            XNextEvent(dpy, &ev);
            const double t = wall_ms();
            if (XFilterEvent(&ev, None)) {
                continue;
            }
            switch (ev.type) {
                case MapNotify:
                    XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
                    break;
                case Expose:
                    paint();
                    XSync(dpy, False);
                    if (!ready) {
                        ready = true;
                        std::puts("ready");
                    }
                    break;
                case MotionNotify:
                    std::printf("motion %d %d %.3f\n", ev.xmotion.x_root, ev.xmotion.y_root, t);
                    break;
                case ButtonPress:
                case ButtonRelease:
                    std::printf("%s %u %d %d %.3f\n", ev.type == ButtonPress ? "press" : "release",
                                ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, t);
                    break;
                case KeyPress:
                case KeyRelease:
                    std::printf("%s %lx %.3f\n", ev.type == KeyPress ? "key-press" : "key-release",
                                XLookupKeysym(&ev.xkey, 0), t);
                    if (ev.type == KeyPress && ic) {
                        char buf[64];
                        KeySym sym = NoSymbol;
                        Status status = 0;
                        const int n =
                            Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &sym, &status);
                        if (n > 0 && (status == XLookupChars || status == XLookupBoth)) {
                            std::printf("text ");
                            for (int i = 0; i < n; ++i) {
                                std::printf("%02x", static_cast<unsigned char>(buf[i]));
                            }
                            std::printf(" %.3f\n", t);
                        }
                    }
                    break;
            }
            std::fflush(stdout);
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents != 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
                break;
            }
        }
    }
    if (ic) {
        XDestroyIC(ic);
    }
    if (im) {
        XCloseIM(im);
    }
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    return 0;
}

int keyboard(Display* dpy) {
    XKeyboardState state{};
    XGetKeyboardControl(dpy, &state);
    std::array<char, 32> keys{};
    XQueryKeymap(dpy, keys.data());
    std::string down;
    for (int k = 0; k < 256; ++k) {
        if (keys[static_cast<std::size_t>(k / 8)] & (1 << (k % 8))) {
            down += (down.empty() ? "" : ",") + std::to_string(k);
        }
    }
    int count = 0, records = 0;
    Atom* properties = XListProperties(dpy, DefaultRootWindow(dpy), &count);
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(dpy, properties[i]);
        records += name && std::strncmp(name, "_ZIVAZE_INPUT_", 14) == 0;
        XFree(name);
    }
    XFree(properties);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the keysyms
    for (int i = 0; syms && i < (max - min + 1) * per; ++i) {
        hash = (hash ^ static_cast<std::uint64_t>(syms[i])) * 1099511628211ull;
    }
    XFree(syms);
    std::printf("repeat %s down %s records %d keymap %016llx\n",
                state.global_auto_repeat == AutoRepeatModeOn ? "on" : "off",
                down.empty() ? "-" : down.c_str(), records, static_cast<unsigned long long>(hash));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DisplayPtr dpy(XOpenDisplay(nullptr), &XCloseDisplay);
    if (!dpy) {
        std::fputs("xtool: no display\n", stderr);
        return 2;
    }
    g_xlib_handler = XSetErrorHandler(forgive_gone_windows);
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "state" && argc == 3) {
        return state(dpy.get(), argv[2]);
    }
    if (cmd == "close" && argc == 3) {
        return close_window(dpy.get(), argv[2]);
    }
    if (cmd == "tray-icon" && argc == 3) {
        return tray_icon(dpy.get(), argv[2]);
    }
    if (cmd == "popup" && argc == 3) {
        return popup(dpy.get(), argv[2]);
    }
    if (cmd == "click" && argc == 5) {
        return click(dpy.get(), std::atoi(argv[2]), std::atoi(argv[3]),
                     static_cast<unsigned>(std::atoi(argv[4])));
    }
    if (cmd == "key" && argc >= 3) {
        return play(dpy.get(), keystrokes(dpy.get(), argv + 2, argc - 2, {0, 0, 0, 0}, 0));
    }
    if (cmd == "type" && argc >= 8) {
        const int ms[4] = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                           std::atoi(argv[5])};
        const auto seed = static_cast<unsigned>(std::strtoul(argv[6], nullptr, 10));
        return play(dpy.get(), keystrokes(dpy.get(), argv + 7, argc - 7, ms, seed));
    }
    if (cmd == "watch-state" && argc == 4) {
        return watch_state(dpy.get(), argv[2], std::atoi(argv[3]));
    }
    if (cmd == "record" && argc == 2) {
        return record(dpy.get());
    }
    if (cmd == "keyboard" && argc == 2) {
        return keyboard(dpy.get());
    }
    std::fputs(
        "usage: xtool state|close|tray-icon|popup|click|key|type|watch-state|record|keyboard ...\n",
        stderr);
    return 2;
}

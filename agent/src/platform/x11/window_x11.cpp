// Top-level windows through EWMH: _NET_CLIENT_LIST lists the managed windows, WM_STATE tells
// withdrawn (hidden), normal and iconic apart, XIconifyWindow minimises and mapping an iconic
// window restores it. Without a window manager there is no client list and nothing to do.
// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "platform/window.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace vz {

namespace {

// Reads a window property as raw items; empty when absent or of another type.
template <class T>
std::vector<T> read_property(Display* dpy, ::Window w, Atom property, Atom type, int format) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 1 << 16, False, type, &actual_type, &actual_format,
                           &count, &after, &data) != Success) {
        return {};
    }
    XFreePtr<unsigned char> owned(data);
    if (!data || actual_type != type || actual_format != format) {
        return {};
    }
    const T* items = reinterpret_cast<const T*>(data);
    return std::vector<T>(items, items + count);
}

class X11WindowLayer final : public WindowLayer {
  public:
    explicit X11WindowLayer(DisplayPtr dpy) : dpy_(std::move(dpy)) {}

    std::vector<Window> top_level_windows() override {
        Display* d = dpy_.get();
        Atom client_list = XInternAtom(d, "_NET_CLIENT_LIST", False);
        Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        Atom wm_state = XInternAtom(d, "WM_STATE", False);
        std::vector<Window> out;
        // Format-32 properties come back as arrays of long, whatever the server's word size.
        for (long id : read_property<long>(d, DefaultRootWindow(d), client_list, XA_WINDOW, 32)) {
            ::Window w = static_cast<::Window>(id);
            Window info;
            info.id = w;
            auto name = read_property<char>(d, w, net_wm_name, utf8, 8);
            if (name.empty()) {
                name = read_property<char>(d, w, XA_WM_NAME, XA_STRING, 8);
            }
            info.title.assign(name.begin(), name.end());
            auto state = read_property<long>(d, w, wm_state, wm_state, 32);
            long s = state.empty() ? WithdrawnState : state[0];
            info.visible = s == NormalState || s == IconicState;
            info.iconic = s == IconicState;
            out.push_back(std::move(info));
        }
        return out;
    }

    void minimise(std::uint64_t id) override {
        XIconifyWindow(dpy_.get(), static_cast<::Window>(id), DefaultScreen(dpy_.get()));
        XSync(dpy_.get(), False);
    }

    void show_no_activate(std::uint64_t id) override {
        XMapWindow(dpy_.get(), static_cast<::Window>(id));
        XSync(dpy_.get(), False);
    }

  private:
    DisplayPtr dpy_;
};

class NoWindows final : public WindowLayer {
  public:
    std::vector<Window> top_level_windows() override { return {}; }
    void minimise(std::uint64_t) override {}
    void show_no_activate(std::uint64_t) override {}
};

}  // namespace

std::unique_ptr<WindowLayer> open_window_layer() {
    if (auto dpy = open_display()) {
        return std::make_unique<X11WindowLayer>(std::move(dpy));
    }
    return std::make_unique<NoWindows>();
}

}  // namespace vz

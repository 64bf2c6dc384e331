// The screen list on X11: RandR 1.5 monitors, named from the EDID of their first output, else by
// that output's RandR name.

// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "platform/x11/monitors.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vz {

namespace {

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct ResourcesDeleter {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoDeleter {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
bool has_monitors(Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
}

std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> get_monitors(Display* d, int& count) {
    count = 0;
    if (!has_monitors(d)) {
        return nullptr;
    }
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> m(
        XRRGetMonitors(d, DefaultRootWindow(d), True, &count));
    if (!m) {
        count = 0;
    }
    return m;
}

std::optional<std::string> output_edid_name(Display* d, RROutput output) {
    Atom edid = XInternAtom(d, "EDID", True);
    if (edid == None) {
        return std::nullopt;  // no output of this server has ever had one
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // 128 longs: the base block and one extension, more than the name needs.
    if (XRRGetOutputProperty(d, output, edid, 0, 128, False, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success) {
        return std::nullopt;
    }
    XFreePtr<unsigned char> owned(data);
    if (!data || format != 8) {
        return std::nullopt;
    }
    return x11::edid_display_name(data, count);
}

std::string unknown_monitor(Atom id) {
    return "Unknown Monitor " + std::to_string(static_cast<std::uint32_t>(id));
}

// First success wins: the EDID's monitor name, the RandR output name, "Unknown Monitor <atom>"
// for a monitor with no output to ask, and "Écran" when the output cannot be read at all.
std::string monitor_name(Display* d, XRRScreenResources* resources, const XRRMonitorInfo& m) {
    if (m.noutput <= 0 || !m.outputs) {
        return unknown_monitor(m.name);
    }
    std::unique_ptr<XRROutputInfo, OutputInfoDeleter> info(
        resources ? XRRGetOutputInfo(d, resources, m.outputs[0]) : nullptr);
    if (!info) {
        return "Écran";
    }
    if (auto name = output_edid_name(d, m.outputs[0]); name && !name->empty()) {
        return *name;
    }
    if (info->name && info->nameLen > 0) {
        return std::string(info->name, static_cast<std::size_t>(info->nameLen));
    }
    return unknown_monitor(m.name);
}

}  // namespace

std::vector<Monitor> enumerate_monitors(Display* d) {
    int count = 0;
    auto monitors = get_monitors(d, count);
    if (!monitors) {
        return {};
    }
    // Output names and EDIDs may fail to read (an output removed meanwhile): the trap keeps those
    // errors out of everyone else's way; the name then falls back.
    XErrorTrap trap(d);
    std::unique_ptr<XRRScreenResources, ResourcesDeleter> resources(
        XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
    std::vector<Monitor> out;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        if (m.width <= 0 || m.height <= 0) {
            continue;
        }
        Monitor entry;
        entry.id = m.name;
        entry.screen.name = monitor_name(d, resources.get(), m);
        entry.screen.x = m.x;
        entry.screen.y = m.y;
        entry.screen.width = static_cast<std::uint32_t>(m.width);
        entry.screen.height = static_cast<std::uint32_t>(m.height);
        entry.screen.primary = m.primary != False;
        out.push_back(std::move(entry));
    }
    trap.sync();
    std::stable_sort(out.begin(), out.end(), [](const Monitor& a, const Monitor& b) {
        if (a.screen.x != b.screen.x) {
            return a.screen.x < b.screen.x;
        }
        return a.screen.y < b.screen.y;
    });
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].screen.index = i;
    }
    return out;
}

std::optional<MonitorGeometry> monitor_geometry(Display* d, Atom id) {
    int count = 0;
    auto monitors = get_monitors(d, count);
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        if (m.name == id) {
            return MonitorGeometry{m.x, m.y, m.width, m.height};
        }
    }
    return std::nullopt;
}

std::optional<MonitorGeometry> primary_monitor(Display* d) {
    int count = 0;
    auto monitors = get_monitors(d, count);
    const XRRMonitorInfo* best = nullptr;
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        if (m.width <= 0 || m.height <= 0) {
            continue;
        }
        if (m.primary) {
            best = &m;
            break;
        }
        if (!best || m.x < best->x || (m.x == best->x && m.y < best->y)) {
            best = &m;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return MonitorGeometry{best->x, best->y, best->width, best->height};
}

std::optional<std::string> x11::edid_display_name(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xFF, 0x00};
    if (!data || size < 128 || !std::equal(kHeader.begin(), kHeader.end(), data)) {
        return std::nullopt;
    }
    // Four 18-byte descriptors from byte 54; a display descriptor starts with two zero bytes,
    // its tag is byte 3, and the name fills bytes 5..17, ended by a line feed, padded by spaces.
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        const std::uint8_t* desc = data + at;
        if (desc[0] != 0 || desc[1] != 0 || desc[3] != 0xFC) {
            continue;
        }
        std::string name;
        for (std::size_t i = 5; i < 18 && desc[i] != 0x0A; ++i) {
            if (desc[i] < 0x20 || desc[i] > 0x7E) {
                return std::nullopt;
            }
            name.push_back(static_cast<char>(desc[i]));
        }
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        return name;
    }
    return std::nullopt;
}

}  // namespace vz

// Screens, capture and X error handling against a private Xvfb (1920x1080, one output "screen").
// GoogleTest before Xlib, which defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"
#include "x_test_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace vz {
namespace {

using test::wait_event;

}  // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison of screens fails. It
// therefore stands in vz itself, beside Screen: the unnamed namespace is closed before it and
// opened again after it, since that lookup would not search there.
void PrintTo(const Screen& s, std::ostream* os) {
    *os << "{" << s.index << ", \"" << s.name << "\", " << s.x << ", " << s.y << ", " << s.width
        << "x" << s.height << (s.primary ? ", primary}" : "}");
}

namespace {

// Keeps one connection for changing the server's monitors and output properties, while
// list_screens() and the capturers are given no connection by the tests. What a test changes lives
// in the server, not in this object, so TearDown has to undo it or the next test would start from
// another layout.
class XTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VZ_SKIP_WITHOUT_DISPLAY();
        d_ = open_display();
        ASSERT_TRUE(d_);
        root_ = DefaultRootWindow(d_.get());
    }

    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped or failed, and then there is no
        // connection to clean up through.
        if (!d_) {
            return;
        }
        for (Atom name : monitors_) {
            XRRDeleteMonitor(d_.get(), root_, name);
        }
        // With True the atom is looked up but not created: None means that no client has used the
        // name, so no such property can exist.
        if (Atom edid = XInternAtom(d_.get(), "EDID", True); edid != None) {
            XRRDeleteOutputProperty(d_.get(), screen_output(), edid);
        }
        // Requests wait in Xlib's buffer; the round trip makes sure that the server has carried
        // out the deletions before the next test looks at it.
        XSync(d_.get(), False);
    }

    Display* d() { return d_.get(); }

    // The server's first output, or None when it has none. The "Current" call returns what the
    // server already knows, without probing for hardware again.
    RROutput screen_output() {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d(), root_);
        RROutput out = res && res->noutput > 0 ? res->outputs[0] : None;
        XRRFreeScreenResources(res);
        return out;
    }

    // Adds (or, for a name in use, changes) a RandR monitor.
    Atom set_monitor(const char* name, int x, int y, int w, int h, bool primary = false,
                     bool with_output = false) {
        Atom id = XInternAtom(d(), name, False);
        // The output count is fixed at allocation: outputs[0] exists only when 1 is asked for,
        // hence the same condition before it is filled in below.
        XRRMonitorInfo* m = XRRAllocateMonitor(d(), with_output ? 1 : 0);
        m->name = id;
        m->primary = primary;
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        // The physical size is in millimetres, at a quarter of a millimetre per pixel: 960 pixels
        // give 240 mm.
        m->mwidth = w / 4;
        m->mheight = h / 4;
        if (with_output) {
            m->outputs[0] = screen_output();
        }
        XRRSetMonitor(d(), root_, m);
        XFree(m);
        // Without this round trip, a reader on another connection could still see the old layout
        // when set_monitor() returns.
        XSync(d(), False);
        // A monitor set twice under one name has one atom and is listed once, so TearDown deletes
        // it once.
        if (std::find(monitors_.begin(), monitors_.end(), id) == monitors_.end()) {
            monitors_.push_back(id);
        }
        return id;
    }

    // The name stays in monitors_, so a monitor that the test sets again later is still removed by
    // TearDown.
    void delete_monitor(Atom name) {
        XRRDeleteMonitor(d(), root_, name);
        XSync(d(), False);
    }

    std::size_t index_of(const std::string& name) {
        auto screens = list_screens();
        for (const auto& s : screens) {
            if (s.name == name) {
                return s.index;
            }
        }
        // A missing name fails the test without stopping it. The index returned is one past the
        // last screen, which open_capturer() refuses, so the caller does not go on with a wrong
        // screen.
        ADD_FAILURE() << "no screen named " << name;
        return screens.size();
    }

    DisplayPtr d_;
    ::Window root_ = None;
    std::vector<Atom> monitors_;
};

// The name expected for a monitor that has no output: it carries the atom's number, which the
// server hands out, so it has to be asked for at run time.
std::string unknown(Display* d, const char* monitor) {
    return "Unknown Monitor " + std::to_string(XInternAtom(d, monitor, False));
}

// An EDID block whose monitor name descriptor says `name`.
std::vector<unsigned char> edid_named(const std::string& name) {
    std::vector<unsigned char> edid(128, 0);
    const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    // The 18-byte descriptors start at byte 54, so 72 is the second. Its text takes bytes 5 to 17
    // and must leave room for the line feed, so `name` may have at most 12 characters. "VZ Panel
    // 27" has 11: it fills bytes 5 to 15, the line feed is byte 16 and one space pads byte 17.
    unsigned char* desc = edid.data() + 72;
    desc[3] = 0xFC;
    std::size_t i = 5;
    for (char c : name) {
        desc[i++] = static_cast<unsigned char>(c);
    }
    desc[i++] = 0x0A;
    while (i < 18) {
        desc[i++] = 0x20;
    }
    return edid;
}

using ScreensTest = XTest;

TEST_F(ScreensTest, DefaultServerHasOneScreenNamedAfterItsOutput) {
    auto screens = list_screens();
    ASSERT_EQ(screens.size(), 1u);
    // Xvfb's automatic monitor is not marked primary.
    EXPECT_EQ(screens[0], (Screen{0, "screen", 0, 0, 1920, 1080, false}));
}

TEST_F(ScreensTest, MonitorsInPositionOrderWithNamesAndPrimary) {
    for (bool with_edid : {true, false}) {
        SCOPED_TRACE(with_edid ? "with EDID" : "without EDID");
        if (with_edid) {
            auto edid = edid_named("VZ Panel 27");
            XRRChangeOutputProperty(d(), screen_output(), XInternAtom(d(), "EDID", False),
                                    XA_INTEGER, 8, PropModeReplace, edid.data(),
                                    static_cast<int>(edid.size()));
        } else {
            // The property set in the first round stays on the output until it is deleted. Without
            // it the monitor falls back to the output's own name, "screen".
            XRRDeleteOutputProperty(d(), screen_output(), XInternAtom(d(), "EDID", False));
        }
        // Made in an order that differs from the sorted one. The right monitor takes the
        // server's only output, which replaces the automatic "screen" monitor.
        set_monitor("VZ-RIGHT", 960, 0, 960, 1080, true, true);
        set_monitor("VZ-BOTTOM", 0, 540, 960, 540);
        set_monitor("VZ-TOP", 0, 0, 960, 540);

        auto screens = list_screens();
        // The order is by x first, then by y: VZ-BOTTOM at (0, 540) comes before VZ-RIGHT at (960,
        // 0), which sorting by y first would reverse.
        std::vector<Screen> expected = {
            {0, unknown(d(), "VZ-TOP"), 0, 0, 960, 540, false},
            {1, unknown(d(), "VZ-BOTTOM"), 0, 540, 960, 540, false},
            {2, with_edid ? "VZ Panel 27" : "screen", 960, 0, 960, 1080, true},
        };
        EXPECT_EQ(screens, expected);
    }
}

TEST_F(ScreensTest, OpeningAnIndexBeyondTheListFails) {
    auto screens = list_screens();
    // Indexes start at 0, so the size of the list is the smallest index out of range.
    auto capturer = open_capturer(screens.size());
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().text(), "écran " + std::to_string(screens.size()) + " introuvable");
}

// A full-screen window with a known pattern on black.
class CaptureTest : public XTest {
  protected:
    void SetUp() override {
        XTest::SetUp();
        // A skip or a failed assertion in XTest::SetUp() returns from that function alone, so this
        // one has to find out for itself whether there is a connection.
        if (!d_) {
            return;
        }
        XSetWindowAttributes attrs{};
        // Override-redirect keeps a window manager from moving or framing the window, so window
        // coordinates are desktop coordinates. The background pixel 0 makes everything outside the
        // fills read as black.
        attrs.override_redirect = True;
        attrs.background_pixel = 0;
        attrs.event_mask = ExposureMask;
        window_ =
            XCreateWindow(d(), root_, 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
        XMapRaised(d(), window_);
        // Drawing into a window that is not yet viewable is lost, so the fills wait for the first
        // Expose.
        ASSERT_TRUE(wait_event(d(), [](const XEvent& e) { return e.type == Expose; }));
        gc_ = XCreateGC(d(), window_, 0, nullptr);
        fill(0x123456, 0, 0, 1, 1);
        fill(0xFF0000, 100, 100, 50, 50);
        fill(0x00FF00, 1000, 200, 20, 20);
        fill(0x0000FF, 1910, 1070, 10, 10);
    }

    void TearDown() override {
        if (d_ && window_) {
            XFreeGC(d(), gc_);
            XDestroyWindow(d(), window_);
        }
        // Comes last, because the base class's final round trip also covers the window's
        // destruction.
        XTest::TearDown();
    }

    void fill(unsigned long rgb, int x, int y, unsigned w, unsigned h) {
        XSetForeground(d(), gc_, rgb);
        XFillRectangle(d(), window_, gc_, x, y, w, h);
        // The capturer reads the screen through another connection; the round trip ensures that
        // the fill is there before a capture starts.
        XSync(d(), False);
    }

    ::Window window_ = None;
    GC gc_ = nullptr;
};

// The colour at a pixel of a BGRX frame, as 0xRRGGBB.
unsigned long rgb_at(const Frame& f, std::uint32_t x, std::uint32_t y) {
    // Rows follow each other without padding, four bytes to a pixel: (40, 200) in a frame 960 wide
    // is at (200 * 960 + 40) * 4 = 768160. The bytes are blue, green, red and one that is ignored.
    const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
    return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) |
           p[0];
}

TEST_F(CaptureTest, CapturesTheDrawnPatternThroughEachPath) {
    struct Probe {
        std::uint32_t x, y;
        unsigned long rgb;
    };
    // Points on both sides of the edges show a shift of a single pixel: the red square covers 100
    // to 149, so 149 is red and 150 black; the blue one starts at 1910, so 1909 is black.
    const Probe probes[] = {
        {0, 0, 0x123456}, {1, 0, 0},     {100, 100, 0xFF0000},  {149, 149, 0xFF0000},
        {150, 150, 0},    {99, 125, 0},  {1010, 210, 0x00FF00}, {1919, 1079, 0x0000FF},
        {1909, 1069, 0},  {960, 540, 0},
    };
    for (auto method : {x11::CaptureMethod::automatic, x11::CaptureMethod::shared_memory,
                        x11::CaptureMethod::get_image}) {
        SCOPED_TRACE(static_cast<int>(method));
        auto capturer = x11::open_capturer(0, method);
        ASSERT_TRUE(capturer) << capturer.error().text();
        auto frame = (*capturer)->capture();
        ASSERT_TRUE(frame) << frame.error().text();
        ASSERT_EQ(frame->width, 1920u);
        ASSERT_EQ(frame->height, 1080u);
        ASSERT_EQ(frame->pixels.size(), 1920u * 1080u * 4u);
        for (const auto& p : probes) {
            EXPECT_EQ(rgb_at(*frame, p.x, p.y), p.rgb) << "at " << p.x << "," << p.y;
        }
    }
}

TEST_F(CaptureTest, CapturesOnlyItsMonitorsPart) {
    set_monitor("VZ-RIGHT", 960, 0, 960, 1080, true, true);
    // VZ-RIGHT holds the output and no EDID is set, so it is listed under the output's name,
    // "screen".
    auto capturer = open_capturer(index_of("screen"));
    ASSERT_TRUE(capturer);
    auto frame = (*capturer)->capture();
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width, 960u);
    EXPECT_EQ(frame->height, 1080u);
    EXPECT_EQ(rgb_at(*frame, 40, 200), 0x00FF00u);    // desktop (1000, 200)
    EXPECT_EQ(rgb_at(*frame, 959, 1079), 0x0000FFu);  // desktop (1919, 1079)
    // This is desktop (960, 0), which is black. A capture that ignored the monitor's offset would
    // give 0x123456, the pixel drawn at the desktop's origin.
    EXPECT_EQ(rgb_at(*frame, 0, 0), 0u);
}

TEST_F(CaptureTest, FollowsItsMonitorThroughResizeAndUnplug) {
    Atom id = set_monitor("VZ-CAP", 0, 0, 800, 600);
    auto capturer = open_capturer(index_of(unknown(d(), "VZ-CAP")));
    ASSERT_TRUE(capturer);
    auto& c = **capturer;

    auto first = c.capture();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->width, 800u);
    EXPECT_EQ(first->height, 600u);

    // RandR changes a monitor by removing it and adding it again under the same name.
    delete_monitor(id);
    // The same name gives the same atom, by which the monitor can be recognised although its place
    // and size, and possibly its index, have changed.
    set_monitor("VZ-CAP", 100, 50, 640, 480);
    auto resized = c.capture();
    ASSERT_TRUE(resized) << resized.error().text();
    EXPECT_EQ(resized->width, 640u);
    EXPECT_EQ(resized->height, 480u);
    EXPECT_EQ(resized->pixels.size(), 640u * 480u * 4u);
    EXPECT_EQ(rgb_at(*resized, 25, 75), 0xFF0000u);  // desktop (125, 125)
    // The frame of the old size is untouched by the new one.
    EXPECT_EQ(first->pixels.size(), 800u * 600u * 4u);
    EXPECT_EQ(rgb_at(*first, 125, 125), 0xFF0000u);

    delete_monitor(id);
    auto unplugged = c.capture();
    ASSERT_FALSE(unplugged);
    EXPECT_NE(unplugged.error().text().find("débranché"), std::string::npos)
        << unplugged.error().text();

    // Being unplugged is not final: the same capturer works again once a monitor of that name is
    // back.
    set_monitor("VZ-CAP", 0, 0, 320, 240);
    auto back = c.capture();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->width, 320u);
}

TEST_F(CaptureTest, FramesStillHeldKeepTheirPixels) {
    auto capturer = x11::open_capturer(0, x11::CaptureMethod::automatic);
    ASSERT_TRUE(capturer);
    auto red = (*capturer)->capture();
    ASSERT_TRUE(red);
    ASSERT_EQ(rgb_at(*red, 125, 125), 0xFF0000u);

    // Repaints the square seen in `red`. Had a later capture reused that frame's memory, `red`
    // would turn green in the check below.
    fill(0x00FF00, 100, 100, 50, 50);
    // More frames held at once than the capturer keeps shared segments.
    std::vector<Frame> held;
    for (int i = 0; i < 6; ++i) {
        auto f = (*capturer)->capture();
        ASSERT_TRUE(f) << f.error().text();
        held.push_back(std::move(f).value());
    }
    capturer = Error("dropped");  // the capturer and its connection go; the frames stay
    EXPECT_EQ(rgb_at(*red, 125, 125), 0xFF0000u);
    for (const auto& f : held) {
        EXPECT_EQ(rgb_at(f, 125, 125), 0x00FF00u);
        EXPECT_EQ(rgb_at(f, 1919, 1079), 0x0000FFu);
    }
}

using XErrorsTest = XTest;

TEST_F(XErrorsTest, ProtocolErrorsAreRecordedAndTheProcessGoesOn) {
    ::Window gone = XCreateSimpleWindow(d(), root_, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(d(), gone);
    std::size_t before = x_error_count();

    XErrorTrap trap(d());
    // The window is already destroyed, so the server answers BadWindow. Xlib's default handler
    // would end the process here; reaching the checks shows that another one is in place.
    XMapWindow(d(), gone);
    auto error = trap.sync();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error_code, BadWindow);
    EXPECT_EQ(error->resource, gone);
    EXPECT_NE(describe_x_error(d(), *error).find("BadWindow"), std::string::npos);

    // Untrapped errors are recorded too, and a later trap does not see earlier errors.
    XUnmapWindow(d(), gone);
    XSync(d(), False);
    // Two errors since `before`: the trapped map and the untrapped unmap. The round trip just
    // above has brought in the second, so it cannot arrive inside the trap made next.
    EXPECT_EQ(x_error_count(), before + 2);
    XErrorTrap clean(d());
    XNoOp(d());
    EXPECT_FALSE(clean.sync());
}

// A display number far above those that -displayfd hands out, with no socket of its own.
std::string unserved_display() {
    // Counts down to the first number without a socket file, normally 59999 itself.
    for (int n = 59999;; --n) {
        if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) {
            return ":" + std::to_string(n);
        }
    }
}

// Every backend on a server that goes away: they fail or do nothing, and the process lives on.
TEST(LostServer, BackendsFailWithoutEndingTheProcess) {
    VZ_SKIP_WITHOUT_DISPLAY();
    // A server of its own, since killing the shared one would break the other tests. With
    // -displayfd 1 it picks a free number and writes it to its standard output, followed by a
    // newline, once it is ready.
    auto server = std::make_unique<test::Child>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server->started());
    std::string number;
    // The digits may come in several reads, so `number` lives outside the lambda and grows from
    // one attempt to the next. Polling with a zero timeout keeps read() from blocking. "7\n" ends
    // as "7", hence DISPLAY ":7".
    ASSERT_TRUE(test::eventually([&] {
        char c = 0;
        pollfd fd{server->stdout_fd(), POLLIN, 0};
        while (poll(&fd, 1, 0) > 0 && read(server->stdout_fd(), &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        return c == '\n';
    }));
    std::string saved = std::getenv("DISPLAY");
    setenv("DISPLAY", (":" + number).c_str(), 1);

    auto capturer = open_capturer(0);
    auto input = input_backend_new();
    auto clipboard = clipboard_factory()();
    ASSERT_TRUE(capturer);
    ASSERT_TRUE(input);
    // A capture that works first proves that the later failure comes from the loss of the server.
    ASSERT_TRUE((*capturer)->capture());
    EXPECT_FALSE((*capturer)->display_lost());
    EXPECT_TRUE(clipboard->write_text("avant"));
    (*input)->key(NamedKey::shift, true);

    server.reset();  // kills the server

    // Xlib's default answer to a broken connection is to exit the process, so getting an error
    // back here is itself part of what is tested.
    auto frame = (*capturer)->capture();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), "connexion au serveur X perdue");
    EXPECT_TRUE((*capturer)->display_lost());
    (*input)->move_to(10, 10);
    (*input)->key(char32_t{0x20AC}, true);
    EXPECT_FALSE((*input)->cursor_position());
    EXPECT_FALSE(clipboard->read_text());
    EXPECT_FALSE(clipboard->write_text("après"));
    // New connections go to a number no server serves: the killed server's number is free again
    // and another test's Xvfb may already have taken it.
    setenv("DISPLAY", unserved_display().c_str(), 1);
    EXPECT_TRUE(list_screens().empty());
    auto none = open_capturer(0);
    ASSERT_FALSE(none);
    // With no server the list of screens is empty, so index 0 fails with the same message as any
    // index out of range.
    EXPECT_EQ(none.error().text(), "écran 0 introuvable");
    // The backends are destroyed while their connections are dead. The input backend was left with
    // Shift down, so its clean-up has a key to release on a server that is gone.
    input = Error("dropped");
    capturer = Error("dropped");
    clipboard.reset();
    // The environment belongs to the whole process, and later tests open their displays through
    // it.
    setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace vz

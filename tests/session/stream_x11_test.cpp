// A frame stream of the real screen: the X11 capturer under a private Xvfb, through the session's
// dispatch and the frame sender, into JPEGs that decode to what was drawn.
// GoogleTest and our headers before Xlib, which defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "session/session_context.hpp"
#include "test_support.hpp"

#include <X11/Xlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>

namespace vz {
namespace {

using test::Rgb;

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Fills the root window with the four quadrants and keeps the connection (and so the drawing)
// for the test's life.
std::unique_ptr<Display, DisplayCloser> draw_quadrants(int& width, int& height) {
    std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
    if (!d) {
        return d;
    }
    const int screen = DefaultScreen(d.get());
    width = DisplayWidth(d.get(), screen);
    height = DisplayHeight(d.get(), screen);
    Window root = RootWindow(d.get(), screen);
    GC gc = XCreateGC(d.get(), root, 0, nullptr);
    for (std::uint32_t q = 0; q < 4; ++q) {
        const std::uint32_t x = q % 2 ? width / 2 : 0;
        const std::uint32_t y = q / 2 ? height / 2 : 0;
        Rgb c = test::quadrant_colour(x, y, width, height);
        XSetForeground(d.get(), gc, (unsigned long)c.r << 16 | c.g << 8 | c.b);
        XFillRectangle(d.get(), root, gc, static_cast<int>(x), static_cast<int>(y),
                       static_cast<unsigned>(width / 2), static_cast<unsigned>(height / 2));
    }
    XFreeGC(d.get(), gc);
    XSync(d.get(), False);
    return d;
}

TEST(StreamOfTheScreen, DecodesToWhatIsOnTheScreenAtTheRequestedWidth) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display (DISPLAY unset)";
    }
    int width = 0, height = 0;
    auto drawing = draw_quadrants(width, height);
    ASSERT_TRUE(drawing);

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    PlatformFunctions desktop = default_platform();
    SessionSetup setup;
    setup.permissions = {Permission::ViewScreen};
    setup.list_screens = desktop.screens;
    setup.open_capturer = desktop.capturer;
    setup.executor = io.get_executor();
    auto ctx = make_session_context(std::move(setup));
    ctx->settings.update([](StreamSettings& s) { s.max_width = 960; });
    auto frames = std::make_shared<test::FakeDataChannel>("frames");
    on_data_channel(ctx, frames);
    frames->open();

    // A still screen sends its first frame at once; its chunks make one whole JPEG.
    std::vector<std::uint8_t> jpeg;
    ASSERT_TRUE(test::eventually([&] {
        jpeg.clear();
        for (const auto& chunk : frames->binaries()) {
            jpeg.insert(jpeg.end(), chunk.begin() + 8, chunk.end());
            const std::size_t index = std::size_t{chunk[4]} << 8 | chunk[5];
            const std::size_t count = std::size_t{chunk[6]} << 8 | chunk[7];
            if (index + 1 == count) {
                return true;
            }
        }
        return false;
    }));
    auto d = test::decode_jpeg(jpeg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 960);
    EXPECT_EQ(d->height, 960 * height / width);
    const int w = d->width, h = d->height;
    EXPECT_TRUE(test::near(d->at(w / 4, h / 4), Rgb{255, 0, 0}));
    EXPECT_TRUE(test::near(d->at(3 * w / 4, h / 4), Rgb{0, 255, 0}));
    EXPECT_TRUE(test::near(d->at(w / 4, 3 * h / 4), Rgb{0, 0, 255}));
    EXPECT_TRUE(test::near(d->at(3 * w / 4, 3 * h / 4), Rgb{255, 255, 255}));

    ctx->close();
    EXPECT_TRUE(test::eventually([&] { return ctx.use_count() == 1; }));
    guard.reset();
    runner.join();
}

}  // namespace
}  // namespace vz

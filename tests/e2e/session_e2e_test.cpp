// The stand-alone agent (rezoza-rizoz --auto-accept) and the stand-in server (rendezvous-stand-in)
// as real programs, and the test controller speaking the server's REST API as the page does: a
// session opens its three channels on loopback, streams the Xvfb screen as JPEG frames, and ends
// cleanly from either side. Runs inside support/with-netns and support/with-xvfb.
// GoogleTest and our headers before Xlib, which defines None, Bool and Status as macros.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "child_process.hpp"
#include "controller.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"
#include "test_support.hpp"

#include <X11/Xlib.h>

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::RestController;

constexpr auto kLimit = 20s;

std::string program(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? path : "";
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Paints the root window in four coloured quadrants; the drawing lasts as long as the connection.
std::unique_ptr<Display, DisplayCloser> draw_quadrants() {
    std::unique_ptr<Display, DisplayCloser> d(XOpenDisplay(nullptr));
    if (!d) {
        return d;
    }
    const int screen = DefaultScreen(d.get());
    const int width = DisplayWidth(d.get(), screen);
    const int height = DisplayHeight(d.get(), screen);
    Window root = RootWindow(d.get(), screen);
    GC gc = XCreateGC(d.get(), root, 0, nullptr);
    for (int q = 0; q < 4; ++q) {
        const int x = q % 2 ? width / 2 : 0;
        const int y = q / 2 ? height / 2 : 0;
        test::Rgb c = test::quadrant_colour(x, y, width, height);
        XSetForeground(d.get(), gc, (unsigned long)c.r << 16 | c.g << 8 | c.b);
        XFillRectangle(d.get(), root, gc, x, y, static_cast<unsigned>(width / 2),
                       static_cast<unsigned>(height / 2));
    }
    XFreeGC(d.get(), gc);
    XSync(d.get(), False);
    return d;
}

// The first whole frame on "frames": its chunks (8-byte header: number, index, count) put
// together.
std::optional<std::vector<std::uint8_t>> first_frame(test::ControllerInbox& inbox) {
    std::map<std::uint32_t, std::map<std::uint16_t, std::string>> parts;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto chunk = inbox.frames.pop_for(1s);
        if (!chunk || chunk->data.size() < 8) {
            continue;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(chunk->data.data());
        const std::uint32_t number = std::uint32_t{h[0]} << 24 | h[1] << 16 | h[2] << 8 | h[3];
        const std::uint16_t index = static_cast<std::uint16_t>(h[4] << 8 | h[5]);
        const std::uint16_t count = static_cast<std::uint16_t>(h[6] << 8 | h[7]);
        auto& frame = parts[number];
        frame[index] = chunk->data.substr(8);
        if (frame.size() == count) {
            std::vector<std::uint8_t> jpeg;
            for (const auto& [i, bytes] : frame) {
                jpeg.insert(jpeg.end(), bytes.begin(), bytes.end());
            }
            return jpeg;
        }
    }
    return std::nullopt;
}

class StandaloneSession : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future).get();
    }

    test::RestOptions rest_options(const std::string& server) const {
        test::RestOptions o;
        o.server = server;
        o.connect_timeout = kLimit;
        return o;
    }

    test::TempDir dir_;
    Runtime runtime_{2};
};

TEST_F(StandaloneSession, OpensStreamsTheScreenAndEndsCleanlyFromEitherSide) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under support/with-xvfb";
    auto drawing = draw_quadrants();
    ASSERT_TRUE(drawing);

    ChildProcess server({program("VZ_STANDIN"), "--listen", "127.0.0.1:0"});
    auto url = server.wait_line("^listening on (http://\\S+)$");
    ASSERT_TRUE(url) << server.output();

    ChildProcess agent({program("VZ_AGENT"), "--config", (dir_ / "config.json").string(),
                        "--server", *url, "--allow", "mouse,keyboard", "--auto-accept"});
    auto code = agent.wait_line("Code d'appairage : ([0-9]+)");
    ASSERT_TRUE(code) << agent.output();
    RestController pairing(runtime_.executor(), rest_options(*url));
    nlohmann::json pair_body = {{"code", *code}};
    auto paired = run(pairing.call("POST", "/pair", pair_body));
    ASSERT_TRUE(paired) << paired.error().text();
    const std::string device_id = paired.value()["device"]["device_id"].get<std::string>();
    ASSERT_TRUE(agent.wait_line("^\\[agent\\] connecté à Korvash$")) << agent.output();

    // A session accepted without asking: three open channels, the info message, and frames that
    // decode to the screen drawn here.
    {
        RestController controller(runtime_.executor(), rest_options(*url));
        auto opened = run(controller.open(device_id, {"view_screen", "control_mouse"}));
        ASSERT_TRUE(opened) << opened.error().text() << "\n" << agent.output();
        auto peer = controller.peer();
        ASSERT_TRUE(peer->wait_open(kLimit)) << agent.output();
        EXPECT_TRUE(agent.wait_line(
            "ATTENTION : --auto-accept, session acceptée sans demander \\(control_mouse, "
            "view_screen\\)\\."));
        EXPECT_TRUE(agent.wait_line("session .* : négociation envoyée"));

        auto info = peer->inbox().control.pop_for(kLimit);
        ASSERT_TRUE(info);
        auto parsed = nlohmann::json::parse(info->data);
        EXPECT_EQ(parsed["t"], "info");
        EXPECT_EQ(parsed["permissions"], nlohmann::json({"control_mouse", "view_screen"}));

        auto jpeg = first_frame(peer->inbox());
        ASSERT_TRUE(jpeg) << agent.output();
        auto decoded = test::decode_jpeg(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_LE(decoded->width, 1600);
        const int w = decoded->width;
        const int h = decoded->height;
        for (auto [x, y] : {std::pair{w / 4, h / 4}, std::pair{3 * w / 4, h / 4},
                            std::pair{w / 4, 3 * h / 4}, std::pair{3 * w / 4, 3 * h / 4}}) {
            EXPECT_TRUE(test::near(decoded->at(x, y), test::quadrant_colour(x, y, w, h)))
                << "at " << x << "," << y;
        }

        // The controller ends it: the agent closes its side.
        run(controller.close());
        EXPECT_TRUE(agent.wait_line("^\\[agent\\] session terminée$")) << agent.output();
    }

    // A second session, ended by the person at the device: "bye" reaches the server, which shows
    // the session ended.
    {
        RestController controller(runtime_.executor(), rest_options(*url));
        auto opened = run(controller.open(device_id, {"view_screen"}));
        ASSERT_TRUE(opened) << opened.error().text() << "\n" << agent.output();
        ASSERT_TRUE(controller.peer()->wait_open(kLimit));
        agent.send_line("stop");
        EXPECT_TRUE(agent.wait_line("session coupée par l'utilisateur de cet appareil"));
        std::string state;
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (state != "DISCONNECTED" && std::chrono::steady_clock::now() < deadline) {
            auto view = run(controller.call(
                "GET", "/sessions/" + controller.session_id() + "/signaling?after=0",
                std::nullopt));
            ASSERT_TRUE(view);
            state = view.value()["state"].get<std::string>();
        }
        EXPECT_EQ(state, "DISCONNECTED");
    }

    agent.send_line("quit");
    EXPECT_EQ(agent.wait_exit(kLimit), 0) << agent.output();
    EXPECT_EQ(agent.output().find("négociation impossible"), std::string::npos) << agent.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(kLimit), 0);
}

}  // namespace
}  // namespace vz

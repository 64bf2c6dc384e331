// A helper for the viewer's end-to-end test and for bench-session, on the agent's X display:
//
//   xscreen monitors WxH+X+Y...  defines the display's monitors (RandR 1.5), the first one
//                                primary, then prints "ready". The X server must run with -noreset,
//                                or it forgets them when its last client leaves.
//   xscreen paint full|motion|still|clock
//                                covers the screen with a window repainted 60 times a second,
//                                wholly ("full": a scrolling picture with lines of small shapes;
//                                "motion": a grainy gradient drifting under rows of shapes that
//                                scroll up, as hard to compress as video) or only in its stamp
//                                ("still"); or a still desktop whose stamp changes once a second,
//                                as a clock does ("clock"); prints "ready" once the first picture
//                                is on screen, and ends when its standard input closes.
//
// The stamp: a row of 40 square cells of 24 pixels, black for 0 and white for 1, from pixel
// (32, 32) of the screen: the wall-clock time of the painting in milliseconds modulo 2^32 (32
// bits, highest first), then a check byte (the four time bytes xored together, xored with 0xa5).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

constexpr int kStampX = 32;
constexpr int kStampY = 32;
constexpr int kCell = 24;
constexpr int kBits = 40;
constexpr int kFrameMs = 1000 / 60;
constexpr int kScrollPx = 16;

std::uint32_t wall_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(ms);
}

int monitors(Display* dpy, int count, char** geometries) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base) ||
        !XRRQueryVersion(dpy, &major, &minor) || major * 100 + minor < 105) {
        std::fputs("xscreen: RandR 1.5 is missing\n", stderr);
        return 1;
    }
    const Window root = DefaultRootWindow(dpy);
    // The first monitor holds the server's output, so that the server's own monitor for that
    // output gives way to it; the others hold none.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, root);
    const RROutput output = resources && resources->noutput > 0 ? resources->outputs[0] : None;
    XRRFreeScreenResources(resources);
    for (int i = 0; i < count; ++i) {
        unsigned w = 0;
        unsigned h = 0;
        int x = 0;
        int y = 0;
        if (std::sscanf(geometries[i], "%ux%u+%d+%d", &w, &h, &x, &y) != 4) {
            std::fprintf(stderr, "xscreen: bad geometry %s\n", geometries[i]);
            return 2;
        }
        const bool first = i == 0 && output != None;
        const std::string name = "vz-monitor-" + std::to_string(i + 1);
        XRRMonitorInfo* info = XRRAllocateMonitor(dpy, first ? 1 : 0);
        info->name = XInternAtom(dpy, name.c_str(), False);
        info->primary = i == 0;
        info->x = x;
        info->y = y;
        info->width = static_cast<int>(w);
        info->height = static_cast<int>(h);
        info->mwidth = static_cast<int>(w) / 4;
        info->mheight = static_cast<int>(h) / 4;
        if (first) {
            info->outputs[0] = output;
        }
        XRRSetMonitor(dpy, root, info);
        XFree(info);
    }
    XSync(dpy, False);
    std::puts("ready");
    return 0;
}

// The window's picture in shared memory when the server offers it, else in this process.
class Picture {
  public:
    Picture(Display* dpy, int width, int height) : dpy_(dpy) {
        const int screen = DefaultScreen(dpy);
        Visual* visual = DefaultVisual(dpy, screen);
        const auto depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
        if (XShmQueryExtension(dpy)) {
            image_ = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &shm_,
                                     static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (image_) {
                shm_.shmid = shmget(IPC_PRIVATE,
                                    static_cast<std::size_t>(image_->bytes_per_line) *
                                        static_cast<std::size_t>(image_->height),
                                    IPC_CREAT | 0600);
                shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
                shm_.readOnly = False;
                attached_ = XShmAttach(dpy, &shm_) != 0;
                XSync(dpy, False);
                shmctl(shm_.shmid, IPC_RMID, nullptr);
            }
        }
        if (!attached_) {
            if (image_) {
                shmdt(shm_.shmaddr);
                image_->data = nullptr;
                XDestroyImage(image_);
            }
            const auto bytes =
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
            image_ = XCreateImage(
                dpy, visual, depth, ZPixmap, 0, static_cast<char*>(std::calloc(bytes, 1)),
                static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
        }
    }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() {
        if (attached_) {
            XShmDetach(dpy_, &shm_);
            XSync(dpy_, False);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
        }
        XDestroyImage(image_);
    }

    std::uint32_t* row(int y) {
        return reinterpret_cast<std::uint32_t*>(image_->data + static_cast<std::ptrdiff_t>(y) *
                                                                   image_->bytes_per_line);
    }

    void put(Window w, GC gc, int x, int y, int width, int height) {
        if (attached_) {
            XShmPutImage(dpy_, w, gc, image_, x, y, x, y, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), False);
        } else {
            XPutImage(dpy_, w, gc, image_, x, y, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        }
        XSync(dpy_, False);
    }

  private:
    Display* dpy_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

// A picture one screen wide that repeats itself, in two copies side by side, so that any window
// of one screen's width into it is a whole picture: colour gradients under lines of small dark
// shapes, as text on a desktop.
std::vector<std::uint32_t> texture(int width, int height) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * 2 *
                                  static_cast<std::size_t>(height));
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto r = static_cast<std::uint32_t>(128 + 127 * x / width);
            const auto g = static_cast<std::uint32_t>(60 + 160 * y / height);
            const auto b = static_cast<std::uint32_t>(255 - 200 * x / width);
            px[static_cast<std::size_t>(y) * width * 2 + x] = (r << 16) | (g << 8) | b;
        }
        const bool text = y >= 100 && (y - 100) % 22 < 12;
        if (text && (y - 100) % 22 == 0) {
            // One line of shapes: its cells are drawn on this row and the 11 below.
            int x = 20;
            while (x < width - 40) {
                const int w = 3 + static_cast<int>(next() % 7);
                const bool gap = next() % 6 == 0;
                for (int dy = 0; dy < 12 && y + dy < height; ++dy) {
                    for (int dx = 0; dx < w && !gap; ++dx) {
                        px[static_cast<std::size_t>(y + dy) * width * 2 + x + dx] = 0x202020;
                    }
                }
                x += w + 2 + (gap ? 12 : 0);
            }
        }
    }
    for (int y = 0; y < height; ++y) {
        std::uint32_t* line = px.data() + static_cast<std::size_t>(y) * width * 2;
        std::memcpy(line + width, line, static_cast<std::size_t>(width) * 4);
    }
    return px;
}

// The moving picture's two layers: a grainy gradient twice the screen in both directions, and
// rows of dark shapes twice the screen high (a mask, 1 where a shape is).
struct Motion {
    int width, height;
    std::vector<std::uint32_t> ground;  // 2 width x 2 height
    std::vector<std::uint8_t> shapes;   // width x 2 height
    std::vector<bool> row_has_shapes;   // 2 height

    Motion(int w, int h)
        : width(w),
          height(h),
          ground(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h)),
          shapes(static_cast<std::size_t>(w) * 2 * static_cast<std::size_t>(h)),
          row_has_shapes(static_cast<std::size_t>(h) * 2) {
        std::uint32_t seed = 777;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        for (int y = 0; y < 2 * h; ++y) {
            for (int x = 0; x < 2 * w; ++x) {
                // Periodic in both directions, so the drifting window never shows a seam.
                const int gx = x < w ? x : 2 * w - 1 - x;
                const int gy = y < h ? y : 2 * h - 1 - y;
                const int grain = static_cast<int>(next() % 48) - 24;
                auto channel = [&](int v) {
                    return static_cast<std::uint32_t>(std::clamp(v + grain, 0, 255));
                };
                ground[static_cast<std::size_t>(y) * 2 * w + x] =
                    channel(40 + 200 * gx / w) << 16 | channel(30 + 180 * gy / h) << 8 |
                    channel(230 - 100 * (gx + gy) / (w + h));
            }
        }
        for (int y = 0; y < 2 * h; y += 22) {
            int x = 20;
            while (x < w - 40) {
                const int cell = 3 + static_cast<int>(next() % 7);
                const bool gap = next() % 6 == 0;
                for (int dy = 0; dy < 12 && y + dy < 2 * h; ++dy) {
                    row_has_shapes[static_cast<std::size_t>(y + dy)] = true;
                    for (int dx = 0; dx < cell && !gap; ++dx) {
                        shapes[static_cast<std::size_t>(y + dy) * w + x + dx] = 1;
                    }
                }
                x += cell + 2 + (gap ? 12 : 0);
            }
        }
    }

    void paint(Picture& picture, int frame) const {
        const int ox = (frame * 6) % width;
        const int oy = (frame * 3) % height;
        const int sy = (frame * 2) % height;
        for (int y = 0; y < height; ++y) {
            std::uint32_t* line = picture.row(y);
            std::memcpy(line, ground.data() + static_cast<std::size_t>(y + oy) * 2 * width + ox,
                        static_cast<std::size_t>(width) * 4);
            const auto row = static_cast<std::size_t>(y + sy);
            if (row_has_shapes[row]) {
                const std::uint8_t* mask = shapes.data() + row * width;
                for (int x = 0; x < width; ++x) {
                    if (mask[x] != 0) {
                        line[x] = 0x202020;
                    }
                }
            }
        }
    }
};

void stamp(Picture& picture, std::uint32_t ms) {
    std::uint32_t check = 0xa5;
    for (int i = 0; i < 4; ++i) {
        check ^= (ms >> (8 * i)) & 0xff;
    }
    const std::uint64_t bits = (static_cast<std::uint64_t>(ms) << 8) | check;
    for (int i = 0; i < kBits; ++i) {
        const std::uint32_t colour = (bits >> (kBits - 1 - i)) & 1 ? 0xffffff : 0x000000;
        for (int y = kStampY; y < kStampY + kCell; ++y) {
            std::uint32_t* line = picture.row(y) + kStampX + i * kCell;
            for (int x = 0; x < kCell; ++x) {
                line[x] = colour;
            }
        }
    }
}

enum class Paint { full, motion, still, clock };

int paint(Display* dpy, Paint mode) {
    const int screen = DefaultScreen(dpy);
    const int width = DisplayWidth(dpy, screen);
    const int height = DisplayHeight(dpy, screen);
    if (DefaultDepth(dpy, screen) < 24 || width < kStampX + kBits * kCell) {
        std::fputs("xscreen: the screen needs a depth of 24 and a width of 1000\n", stderr);
        return 1;
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &attrs);
    const GC gc = XCreateGC(dpy, w, 0, nullptr);
    XMapRaised(dpy, w);
    XSync(dpy, False);

    const std::vector<std::uint32_t> base =
        mode != Paint::motion ? texture(width, height) : std::vector<std::uint32_t>();
    const std::unique_ptr<Motion> motion =
        mode == Paint::motion ? std::make_unique<Motion>(width, height) : nullptr;
    Picture picture(dpy, width, height);
    auto fill = [&](int offset) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(picture.row(y),
                        base.data() + static_cast<std::size_t>(y) * width * 2 + offset,
                        static_cast<std::size_t>(width) * 4);
        }
    };
    if (motion) {
        motion->paint(picture, 0);
    } else {
        fill(0);
    }
    std::uint32_t shown_second = wall_ms() / 1000;
    stamp(picture, wall_ms());
    picture.put(w, gc, 0, 0, width, height);
    std::puts("ready");
    std::fflush(stdout);

    using clock = std::chrono::steady_clock;
    auto due = clock::now();
    for (int frame = 1;; ++frame) {
        due += std::chrono::milliseconds(kFrameMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (::poll(&in, 1, left > 0 ? static_cast<int>(left) : 0) > 0) {
                char buf[256];
                if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) {
                    XFreeGC(dpy, gc);
                    XDestroyWindow(dpy, w);
                    XSync(dpy, False);
                    return 0;
                }
                continue;
            }
            if (left <= 0) {
                break;
            }
        }
        if (mode == Paint::clock) {
            const std::uint32_t ms = wall_ms();
            if (ms / 1000 != shown_second) {
                shown_second = ms / 1000;
                stamp(picture, ms);
                picture.put(w, gc, kStampX, kStampY, kBits * kCell, kCell);
            }
        } else if (mode != Paint::still) {
            if (motion) {
                motion->paint(picture, frame);
            } else {
                fill((frame * kScrollPx) % width);
            }
            stamp(picture, wall_ms());
            picture.put(w, gc, 0, 0, width, height);
        } else {
            stamp(picture, wall_ms());
            picture.put(w, gc, kStampX, kStampY, kBits * kCell, kCell);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    DisplayPtr dpy(XOpenDisplay(nullptr), &XCloseDisplay);
    if (!dpy) {
        std::fputs("xscreen: no display\n", stderr);
        return 2;
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "monitors" && argc > 2) {
        return monitors(dpy.get(), argc - 2, argv + 2);
    }
    if (cmd == "paint" && argc == 3) {
        const std::string mode = argv[2];
        if (mode == "full") {
            return paint(dpy.get(), Paint::full);
        }
        if (mode == "motion") {
            return paint(dpy.get(), Paint::motion);
        }
        if (mode == "still") {
            return paint(dpy.get(), Paint::still);
        }
        if (mode == "clock") {
            return paint(dpy.get(), Paint::clock);
        }
    }
    std::fputs("usage: xscreen monitors WxH+X+Y... | xscreen paint full|motion|still|clock\n",
               stderr);
    return 2;
}

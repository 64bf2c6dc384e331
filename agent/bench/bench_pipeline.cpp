// Speed of the frame pipeline on a real X screen (run it under Xvfb at 1920x1080): each stage
// alone, then the capture and JPEG threads together with every frame changed. It draws its own
// desktop first: text, gradients and a photo-like area. Prints one figure a line:
// "name value unit".
//
//   bench-pipeline [--screen INDEX] [--width MAX_WIDTH] [--quality Q] [--seconds S]
//
// capture_ms, hash_ms, scale_ms, encode_ms: median of 100 of each stage alone.
// pipeline_ms: median time from the start of a capture to its finished JPEG, with both threads
//   running at 30 frames per second (so a frame never waits for the previous one).
// cpu_per_frame_ms: process CPU time per frame in that same run (every frame captured is
//   encoded, as in a session).
// fps_max: JPEG images per second with the capture unpaced; every frame changed.
// Our headers come before Xlib's: Xlib defines Status as a macro, which would break vz::Status.
#include "pipeline/frame_hash.hpp"
#include "pipeline/frame_slot.hpp"
#include "pipeline/frame_stream.hpp"
#include "pipeline/jpeg_encoder.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 100;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double median_ms(const std::function<void()>& once) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        once();
        times.push_back(ms(Clock::now() - t0));
    }
    return median(times);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench-pipeline: %s\n", what.c_str());
    std::exit(1);
}

// A desktop worth encoding: gradients across the top, a photo-like area (smooth shapes with
// grain) at the bottom left, and a page of text at the bottom right.
void draw_desktop(Display* d, int width, int height) {
    const int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    XImage* image = XCreateImage(
        d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
        nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) {
        fail("XCreateImage");
    }
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) *
                                                 static_cast<std::size_t>(height)));
    std::uint32_t grain = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double r, g, b;
            if (y < height / 3) {
                r = 255.0 * x / width;
                g = 255.0 * y / (height / 3.0);
                b = 255.0 * (1 - static_cast<double>(x) / width);
            } else if (x < width / 2) {
                const double u = static_cast<double>(x) / width;
                const double v = static_cast<double>(y) / height;
                r = 128 + 90 * std::sin(9 * u + 4 * v) + 30 * std::sin(31 * u * v);
                g = 110 + 70 * std::cos(7 * v - 3 * u) + 25 * std::sin(23 * u);
                b = 90 + 60 * std::sin(5 * u * u + 11 * v);
                grain = grain * 1664525 + 1013904223;
                const double n = static_cast<double>(grain >> 24) / 16.0 - 8;
                r += n;
                g += n;
                b += n;
            } else {
                r = g = b = 250;
            }
            auto c = [](double v) { return static_cast<unsigned long>(std::clamp(v, 0.0, 255.0)); };
            XPutPixel(image, x, y, c(r) << 16 | c(g) << 8 | c(b));
        }
    }
    GC gc = XCreateGC(d, root, 0, nullptr);
    XPutImage(d, root, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XDestroyImage(image);

    if (XFontStruct* font = XLoadQueryFont(d, "fixed")) {
        XSetFont(d, gc, font->fid);
        XSetForeground(d, gc, 0x202020);
        const int line = font->ascent + font->descent + 2;
        const std::string words =
            "Le rapport trimestriel montre une hausse des ventes de 12 % en mars ; "
            "voir annexe B, tableau 4 (chiffres provisoires) -- ";
        int n = 0;
        for (int y = height / 3 + line; y < height - 4; y += line, ++n) {
            std::string text = words.substr(static_cast<std::size_t>(n * 7) % 40) + words;
            XDrawString(d, root, gc, width / 2 + 8, y, text.c_str(),
                        static_cast<int>(std::min<std::size_t>(text.size(), 150)));
        }
        XFreeFont(d, font);
    } else {
        std::fprintf(stderr, "bench-pipeline: no \"fixed\" font: the page stays blank\n");
    }
    XFreeGC(d, gc);
    XSync(d, False);
}

// A capturer that first changes a corner of the photo, so every frame differs from the last,
// then notes when the capture itself started.
class ChangingCapturer final : public vz::Capturer {
  public:
    ChangingCapturer(std::unique_ptr<vz::Capturer> inner, int height)
        : inner_(std::move(inner)), d_(vz::open_display()), height_(height) {
        if (!d_) {
            fail("no X display");
        }
        gc_ = XCreateGC(d_.get(), DefaultRootWindow(d_.get()), 0, nullptr);
    }
    ~ChangingCapturer() override { XFreeGC(d_.get(), gc_); }

    vz::Result<vz::Frame> capture() override {
        XSetForeground(d_.get(), gc_, (++n_ * 0x010305) & 0xFFFFFF);
        XFillRectangle(d_.get(), DefaultRootWindow(d_.get()), gc_, 16, height_ - 80, 64, 64);
        XSync(d_.get(), False);
        started.store(Clock::now().time_since_epoch().count());
        return inner_->capture();
    }

    bool display_lost() const override { return inner_->display_lost(); }

    static inline std::atomic<Clock::rep> started{0};

  private:
    std::unique_ptr<vz::Capturer> inner_;
    vz::DisplayPtr d_;
    GC gc_;
    int height_;
    unsigned long n_ = 0;
};

struct Run {
    std::vector<double> latencies_ms;
    int frames = 0;
    double seconds = 0;
    double cpu = 0;
};

// Runs both threads as a stream does, taking the JPEGs as the sender would, until `frames`
// images came out or `limit` passed.
Run run_pipeline(int height, vz::StreamSettings settings, int frames, Clock::duration limit) {
    vz::SharedSettings shared(settings);
    vz::FrameStream stream;
    auto opener = [height](std::size_t index) -> vz::Result<std::unique_ptr<vz::Capturer>> {
        auto inner = vz::open_capturer(index);
        if (!inner) {
            return std::move(inner).error();
        }
        return std::unique_ptr<vz::Capturer>(
            std::make_unique<ChangingCapturer>(std::move(inner).value(), height));
    };
    Run run;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    if (!stream.start(shared, opener, vz::steady_stream_clock())) {
        fail("cannot start the stream's threads");
    }
    for (auto left = limit; run.frames < frames && left > Clock::duration::zero();
         left = limit - (Clock::now() - t0)) {
        auto jpeg = stream.jpeg.wait_next_for(left);
        if (!jpeg && stream.jpeg.closed()) {
            stream.stop();
            fail(stream.display_lost() ? "the display went away" : "the stream ended");
        }
        if (!jpeg) {
            break;  // the time is up
        }
        const auto started = Clock::time_point(Clock::duration(ChangingCapturer::started.load()));
        run.latencies_ms.push_back(ms(Clock::now() - started));
        ++run.frames;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpu = cpu_seconds() - cpu0;
    stream.stop();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t screen = 0;
    std::uint32_t max_width = 1600;
    int quality = 55;
    double seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--screen") {
            screen = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (arg == "--width") {
            max_width = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (arg == "--quality") {
            quality = std::atoi(argv[i + 1]);
        } else if (arg == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        }
    }

    auto d = vz::open_display();
    if (!d) {
        fail("no X display");
    }
    const int width = DisplayWidth(d.get(), DefaultScreen(d.get()));
    const int height = DisplayHeight(d.get(), DefaultScreen(d.get()));
    draw_desktop(d.get(), width, height);

    // Each stage alone.
    auto capturer = vz::x11::open_capturer(screen, vz::x11::CaptureMethod::shared_memory);
    if (!capturer) {
        fail(capturer.error().text());
    }
    auto first = (*capturer)->capture();
    if (!first) {
        fail(first.error().text());
    }
    const vz::Frame frame = *first;
    const double capture_ms = median_ms([&] {
        if (!(*capturer)->capture()) {
            fail("capture failed");
        }
    });
    volatile std::uint64_t sink = 0;
    const double hash_ms = median_ms([&] {
        sink = sink + vz::frame_hash({frame.pixels.data(), frame.pixels.size()});
    });
    vz::JpegEncoder encoder;
    const vz::ImageSize size = vz::scaled_size({frame.width, frame.height}, max_width);
    const double scale_ms = median_ms([&] {
        if (!encoder.scale(frame, size)) {
            fail("scaling failed");
        }
    });
    auto scaled_pixels = encoder.scale(frame, size);
    const std::vector<std::uint8_t> scaled(
        *scaled_pixels, *scaled_pixels + std::size_t{size.width} * size.height * 4);
    std::size_t jpeg_bytes = 0;
    const double encode_ms = median_ms([&] {
        auto jpeg = encoder.compress(scaled.data(), size, quality);
        if (!jpeg) {
            fail(jpeg.error().text());
        }
        jpeg_bytes = jpeg->size();
    });

    // Both threads together: paced, then as fast as they go.
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 1.0) * 4));
    Run paced = run_pipeline(
        height, vz::StreamSettings{screen, 30, max_width, static_cast<std::uint8_t>(quality)},
        kRuns, limit);
    Run unpaced = run_pipeline(
        height, vz::StreamSettings{screen, 1000, max_width, static_cast<std::uint8_t>(quality)},
        1 << 30,
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));

    std::printf("width %u px\n", size.width);
    std::printf("height %u px\n", size.height);
    std::printf("capture_ms %.3f ms\n", capture_ms);
    std::printf("hash_ms %.3f ms\n", hash_ms);
    std::printf("scale_ms %.3f ms\n", scale_ms);
    std::printf("encode_ms %.3f ms\n", encode_ms);
    std::printf("stages_sum_ms %.3f ms\n", capture_ms + hash_ms + scale_ms + encode_ms);
    std::printf("pipeline_ms %.3f ms\n", median(paced.latencies_ms));
    std::printf("jpeg_bytes %zu bytes\n", jpeg_bytes);
    std::printf("fps_max %.1f fps\n", unpaced.frames / unpaced.seconds);
    std::printf("cpu_per_frame_ms %.3f ms\n", paced.cpu * 1000 / std::max(paced.frames, 1));
    return 0;
}

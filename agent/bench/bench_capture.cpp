// Capture speed under a running X server: the median time of one capture of a screen through
// shared memory and through XGetImage, against a plain memcpy of one frame of the same size.
// Prints one figure a line: "name value unit".
//
//   bench-capture [--screen INDEX] [--frames N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11/backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<bool()>& once) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        if (!once()) {
            return -1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t screen = 0;
    int frames = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--screen") {
            screen = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (arg == "--frames") {
            frames = std::max(50, std::atoi(argv[i + 1]));
        }
    }

    auto open = [&](vz::x11::CaptureMethod method) {
        auto capturer = vz::x11::open_capturer(screen, method);
        if (!capturer) {
            std::fprintf(stderr, "bench-capture: %s\n", capturer.error().text().c_str());
            std::exit(1);
        }
        return std::move(capturer).value();
    };
    auto shm = open(vz::x11::CaptureMethod::shared_memory);
    auto first = shm->capture();
    if (!first) {
        std::fprintf(stderr, "bench-capture: shared memory: %s\n", first.error().text().c_str());
        return 1;
    }
    const std::uint32_t width = first->width;
    const std::uint32_t height = first->height;

    double shm_ms = median_ms(frames, [&] { return shm->capture().ok(); });

    auto get_image = open(vz::x11::CaptureMethod::get_image);
    get_image->capture();
    double get_image_ms = median_ms(10, [&] { return get_image->capture().ok(); });

    std::vector<std::uint8_t> src(first->pixels.begin(), first->pixels.end());
    std::vector<std::uint8_t> dst(src.size(), 1);
    double memcpy_ms = median_ms(frames, [&] {
        std::memcpy(dst.data(), src.data(), src.size());
        // Keeps the copy from being optimised away.
        return dst[dst.size() / 2] == src[src.size() / 2];
    });

    std::printf("width %u px\n", width);
    std::printf("height %u px\n", height);
    std::printf("xshm_capture_ms %.3f ms\n", shm_ms);
    std::printf("xgetimage_capture_ms %.3f ms\n", get_image_ms);
    std::printf("memcpy_ms %.3f ms\n", memcpy_ms);
    return shm_ms < 0 || get_image_ms < 0 ? 1 : 0;
}

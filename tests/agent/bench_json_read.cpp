// Speed of the strict JSON reader on hostile shapes against a flat message of the same size, at
// the data channels' limit (64 KiB) and at the link's (1 MiB). Prints one figure a line:
// "name value unit".
//
//   bench-json-read [--runs N]
//
// <shape>_<size>_ms: median time of one read_json and the freeing of its value, in milliseconds. No
// depth limit is set, so
//   every shape is read whole: the readers' own limits refuse the deep ones much earlier.
// <shape>_<size>_vs_flat: that time over the flat message's at the same size (target: 3 or less).
// peak_rss_mb: the process's peak resident size after all the reads.
//
// Shapes:
//   flat: one object of short distinct members, {"k0":0,"k1":0,...}: a message as wide as it gets.
//   deep_array_dups: nested arrays around an object of repeated "" keys, half of the bytes each.
//   nested_dups: 125 nested objects {"a":...} around an object of repeated "" keys.
//   dups_every_level: 125 nested objects, each with repeated keys before the next level.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/json_shapes.hpp"
#include "json_util.hpp"

namespace {

using namespace vz;
using namespace vz::test;
using Clock = std::chrono::steady_clock;

std::string flat_text(std::size_t size) {
    const std::string head = R"({"t":"clip","text":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

double median_ms(const std::string& text, int runs) {
    const JsonRules rules{.max_depth = text.size(), .duplicates = JsonRules::Duplicates::Report};
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        {
            auto doc = read_json(text, rules);  // freed within the time: part of the cost
            if (!doc) {
                std::fprintf(stderr, "unreadable: %s\n", doc.error().text().c_str());
                std::exit(1);
            }
        }
        const auto end = Clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench-json-read [--runs N]\n");
            return 2;
        }
    }
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    struct Shape {
        const char* name;
        std::string (*make)(std::size_t);
    };
    const Size sizes[] = {{"64k", 64 * 1024}, {"1m", 1024 * 1024}};
    const Shape shapes[] = {{"deep_array_dups", deep_arrays_around_repeats},
                            {"nested_dups", nested_objects_around_repeats},
                            {"dups_every_level", repeats_at_every_level}};
    for (const Size& size : sizes) {
        const double flat_ms = median_ms(flat_members(size.bytes), runs);
        std::printf("flat_%s_ms %.3f ms\n", size.name, flat_ms);
        std::printf("flat_text_%s_ms %.3f ms\n", size.name, median_ms(flat_text(size.bytes), runs));
        for (const Shape& shape : shapes) {
            const double ms = median_ms(shape.make(size.bytes), runs);
            std::printf("%s_%s_ms %.3f ms\n", shape.name, size.name, ms);
            std::printf("%s_%s_vs_flat %.2f x\n", shape.name, size.name, ms / flat_ms);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak_rss_mb %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

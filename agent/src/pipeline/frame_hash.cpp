#include "pipeline/frame_hash.hpp"

#include <bit>
#include <cstring>

namespace vz {

namespace {

constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15;
constexpr std::uint64_t kTailPrime = 0x100000001b3;

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap64(w);
    }
    return w;
}

}  // namespace

std::uint64_t frame_hash(std::span<const std::uint8_t> bytes) {
    std::uint64_t lane[4] = {0xcbf29ce484222325, 0x84222325cbf29ce4, 0x123456789abcdef0,
                             0xfedcba987654321};
    const std::size_t n = bytes.size();
    const std::uint8_t* p = bytes.data();
    const std::size_t blocks = n / 32;
    for (std::size_t b = 0; b < blocks; ++b, p += 32) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t x = (lane[i] ^ load_le64(p + 8 * i)) * kMix;
            lane[i] = x ^ (x >> 29);
        }
    }
    std::uint64_t h = n;
    for (std::uint64_t l : lane) {
        h = std::rotl((h ^ l) * kMix, 23);
    }
    for (std::size_t i = 0; i < n % 32; ++i) {
        h = (h ^ p[i]) * kTailPrime;
    }
    return h;
}

}  // namespace vz

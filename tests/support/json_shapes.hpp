// JSON texts of an exact size for the reader's cost: a flat object as wide as a message gets, and
// the hostile shapes (deep nesting around repeated keys) that a controller or a server may send.
// Each function gives exactly `room` bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vz::test {

// {"":0,"":0,...}: the same key over and over (room of 6 bytes at least).
inline std::string repeated_keys(std::size_t room) {
    std::string out = "{\"\":0";
    while (out.size() + 6 <= room) {
        out += ",\"\":0";
    }
    out.append(room - 1 - out.size(), ' ');
    return out + "}";
}

// Distinct members "k0":0,"k1":0,... of one level: as wide as a message gets.
inline std::string flat_members(std::size_t room) {
    std::string out = "{\"k0\":0";
    for (std::size_t i = 1;; ++i) {
        std::string member = ",\"k" + std::to_string(i) + "\":0";
        if (out.size() + member.size() + 1 > room) {
            break;
        }
        out += member;
    }
    out.append(room - 1 - out.size(), ' ');
    return out + "}";
}

// As many nested arrays as bytes of repeated "" keys inside them.
inline std::string deep_arrays_around_repeats(std::size_t room) {
    const std::size_t levels = room / 4;
    return std::string(levels, '[') + repeated_keys(room - 2 * levels) + std::string(levels, ']');
}

// 124 nested objects {"a":...} around the repeated keys: 125 levels in all.
inline std::string nested_objects_around_repeats(std::size_t room) {
    constexpr std::size_t kLevels = 124;
    std::string open;
    for (std::size_t i = 0; i < kLevels; ++i) {
        open += "{\"a\":";
    }
    return open + repeated_keys(room - open.size() - kLevels) + std::string(kLevels, '}');
}

// 125 nested objects, each holding repeated keys before the next level.
inline std::string repeats_at_every_level(std::size_t room) {
    constexpr std::size_t kLevels = 125;
    const std::size_t per_level = room / kLevels - 6;
    std::string out;
    for (std::size_t i = 0; i < kLevels; ++i) {
        std::string level = repeated_keys(per_level);
        level.pop_back();  // the closing brace comes after the next level
        out += level + (i + 1 < kLevels ? ",\"a\":" : "");
    }
    out += std::string(kLevels, '}');
    return out + std::string(room - out.size(), ' ');
}

}  // namespace vz::test

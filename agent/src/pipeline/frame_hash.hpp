// The fingerprint with which the capture thread recognises an unchanged screen.
#pragma once

#include <cstdint>
#include <span>

namespace vz {

// A 64-bit hash of the bytes in one pass: four independent lanes over 32-byte blocks, so the
// multiplications overlap, then the tail byte by byte. Not for anything but change detection.
std::uint64_t frame_hash(std::span<const std::uint8_t> bytes);

}  // namespace vz

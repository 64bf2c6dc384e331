// The PC's monitors as the agent shows them, and the capture of one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace vz {

// One monitor. Positions are in desktop pixels: on X11 the root window's coordinates.
struct Screen {
    std::size_t index = 0;  // position in the sorted list, from 0
    std::string name;       // for people: the monitor's own name when known
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;  // never 0 in a list
    std::uint32_t height = 0;
    bool primary = false;

    bool operator==(const Screen&) const = default;
};

// Read-only pixel bytes. Copies share the bytes, which are freed with the last copy; they come
// from a vector or, without a copy, straight from the memory the capture was made in.
class PixelBuffer {
  public:
    PixelBuffer() = default;
    PixelBuffer(std::vector<std::uint8_t> bytes) {
        auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        data_ = owned->data();
        size_ = owned->size();
        owner_ = std::move(owned);
    }
    // `owner` keeps [data, data + size) alive and unchanged for as long as it lives.
    PixelBuffer(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }

  private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// One captured image: 4 bytes per pixel in the order blue, green, red, unused (BGRX; the fourth
// byte is whatever the X server left there, not an alpha value), rows top to bottom, each row
// exactly width × 4 bytes. The JPEG encoder takes this as TJPF_BGRX and the scaler as libyuv's
// "ARGB" without a conversion pass; nothing may read the fourth byte as opacity.
struct Frame {
    PixelBuffer pixels;  // exactly width × height × 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Captures one monitor. Made by open_capturer for an index; keeps following that monitor (not the
// index) until it is unplugged. Used by one thread at a time; may be moved to another thread.
class Capturer {
  public:
    virtual ~Capturer() = default;

    // The monitor's current picture. Its position and size are read on every call, so a change
    // of resolution or arrangement shows in the next frame. Fails when the monitor is gone or the
    // server refuses the read; the Capturer stays usable and the caller may try again later,
    // unless the display itself is gone (see display_lost).
    virtual Result<Frame> capture() = 0;

    // True once the display is gone for good (its server closed the connection): no capture
    // will ever succeed again.
    virtual bool display_lost() const { return false; }
};

// The monitors sorted by x, then y (stable), with their indexes. Never fails: no display, no
// RandR or a failed enumeration gives the empty list. Enumerates afresh on every call; safe to
// call from any thread, also while a Capturer captures.
std::vector<Screen> list_screens();

// A Capturer for the monitor with this index in a fresh enumeration, or the error
// "écran {index} introuvable" when there are not that many monitors.
Result<std::unique_ptr<Capturer>> open_capturer(std::size_t index);

}  // namespace vz

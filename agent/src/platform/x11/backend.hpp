// Parts of the X11 backend that tests and the capture benchmark reach directly. No X11 header
// here: callers outside platform/x11/ include this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace vz::x11 {

// How a Capturer reads the pixels: XShmGetImage into a shared segment reused across frames, or
// XGetImage (a copy through the socket: a hundred times slower at 1920x1080). Automatic takes
// shared memory when the server can attach it, else XGetImage.
enum class CaptureMethod { automatic, shared_memory, get_image };

Result<std::unique_ptr<Capturer>> open_capturer(std::size_t index, CaptureMethod method);

// The monitor name of an EDID block (descriptor 0xFC): nothing when the block is not an EDID, has
// no name, or the name holds bytes other than printable ASCII.
std::optional<std::string> edid_display_name(const std::uint8_t* data, std::size_t size);

// The X keysym that a KeyCode types: named and function keys their keysym, characters the keysym
// of their code point (Latin-1 as itself, anything else 0x01000000 + code point).
std::uint32_t keysym_of(const KeyCode& key);

// A clipboard factory whose backends give up on a silent owner after read_limit.
std::function<std::unique_ptr<ClipboardBackend>()> clipboard_factory(
    std::chrono::milliseconds read_limit);

}  // namespace vz::x11

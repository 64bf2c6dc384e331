// The host clipboard's text, as a session reads and writes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

// The largest clipboard text that travels between controller and host, in UTF-8 bytes.
inline constexpr std::size_t kClipboardTextMax = 262144;

// One session's access to the host clipboard. Callers serialise their use of one backend (the
// session's clipboard lock); backends may be used from any thread. Neither operation reports why
// it failed.
class ClipboardBackend {
  public:
    virtual ~ClipboardBackend() = default;

    // The clipboard's text as UTF-8; nothing when it holds no text, its owner does not answer in
    // time, or the text is not valid. A text longer than kClipboardTextMax is not read whole: the
    // result is its first kClipboardTextMax + 1 bytes, enough for the caller to see it is too long.
    virtual std::optional<std::string> read_text() = 0;

    // Puts the text on the clipboard, replacing what was there; false when that failed or the
    // text is longer than kClipboardTextMax.
    virtual bool write_text(std::string_view text) = 0;
};

// Makes the backends of this desktop. They share one connection to the clipboard, which keeps
// offering the text written last for as long as the factory (held by the agent) or one of its
// backends lives. Without a display a backend reads nothing and cannot write.
std::function<std::unique_ptr<ClipboardBackend>()> clipboard_factory();

}  // namespace vz

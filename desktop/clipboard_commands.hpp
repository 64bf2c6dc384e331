// clipboard_read and clipboard_write: the local clipboard's text for the shared clipboard of a
// remote session. Both may wait for another program (up to the backend's time limit), so they run
// in turn on a worker thread, never on the GUI thread, and keep no state between calls.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "error.hpp"
#include "platform/clipboard.hpp"

namespace vz {

// The clipboard's text (an empty one included), or null when there is no clipboard, it holds no
// text or its owner does not answer in time. A text longer than kClipboardTextMax bytes of UTF-8
// is never given, cut or whole: the answer is {"too_long": true}, so that the page can say why
// it does not go out.
nlohmann::ordered_json clipboard_read(ClipboardBackend* clipboard);

// Replaces the clipboard's content by the text, an empty one included. A text longer than
// kClipboardTextMax bytes leaves the clipboard alone.
Status clipboard_write(ClipboardBackend* clipboard, std::string_view text);

}  // namespace vz

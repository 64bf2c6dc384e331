// The desktop clipboard through QClipboard, for the shell's clipboard commands. Use it on the GUI
// thread only, while the QGuiApplication exists: unlike the agent's backends, it may not be used
// from other threads. Other programs read what it wrote for as long as the event loop runs.
#pragma once

#include "platform/clipboard.hpp"

namespace vz {

class QtClipboard final : public ClipboardBackend {
  public:
    // The text when the clipboard offers text (up to kClipboardTextMax + 1 bytes of it), nothing
    // when it holds no text or its owner does not answer.
    std::optional<std::string> read_text() override;
    // False when the text is too long or the program could not take the clipboard.
    bool write_text(std::string_view text) override;
};

}  // namespace vz

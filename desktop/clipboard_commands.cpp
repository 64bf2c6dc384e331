/*
 * Puts the size limit and the null-backend check in front of the clipboard backend.
 */
#include "clipboard_commands.hpp"

namespace vz {

nlohmann::ordered_json clipboard_read(ClipboardBackend* clipboard) {
    auto text = clipboard ? clipboard->read_text() : std::nullopt;
    if (!text) {
        // JSON null, distinct from the "" of an empty text.
        return nullptr;
    }
    if (text->size() > kClipboardTextMax) {
        return {{"too_long", true}};
    }
    return *text;
}

Status clipboard_write(ClipboardBackend* clipboard, std::string_view text) {
    // Checked first, so that refused text never reaches the backend.
    if (text.size() > kClipboardTextMax) {
        return Error("Texte trop gros pour le presse-papiers.");
    }
    if (!clipboard || !clipboard->write_text(text)) {
        return Error("Presse-papiers indisponible.");
    }
    return ok();
}

}  // namespace vz

/*
 * Reads and writes the desktop clipboard as UTF-8 text, with kClipboardTextMax bounding both
 * directions in bytes.
 */
#include "qt_clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace vz {

std::optional<std::string> QtClipboard::read_text() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText()) {
        return std::nullopt;
    }
    QByteArray utf8 = data->text().toUtf8();
    // The extra byte lets a caller tell a text that is too long from one exactly at the limit. The
    // cut may fall inside a multi-byte character.
    auto size = std::min<std::size_t>(static_cast<std::size_t>(utf8.size()), kClipboardTextMax + 1);
    return std::string(utf8.constData(), size);
}

bool QtClipboard::write_text(std::string_view text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || text.size() > kClipboardTextMax) {
        return false;
    }
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                       QClipboard::Clipboard);
    // The platform only warns when another client kept the clipboard; ownership tells.
    return clipboard->ownsClipboard();
}

}  // namespace vz

#include "pasteboard_utils.h"

#include "platform/clipboard.h"
#include "toasts.h"

namespace quillory {

void PasteboardUtils::addToPasteboard(const PasteValue &value)
{
    if (const auto *text = std::get_if<QString>(&value)) {
        Clipboard::setText(*text);
        Toasts::show(QStringLiteral("Copied Text"));
    } else if (const auto *file = std::get_if<LocalFile>(&value)) {
        Clipboard::setFiles({file->path});
        Toasts::show(QStringLiteral("Copied File"));
    } else {
        Toasts::show(QStringLiteral("Unsupported Paste Type"));
    }
}

} // namespace quillory

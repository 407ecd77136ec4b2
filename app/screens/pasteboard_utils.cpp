/*
 * Picks the clipboard form by the type the paste value holds, text before local file, and follows
 * with a toast.
 */
#include "pasteboard_utils.h"

#include "platform/clipboard.h"
#include "toasts.h"

#include <algorithm>

namespace quillory {

bool PasteboardUtils::isImageFile(const QString &path)
{
    static const QStringList kImageSuffixes = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                               QStringLiteral(".jpeg"), QStringLiteral(".gif"),
                                               QStringLiteral(".webp")};
    // Judges by the end of the path alone, without opening the file: "photo.JPG" matches,
    // "photo.png.txt" and "mypng" do not.
    return std::any_of(kImageSuffixes.begin(), kImageSuffixes.end(), [&](const QString &suffix) {
        return path.endsWith(suffix, Qt::CaseInsensitive);
    });
}

void PasteboardUtils::addToPasteboard(const PasteValue &value)
{
    // The test is on the pointer, null when another type is held, not on the string: an empty text
    // still counts as text.
    if (const auto *text = std::get_if<QString>(&value)) {
        Clipboard::setText(*text);
        Toasts::show(QStringLiteral("Copied Text"));
    } else if (const auto *file = std::get_if<LocalFile>(&value)) {
        // An image also goes on as a picture, so image editors and chat programs paste it.
        Clipboard::setFiles({file->path}, {},
                            isImageFile(file->path) ? std::optional(file->path) : std::nullopt);
        Toasts::show(QStringLiteral("Copied File"));
    } else {
        Toasts::show(QStringLiteral("Unsupported Paste Type"));
    }
}

} // namespace quillory

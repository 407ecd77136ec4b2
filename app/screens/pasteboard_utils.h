#pragma once

#include "cloud/firebase_manager.h"

namespace quillory {

// Puts a fetched paste on the system clipboard. Used by the home and recent pastes screens.
class PasteboardUtils
{
public:
    PasteboardUtils() = delete;

    // A text goes on the clipboard as plain text ("Copied Text"), a local file as a file
    // ("Copied File"); anything else leaves the clipboard alone ("Unsupported Paste Type").
    // The toast comes at once; the clipboard write is not awaited.
    // An image file (.png, .jpg, .jpeg, .gif, .webp) goes on as a file and as an image.
    static void addToPasteboard(const PasteValue &value);

    static bool isImageFile(const QString &path);
};

} // namespace quillory

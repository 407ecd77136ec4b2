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
    static void addToPasteboard(const PasteValue &value);
};

} // namespace quillory

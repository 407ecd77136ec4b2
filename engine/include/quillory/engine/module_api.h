// What the engine hands the application module when it loads it.
#pragma once

#include "messenger.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QQmlEngine;

namespace quillory::engine {

// The program's version block as the host read it.
struct ProgramVersion
{
    QString productName;
    QString internalName;
    QString productVersion; // "1.2.0+12"
};

struct ModuleContext
{
    QQmlEngine *qmlEngine = nullptr;
    Messenger *messenger = nullptr;
    QString assetsPath;    // absolute path of the engine's assets folder
    QStringList arguments; // the entry arguments, which the module does not read
    // Absent where the program has no version block (the Linux host has none).
    std::optional<ProgramVersion> programVersion;
    QUrl rootUrl; // set by the entry: the root item to show in the view
};

// The module exports this entry under the name below. It returns false when the module cannot
// start; the engine's creation then fails.
using ModuleEntry = bool (*)(ModuleContext *context);
inline constexpr char kModuleEntryName[] = "quillory_module_main";

} // namespace quillory::engine

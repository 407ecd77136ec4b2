// What the engine hands the application module when it loads it.
#pragma once

#include "messenger.h"

#include <QString>
#include <QStringList>
#include <QUrl>

class QQmlEngine;

namespace quillory::engine {

struct ModuleContext
{
    QQmlEngine *qmlEngine = nullptr;
    Messenger *messenger = nullptr;
    QString assetsPath;    // absolute path of the engine's assets folder
    QStringList arguments; // the entry arguments, which the module does not read
    QUrl rootUrl;          // set by the entry: the root item to show in the view
};

// The module exports this entry under the name below. It returns false when the module cannot
// start; the engine's creation then fails.
using ModuleEntry = bool (*)(ModuleContext *context);
inline constexpr char kModuleEntryName[] = "quillory_module_main";

} // namespace quillory::engine

#pragma once

#include <QString>

namespace quillory {

// The application-information lookup: what the program's version block says.
struct AppInfo
{
    QString productName;
    QString internalName;
    QString productVersion; // e.g. "1.2.0+12"

    // The version as people see it: the product version up to its first "+".
    QString displayVersion() const;

    // The module context's (see module_context.h).
    static const AppInfo &instance();
    static void setInstance(const AppInfo &info);
};

} // namespace quillory

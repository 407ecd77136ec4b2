#include "app_info.h"

namespace quillory {

namespace {
AppInfo g_info;
}

QString AppInfo::displayVersion() const
{
    return productVersion.section('+', 0, 0);
}

const AppInfo &AppInfo::instance()
{
    return g_info;
}

void AppInfo::setInstance(const AppInfo &info)
{
    g_info = info;
}

} // namespace quillory

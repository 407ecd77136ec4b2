/*
 * Stores the version block in the current module context.
 */
#include "app_info.h"

#include "module_context.h"

namespace quillory {

QString AppInfo::displayVersion() const
{
    // Gives "1.2.0" for "1.2.0+12"; without a "+", the whole string.
    return productVersion.section('+', 0, 0);
}

const AppInfo &AppInfo::instance()
{
    return ModuleContext::current().appInfo;
}

void AppInfo::setInstance(const AppInfo &info)
{
    ModuleContext::current().appInfo = info;
}

} // namespace quillory

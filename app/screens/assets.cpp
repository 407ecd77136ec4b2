/*
 * Turns asset names into file addresses below a directory kept in the module context.
 */
#include "assets.h"

#include "module_context.h"

#include <QDir>

namespace quillory {

void Assets::setDirectory(const QString &path)
{
    ModuleContext::current().assetsDirectory = path;
}

QString Assets::directory()
{
    return ModuleContext::current().assetsDirectory;
}

QUrl Assets::url(const QString &name)
{
    // Only joins the two paths; whether the file exists is not looked at.
    return QUrl::fromLocalFile(QDir(directory()).filePath(name));
}

} // namespace quillory

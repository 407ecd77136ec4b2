#include "assets.h"

#include <QDir>

namespace quillory {

namespace {
QString g_directory;
}

void Assets::setDirectory(const QString &path)
{
    g_directory = path;
}

QString Assets::directory()
{
    return g_directory;
}

QUrl Assets::url(const QString &name)
{
    return QUrl::fromLocalFile(QDir(g_directory).filePath(name));
}

} // namespace quillory

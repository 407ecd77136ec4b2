#include "folders.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>

namespace quillory {

namespace {
QString g_override;
}

QString Folders::documentsDirectorySync()
{
    QString path = g_override.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                       : g_override;
    // $HOME/Documents may not exist on a fresh desktop.
    if (!path.isEmpty())
        QDir().mkpath(path);
    return path;
}

void Folders::documentsDirectory(std::function<void(QString)> done)
{
    QTimer::singleShot(0, [done = std::move(done)] { done(documentsDirectorySync()); });
}

void Folders::setDocumentsDirectory(const QString &path)
{
    g_override = path;
}

} // namespace quillory

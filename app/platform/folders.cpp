/*
 * Finds the documents folder, taking the module context's redirection before the system's standard
 * place, and creates it when missing.
 */
#include "folders.h"

#include "module_context.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>

namespace quillory {

QString Folders::documentsDirectorySync()
{
    const QString &redirected = ModuleContext::current().documentsDirectory;
    QString path = redirected.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                       : redirected;
    // $HOME/Documents may not exist on a fresh desktop.
    if (!path.isEmpty())
        QDir().mkpath(path);
    return path;
}

void Folders::documentsDirectory(std::function<void(QString)> done)
{
    // The lookup itself waits for the timer, so a redirection set after this call but before that
    // turn still counts. `done` must hold a function.
    QTimer::singleShot(0, [done = std::move(done)] { done(documentsDirectorySync()); });
}

void Folders::setDocumentsDirectory(const QString &path)
{
    ModuleContext::current().documentsDirectory = path;
}

} // namespace quillory

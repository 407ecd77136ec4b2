#pragma once

#include <QString>

#include <functional>

namespace quillory {

// The folder lookup. The documents folder can be redirected (tests, portable installs); the
// redirection is the module context's.
class Folders
{
public:
    // The user's documents folder, created when missing; answered on a later turn of the event
    // loop. Empty when there is none.
    static void documentsDirectory(std::function<void(QString)> done);
    static QString documentsDirectorySync();
    static void setDocumentsDirectory(const QString &path);
};

} // namespace quillory

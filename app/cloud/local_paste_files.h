// Where local copies of file pastes live, and how names from the cloud become local paths.
//
// Each copy lies in a folder of the program's own, one subfolder per paste:
// <documents>/Quillory/<paste id>/<file name>. The user's own documents are never looked at, and
// two pastes of equally named files never share a copy.
//
// Paste ids and storage paths come from the cloud: they are outside input. A name is made safe by
// the rules of every file system the program runs on (Windows' rules are the strictest), so the
// same paste gets the same local name on every device.
#pragma once

#include <QString>

#include <stdexcept>

namespace quillory {

// A name from the cloud that cannot name a local file or folder. The message says which name.
class LocalPathError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class LocalPasteFiles
{
public:
    LocalPasteFiles() = delete;

    // The program's folder inside the documents folder.
    static constexpr const char *kFolderName = "Quillory";

    enum class PathRules
    {
        Posix,   // only "/" separates folders; "\" is an ordinary character
        Windows, // "/" and "\" both separate folders
        Native,
    };

    // The file's own name in a local path (what QFileInfo::fileName gives on that platform): the
    // part after the last separator. The whole path never leaves the computer.
    static QString fileNameOfLocalPath(const QString &path, PathRules rules = PathRules::Native);

    // The local file name for a storage path: its last "/"-separated segment, with every
    // character a file system refuses ("\", ":", "*", control characters...), trailing dots and
    // spaces replaced by "_", and a Windows device name ("CON", "lpt1.txt") prefixed with "_".
    // Throws LocalPathError when nothing is left to name a file: an empty segment, "." or "..".
    static QString fileNameOfStoragePath(const QString &storagePath);

    // The paste's folder: <documents>/Quillory/<paste id>. The id is used as it is or not at all
    // (a changed id could be another paste's): throws LocalPathError when it is not a plain,
    // safe name by the rules above.
    static QString pasteFolder(const QString &documents, const QString &pasteId);

    // <documents>/Quillory/<paste id>/<fileNameOfStoragePath(storagePath)>. Throws LocalPathError.
    static QString localCopyPath(const QString &documents, const QString &pasteId,
                                 const QString &storagePath);
};

} // namespace quillory

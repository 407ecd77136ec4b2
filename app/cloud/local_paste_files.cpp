/*
 * Turns paste ids and storage paths into paths for local copies, using text operations only: no
 * folder is created and no file is looked up. File names and paste ids go through the same
 * character and device-name checks, but a bad file name is repaired where possible, whereas a bad
 * id throws. localCopyPath joins the two results.
 */
#include "cloud/local_paste_files.h"

#include <QDir>

#include <algorithm>

namespace quillory {

namespace {

// This character passes all the checks below, so a repaired name needs no second pass.
const QChar kReplacement = QLatin1Char('_');

bool refusedCharacter(QChar c)
{
    // What Windows refuses in a name; "/" and "\" would also make it a path on one system or
    // the other.
    static const QString refused = QStringLiteral("<>:\"/\\|?*");
    return c.unicode() < 0x20 || c.unicode() == 0x7f || refused.contains(c);
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and the superscript digits Windows also takes), CONIN$,
// CONOUT$: Windows opens the device whatever the extension, so "con.txt" is one too.
bool reservedDeviceName(const QString &name)
{
    // Only the part before the first dot counts, so "con.tar.gz" gives "con". Spaces before that
    // dot go too: "con .txt" is also caught.
    QString base = name.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                      QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                      QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base))
        return true;
    // Exactly one character may follow the prefix: "COM1" is reserved, "COM" and "COM10" are not.
    if (base.size() == 4 &&
        (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        const QChar d = base.at(3);
        return (d >= QLatin1Char('0') && d <= QLatin1Char('9')) || d == QChar(0x00B9) ||
               d == QChar(0x00B2) || d == QChar(0x00B3);
    }
    return false;
}

bool trailingDotOrSpace(const QString &name)
{
    return name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '));
}

QString quoted(const QString &s)
{
    return QLatin1Char('"') + s + QLatin1Char('"');
}

} // namespace

QString LocalPasteFiles::fileNameOfLocalPath(const QString &path, PathRules rules)
{
    if (rules == PathRules::Native) {
#ifdef Q_OS_WIN
        rules = PathRules::Windows;
#else
        rules = PathRules::Posix;
#endif
    }
    // Without a separator this is -1, and mid(0) returns the whole path. For "C:\docs\a.pdf" the
    // Windows rules find index 7 and return "a.pdf"; the Posix rules find none and return it all.
    // A path ending in a separator gives an empty name.
    qsizetype last = path.lastIndexOf(QLatin1Char('/'));
    if (rules == PathRules::Windows)
        last = std::max(last, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(last + 1);
}

QString LocalPasteFiles::fileNameOfStoragePath(const QString &storagePath)
{
    // A path ending in "/" has an empty last segment, which is refused below.
    QString name = storagePath.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw LocalPathError("The stored file " + quoted(storagePath).toStdString() +
                             " has no usable file name.");
    // Replaced one for one, so "a:b?.txt" becomes "a_b_.txt".
    for (QChar &c : name) {
        if (refusedCharacter(c))
            c = kReplacement;
    }
    // Windows drops trailing dots and spaces, which would make "a." and "a" one file.
    for (qsizetype i = name.size() - 1;
         i >= 0 && (name[i] == QLatin1Char('.') || name[i] == QLatin1Char(' ')); --i)
        name[i] = kReplacement;
    // Comes after the replacements: "con." is already "con_" and needs no prefix, while "con.txt"
    // becomes "_con.txt".
    if (reservedDeviceName(name))
        name.prepend(kReplacement);
    return name;
}

QString LocalPasteFiles::pasteFolder(const QString &documents, const QString &pasteId)
{
    // Separators are among the refused characters, so an accepted id is exactly one folder level
    // below the program's folder.
    const bool usable = !pasteId.isEmpty() && pasteId != QLatin1String(".") &&
                        pasteId != QLatin1String("..") &&
                        std::none_of(pasteId.begin(), pasteId.end(), refusedCharacter) &&
                        !trailingDotOrSpace(pasteId) && !reservedDeviceName(pasteId);
    if (!usable)
        throw LocalPathError("The paste id " + quoted(pasteId).toStdString() +
                             " cannot name a local folder.");
    // QDir takes an empty path as the current directory, so copies would land wherever the program
    // was started.
    if (documents.isEmpty())
        throw LocalPathError("There is no documents folder to keep the file in.");
    return QDir(documents).filePath(QLatin1String(kFolderName) + QLatin1Char('/') + pasteId);
}

QString LocalPasteFiles::localCopyPath(const QString &documents, const QString &pasteId,
                                       const QString &storagePath)
{
    const QString name = fileNameOfStoragePath(storagePath);
    return pasteFolder(documents, pasteId) + QLatin1Char('/') + name;
}

} // namespace quillory

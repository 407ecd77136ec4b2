/*
 * Keeps start at login as one file on disk, with no state of its own. Reading parses that file for
 * two switches; writing builds a fresh entry around the running program's path and replaces the
 * file whole, and switching off deletes it. Both directions get the location from one method, so
 * they act on the same file.
 */
#include "start_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillory::host {

namespace {

// A key's value in the entry's [Desktop Entry] group; empty when it has none.
QString keyValue(const QString &entry, const QString &key)
{
    // Keys count only between the main header and the next one; another group's header turns
    // matching off. The first match wins, and only the first '=' separates, so "Exec=a=b" gives
    // "a=b".
    bool inMainGroup = false;
    for (const QString &raw : entry.split('\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith('['))
            inMainGroup = line == QLatin1String("[Desktop Entry]");
        else if (inMainGroup && line.section('=', 0, 0).trimmed() == key)
            return line.section('=', 1).trimmed();
    }
    return {};
}

} // namespace

QString StartAtLogin::entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QLatin1String("/autostart/") + QLatin1String(kFileName);
}

bool StartAtLogin::enabled()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString entry = QString::fromUtf8(file.readAll());
    // A missing key reads as empty and so leaves the entry on; only these exact lower-case values
    // switch it off.
    return keyValue(entry, "Hidden") != QLatin1String("true") &&
           keyValue(entry, "X-GNOME-Autostart-enabled") != QLatin1String("false");
}

QString StartAtLogin::execLine(const QString &program)
{
    // The Exec key's rules: an argument with a reserved character goes in double quotes, inside
    // which " ` $ and \ take a backslash; the value as a whole then escapes each backslash again.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`%");
    bool quote = false;
    for (const QChar c : program)
        quote = quote || reserved.contains(c);
    QString argument = program;
    // For /opt/a$b this step gives "/opt/a\$b" in quotes, and the last replacement turns the one
    // backslash into two.
    if (quote) {
        QString escaped;
        for (const QChar c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        argument = '"' + escaped + '"';
    }
    // A single % would start a field code, so a literal one is doubled.
    argument.replace('%', QLatin1String("%%"));
    // Must follow the quoting, because the backslashes added there need escaping too.
    argument.replace('\\', QLatin1String("\\\\"));
    return argument + QLatin1String(" --hidden");
}

bool StartAtLogin::setEnabled(bool value, QString *error)
{
    const QString path = entryPath();
    if (!value) {
        // An entry that is already absent counts as switched off.
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QStringLiteral("Cannot remove %1").arg(path);
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old entry stays in place until commit() succeeds, so a failed write cannot leave half a
    // file.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        const QString entry =
            QStringLiteral("[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Quillory\n"
                           "Comment=Keeps your clipboard in step across your computers\n"
                           "Exec=%1\n"
                           "Icon=app.quillory.Quillory\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                .arg(execLine(QCoreApplication::applicationFilePath()));
        file.write(entry.toUtf8());
        if (file.commit())
            return true;
    }
    if (error)
        *error = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
    return false;
}

} // namespace quillory::host

#pragma once

#include <QString>

namespace quillory::host {

// Starting the program when the person logs in to the desktop: an XDG autostart entry that runs
// this program with --hidden, in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
class StartAtLogin
{
public:
    static constexpr char kFileName[] = "app.quillory.Quillory.desktop";

    // The entry's path.
    static QString entryPath();
    // An entry of ours is there and not switched off (Hidden=true,
    // X-GNOME-Autostart-enabled=false).
    static bool enabled();
    // Writes or removes the entry. False, with `error` set, when that failed.
    static bool setEnabled(bool value, QString *error = nullptr);
    // The Exec line's value: `program` quoted as desktop entries need, then --hidden.
    static QString execLine(const QString &program);
};

} // namespace quillory::host

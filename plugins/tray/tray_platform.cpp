// The tray's platform parts on Linux: the window icon the host sets, and no activation of its
// own (the desktop's tray opens the menu).
#include "tray_platform.h"
#include "tray_plugin.h"

#include <QApplication>
#include <QIcon>

namespace quillory::plugins {

QIcon programIcon()
{
    return QApplication::windowIcon();
}

void connectIconActivation(QSystemTrayIcon *, engine::Messenger *) {}

} // namespace quillory::plugins

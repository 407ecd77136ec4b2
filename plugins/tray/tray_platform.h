// What the tray does differently on each desktop: tray_platform.cpp (Linux),
// tray_platform_win32.cpp (Windows).
#pragma once

class QSystemTrayIcon;

namespace quillory::engine {
class Messenger;
}

namespace quillory::plugins {

// What a click on the icon itself does, beyond opening the menu.
void connectIconActivation(QSystemTrayIcon *icon, engine::Messenger *messenger);

} // namespace quillory::plugins

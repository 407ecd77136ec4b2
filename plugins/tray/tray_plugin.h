// The tray plug-in: the program's icon in the desktop's system tray (the StatusNotifierItem
// protocol where the desktop offers it, else the X11 tray), with the menu the module gives it,
// on the channel contract::tray (quillory/contract/channels.h).
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_TRAY_EXPORT __declspec(dllexport)
#else
#define QL_TRAY_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
namespace quillory::engine {
class Messenger;
}
extern "C" {
#endif

QL_TRAY_EXPORT void TrayPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
class QIcon;
class QSystemTrayIcon;
namespace quillory::plugins {
QL_TRAY_EXPORT void registerTrayPlugin(quillory::engine::Messenger *messenger);
// The icon, once `show` has made it (tests reach its menu through it); null before.
QL_TRAY_EXPORT QSystemTrayIcon *trayIcon();
// The program's icon for the tray: the application's window icon; on Windows, where the host sets
// none, the icon in the program's resources (icon group 101) at the notification area's sizes.
QL_TRAY_EXPORT QIcon programIcon();
} // namespace quillory::plugins
#endif

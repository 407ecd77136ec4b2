// The notifications plug-in: desktop notifications on the channel contract::notifications
// (quillory/contract/channels.h). On Linux through the freedesktop.org notification service
// (org.freedesktop.Notifications on the session bus); on Windows as a message from the
// notification area (notifications_plugin_win32.cpp).
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_NOTIFICATIONS_EXPORT __declspec(dllexport)
#else
#define QL_NOTIFICATIONS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class QSystemTrayIcon;
namespace quillory::engine {
class Messenger;
}
extern "C" {
#endif

QL_NOTIFICATIONS_EXPORT void
NotificationsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
namespace quillory::plugins {
QL_NOTIFICATIONS_EXPORT void registerNotificationsPlugin(quillory::engine::Messenger *messenger);
#if defined(_WIN32)
// The icon a message came from when the tray's own was not shown, while it is there; null
// otherwise.
QL_NOTIFICATIONS_EXPORT QSystemTrayIcon *notificationIcon();
#endif
}
#endif

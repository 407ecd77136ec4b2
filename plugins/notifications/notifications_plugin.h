// The notifications plug-in: desktop notifications through the freedesktop.org notification
// service (org.freedesktop.Notifications on the session bus), on the channel
// contract::notifications (quillory/contract/channels.h).
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_NOTIFICATIONS_EXPORT __declspec(dllexport)
#else
#define QL_NOTIFICATIONS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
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
}
#endif

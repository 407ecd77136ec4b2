// The URL-launcher plug-in: opens web addresses in the user's browser, on the channel
// contract::url_launcher (quillory/contract/channels.h).
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_URL_LAUNCHER_EXPORT __declspec(dllexport)
#else
#define QL_URL_LAUNCHER_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
namespace quillory::engine {
class Messenger;
}
extern "C" {
#endif

QL_URL_LAUNCHER_EXPORT void UrlLauncherPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
namespace quillory::plugins {
QL_URL_LAUNCHER_EXPORT void registerUrlLauncherPlugin(quillory::engine::Messenger *messenger);
}
#endif

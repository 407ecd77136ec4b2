// The URL-launcher plug-in: opens web addresses in the user's browser, on the channel
// "plugins.quillory/url_launcher".
//   canLaunch {url} -> bool: the address is well formed, of a kind a browser opens, and the
//                      desktop has a way to open it
//   launch {url}    -> bool: the desktop accepted the address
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

inline constexpr char kUrlLauncherChannel[] = "plugins.quillory/url_launcher";

QL_URL_LAUNCHER_EXPORT void UrlLauncherPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
namespace quillory::plugins {
QL_URL_LAUNCHER_EXPORT void registerUrlLauncherPlugin(quillory::engine::Messenger *messenger);
}
#endif

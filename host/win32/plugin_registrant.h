// The native plug-ins the host registers with the engine, and their registration entries.
#pragma once

#include "quillory/engine/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each entry publishes its plug-in's channels through the registrar it is given. The four
// Firebase plug-ins are part of the program's build; the clipboard, URL launcher, notifications
// and tray plug-ins live in libraries of their own beside the program; the global shortcuts are
// the host's own (global_hotkeys.cpp).
void CloudFirestorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseAuthPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseCorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseStoragePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void UrlLauncherPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void NotificationsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void GlobalShortcutsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void TrayPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

namespace quillory::host::win32 {

// Asks `engine` for a registrar under each plug-in's name and hands it to that plug-in's entry,
// always in the same order, so that every start publishes the channels alike.
void registerPlugins(QlEngineRef engine);

} // namespace quillory::host::win32

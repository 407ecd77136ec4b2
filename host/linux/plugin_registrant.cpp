/*
 * Connects the native plug-ins to an engine: for each one it asks the engine for a registrar under
 * the plug-in's name and passes that to the plug-in's own registration function.
 * EngineWindow::create calls this once the view controller exists, before it attaches the view and
 * asks for the first frame.
 */
#include "plugin_registrant.h"

#include "clipboard_plugin.h"
#include "firebase_plugins.h"
#include "global_shortcuts_plugin.h"
#include "notifications_plugin.h"
#include "tray_plugin.h"
#include "url_launcher_plugin.h"

namespace quillory::host {

void registerPlugins(QlEngineRef engine)
{
    // Each name is used once here; EngineWindow asks for one more, MainWindowPlugin, for its own
    // channel.
    CloudFirestorePluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "CloudFirestorePlugin"));
    FirebaseAuthPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "FirebaseAuthPlugin"));
    FirebaseCorePluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "FirebaseCorePlugin"));
    FirebaseStoragePluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "FirebaseStoragePlugin"));
    ClipboardPluginRegisterWithRegistrar(QlEngineGetRegistrarForPlugin(engine, "ClipboardPlugin"));
    UrlLauncherPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "UrlLauncherPlugin"));
    NotificationsPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "NotificationsPlugin"));
    GlobalShortcutsPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "GlobalShortcutsPlugin"));
    TrayPluginRegisterWithRegistrar(QlEngineGetRegistrarForPlugin(engine, "TrayPlugin"));
}

} // namespace quillory::host

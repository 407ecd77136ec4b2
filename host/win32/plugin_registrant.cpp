#include "plugin_registrant.h"

namespace quillory::host::win32 {

namespace {

struct PluginEntry
{
    const char *name;
    void (*registerWithRegistrar)(QlPluginRegistrarRef);
};

constexpr PluginEntry kPlugins[] = {
    {"CloudFirestorePlugin", &CloudFirestorePluginRegisterWithRegistrar},
    {"FirebaseAuthPlugin", &FirebaseAuthPluginRegisterWithRegistrar},
    {"FirebaseCorePlugin", &FirebaseCorePluginRegisterWithRegistrar},
    {"FirebaseStoragePlugin", &FirebaseStoragePluginRegisterWithRegistrar},
    {"ClipboardPlugin", &ClipboardPluginRegisterWithRegistrar},
    {"UrlLauncherPlugin", &UrlLauncherPluginRegisterWithRegistrar},
    {"NotificationsPlugin", &NotificationsPluginRegisterWithRegistrar},
    {"GlobalShortcutsPlugin", &GlobalShortcutsPluginRegisterWithRegistrar},
    {"TrayPlugin", &TrayPluginRegisterWithRegistrar},
};

} // namespace

void registerPlugins(QlEngineRef engine)
{
    for (const PluginEntry &plugin : kPlugins)
        plugin.registerWithRegistrar(QlEngineGetRegistrarForPlugin(engine, plugin.name));
}

} // namespace quillory::host::win32

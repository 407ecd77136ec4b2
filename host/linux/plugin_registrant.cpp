#include "plugin_registrant.h"

#include "clipboard_plugin.h"
#include "global_shortcuts_plugin.h"
#include "notifications_plugin.h"
#include "tray_plugin.h"
#include "url_launcher_plugin.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace quillory::host {

namespace {

// Found through the program's run path, beside the program's other libraries.
constexpr char kFirebasePluginsLibrary[] = "libquillory_firebase_plugins.so";

using RegisterEntry = void (*)(QlPluginRegistrarRef);

} // namespace

DeferredPlugins registerPlugins(QlEngineRef engine)
{
    DeferredPlugins deferred;
    for (const char *name : {"CloudFirestorePlugin", "FirebaseAuthPlugin", "FirebaseCorePlugin",
                             "FirebaseStoragePlugin"})
        deferred.registrars.emplace_back(name, QlEngineGetRegistrarForPlugin(engine, name));
    ClipboardPluginRegisterWithRegistrar(QlEngineGetRegistrarForPlugin(engine, "ClipboardPlugin"));
    UrlLauncherPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "UrlLauncherPlugin"));
    NotificationsPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "NotificationsPlugin"));
    GlobalShortcutsPluginRegisterWithRegistrar(
        QlEngineGetRegistrarForPlugin(engine, "GlobalShortcutsPlugin"));
    TrayPluginRegisterWithRegistrar(QlEngineGetRegistrarForPlugin(engine, "TrayPlugin"));
    return deferred;
}

bool registerDeferredPlugins(const DeferredPlugins &plugins)
{
    // Kept open for the rest of the process: the plug-ins' objects live as long as the engine.
    void *library = dlopen(kFirebasePluginsLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "Cannot load the Firebase plug-ins: %s\n", dlerror());
        return false;
    }
    bool complete = true;
    for (const auto &[name, registrar] : plugins.registrars) {
        const std::string entryName = std::string(name) + "RegisterWithRegistrar";
        const auto entry = reinterpret_cast<RegisterEntry>(dlsym(library, entryName.c_str()));
        if (!entry) {
            std::fprintf(stderr, "The Firebase plug-ins' library has no entry %s\n",
                         entryName.c_str());
            complete = false;
            continue;
        }
        entry(registrar);
    }
    return complete;
}

} // namespace quillory::host

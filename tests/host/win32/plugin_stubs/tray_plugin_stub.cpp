// The tray plug-in library's registration entry; like the real one it is a library of its own
// that the program binds when it loads.
#include "plugin_registrant.h"
#include "stand_in_hooks.h"

extern "C" __declspec(dllexport) void TrayPluginRegisterWithRegistrar(
    QlPluginRegistrarRef registrar)
{
    QlStandInRecordEntry(registrar, "TrayPluginRegisterWithRegistrar");
}

// The global-shortcuts plug-in: keyboard shortcuts that work while another program has the focus,
// on the channel contract::global_shortcuts (quillory/contract/channels.h). Presses go to the
// module as calls on contract::global_shortcuts::kEventsChannel. On X11 the keys are taken with
// the X server's key grab; elsewhere (Wayland) the desktop portal's GlobalShortcuts binds them
// where the session has it, and without either the plug-in says it has no way to take them.
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_GLOBAL_SHORTCUTS_EXPORT __declspec(dllexport)
#else
#define QL_GLOBAL_SHORTCUTS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
namespace quillory::engine {
class Messenger;
}
extern "C" {
#endif

QL_GLOBAL_SHORTCUTS_EXPORT void
GlobalShortcutsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
namespace quillory::plugins {
QL_GLOBAL_SHORTCUTS_EXPORT void
registerGlobalShortcutsPlugin(quillory::engine::Messenger *messenger);
}
#endif

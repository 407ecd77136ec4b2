// The clipboard plug-in: text, images and file lists on the system clipboard, on the channel
// contract::clipboard (quillory/contract/channels.h). Files go on the clipboard as text/uri-list
// and x-special/gnome-copied-files, so file managers paste them.
#pragma once

#include "quillory/engine/engine_api.h"

#if defined(_WIN32)
#define QL_CLIPBOARD_EXPORT __declspec(dllexport)
#else
#define QL_CLIPBOARD_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
namespace quillory::engine {
class Messenger;
}
extern "C" {
#endif

QL_CLIPBOARD_EXPORT void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}
namespace quillory::plugins {
QL_CLIPBOARD_EXPORT void registerClipboardPlugin(quillory::engine::Messenger *messenger);
}
#endif

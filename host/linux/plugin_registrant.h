#pragma once

#include "quillory/engine/engine_api.h"

namespace quillory::host {

// Registers the native plug-ins with the engine, in this order: Cloud Firestore, Firebase
// Authentication, Firebase core, Cloud Storage, clipboard, URL launcher, notifications, global
// shortcuts.
void registerPlugins(QlEngineRef engine);

} // namespace quillory::host

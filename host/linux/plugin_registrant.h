#pragma once

#include "quillory/engine/engine_api.h"

#include <utility>
#include <vector>

namespace quillory::host {

// The plug-ins registered after the first frame: the Firebase plug-ins, in a library of their own
// (with gRPC and protobuf behind them) that the program opens then rather than at its start. Their
// registrars are taken in order with the others'; the module's calls to them wait in the
// messenger's queue meanwhile, behind the first frame.
struct DeferredPlugins
{
    std::vector<std::pair<const char *, QlPluginRegistrarRef>> registrars;
};

// Registers the native plug-ins with the engine, in this order: Cloud Firestore, Firebase
// Authentication, Firebase core, Cloud Storage, clipboard, URL launcher, notifications, global
// shortcuts, tray. The first four only get their registrars here; registerDeferredPlugins
// publishes them.
DeferredPlugins registerPlugins(QlEngineRef engine);

// Opens the Firebase plug-ins' library and registers them. False, with a line on the console,
// when the library or one of its entries cannot be found; the cloud then answers no call.
bool registerDeferredPlugins(const DeferredPlugins &plugins);

} // namespace quillory::host

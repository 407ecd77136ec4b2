// Registration entries of the four Firebase plug-ins, part of the program's build.
#pragma once

#include "quillory/engine/engine_api.h"

#ifdef __cplusplus
extern "C" {
#endif

void CloudFirestorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseAuthPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseCorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);
void FirebaseStoragePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar);

#ifdef __cplusplus
}

#include <cstdint>
#include <functional>

namespace quillory::engine {
class Messenger;
}

namespace quillory::firebase {

// The channels the plug-ins publish; the module's facades call them.
inline constexpr char kCoreChannel[] = "plugins.quillory/firebase_core";
inline constexpr char kAuthChannel[] = "plugins.quillory/firebase_auth";
inline constexpr char kFirestoreChannel[] = "plugins.quillory/cloud_firestore";
inline constexpr char kStorageChannel[] = "plugins.quillory/firebase_storage";

// The four plug-ins share one default app per messenger: the registration entries above each
// publish one channel on it. These publish them on any messenger, for tests and other hosts.
// `clock` (milliseconds since the Unix epoch) replaces the system clock for token expiry.
void registerCloudFirestorePlugin(engine::Messenger *messenger);
void registerFirebaseAuthPlugin(engine::Messenger *messenger);
void registerFirebaseCorePlugin(engine::Messenger *messenger);
void registerFirebaseStoragePlugin(engine::Messenger *messenger);
void registerFirebasePlugins(engine::Messenger *messenger,
                             std::function<std::int64_t()> clock = {});

} // namespace quillory::firebase
#endif

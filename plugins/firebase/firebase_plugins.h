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

// The four plug-ins publish the channels firebase_core, firebase_auth, cloud_firestore and
// firebase_storage of quillory/contract/channels.h and share one default app per messenger: the
// registration entries above each publish one channel on it. These publish them on any messenger,
// for tests and other hosts. `clock` (milliseconds since the Unix epoch) replaces the system clock
// for token expiry.
void registerCloudFirestorePlugin(engine::Messenger *messenger);
void registerFirebaseAuthPlugin(engine::Messenger *messenger);
void registerFirebaseCorePlugin(engine::Messenger *messenger);
void registerFirebaseStoragePlugin(engine::Messenger *messenger);
void registerFirebasePlugins(engine::Messenger *messenger,
                             std::function<std::int64_t()> clock = {});

} // namespace quillory::firebase
#endif

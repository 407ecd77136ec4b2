#include "firebase_plugins.h"

// The Firebase plug-ins publish no channels yet; the module's calls to them fail with
// "channel-not-found", which its launch sequence already handles.
void CloudFirestorePluginRegisterWithRegistrar(QlPluginRegistrarRef) {}
void FirebaseAuthPluginRegisterWithRegistrar(QlPluginRegistrarRef) {}
void FirebaseCorePluginRegisterWithRegistrar(QlPluginRegistrarRef) {}
void FirebaseStoragePluginRegisterWithRegistrar(QlPluginRegistrarRef) {}

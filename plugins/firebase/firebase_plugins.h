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
#endif

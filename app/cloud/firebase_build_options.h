// The build's Firebase settings. Only entry points include this header (and link
// quillory_build_settings); everything else takes the values as arguments.
#pragma once

#include "cloud/firebase_services.h"
#include "quillory/build_settings.h"

namespace quillory {

inline FirebaseOptions firebaseOptionsFromBuildSettings()
{
    FirebaseOptions options;
    options.apiKey = QString::fromUtf8(build::kApiKey);
    options.appId = QString::fromUtf8(build::kAppId);
    options.messagingSenderId = QString::fromUtf8(build::kMessagingSenderId);
    options.projectId = QString::fromUtf8(build::kProjectId);
    options.authDomain = QString::fromUtf8(build::kAuthDomain);
    options.databaseURL = QString::fromUtf8(build::kDatabaseUrl);
    options.storageBucket = QString::fromUtf8(build::kStorageBucket);
    options.serviceOrigin = QString::fromUtf8(build::kServiceOrigin);
    options.authEmulatorHost = QString::fromUtf8(build::kAuthEmulatorHost);
    options.firestoreEmulatorHost = QString::fromUtf8(build::kFirestoreEmulatorHost);
    options.storageEmulatorHost = QString::fromUtf8(build::kStorageEmulatorHost);
    options.listenOrigin = QString::fromUtf8(build::kListenOrigin);
    return options;
}

// The Functions emulator host wins; an empty base address is the functions' Google host.
inline QString functionsBaseUrlFromBuildSettings()
{
    const QString project = QString::fromUtf8(build::kProjectId);
    const QString region = QString::fromUtf8(build::kFunctionsRegion);
    if (const QString emulator = QString::fromUtf8(build::kFunctionsEmulatorHost);
        !emulator.isEmpty())
        return "http://" + emulator + '/' + project + '/' + region;
    if (const QString base = QString::fromUtf8(build::kFunctionsBaseUrl); !base.isEmpty())
        return base;
    return "https://" + region + '-' + project + ".cloudfunctions.net";
}

} // namespace quillory

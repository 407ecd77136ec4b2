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
    return options;
}

inline QString functionsBaseUrlFromBuildSettings()
{
    return QString::fromUtf8(build::kFunctionsBaseUrl);
}

} // namespace quillory

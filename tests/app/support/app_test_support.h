// Settings and wiring that module tests share: the module set up against a given origin (a
// LocalServer's) with test values for the paste cipher.
#pragma once

#include "module_setup.h"

#include <QString>

#include <string>

namespace quillory::testsupport {

// Derives every address a module test needs from one origin, so that Firebase calls and cloud
// functions reach the same server, and fills the rest with fixed test values. Callers pass the
// result to setUpModule; nothing is contacted here, so the origin may name a server that does not
// run.
inline ModuleSettings testModuleSettings(const std::string &origin = "http://127.0.0.1:9",
                                         const std::string &projectId = "demo-quillory",
                                         const std::string &apiKey = "quillory-local-api-key",
                                         const std::string &listenOrigin = "")
{
    ModuleSettings settings;
    settings.firebaseOptions.apiKey = QString::fromStdString(apiKey);
    settings.firebaseOptions.appId = "1:000000000000:desktop:0000000000000000";
    settings.firebaseOptions.messagingSenderId = "000000000000";
    settings.firebaseOptions.projectId = QString::fromStdString(projectId);
    // This domain and the bucket below stay the same even when another projectId is passed.
    settings.firebaseOptions.authDomain = "demo-quillory.firebaseapp.com";
    settings.firebaseOptions.storageBucket = "demo-quillory.appspot.com";
    settings.firebaseOptions.serviceOrigin = QString::fromStdString(origin);
    settings.firebaseOptions.listenOrigin = QString::fromStdString(listenOrigin);
    settings.functionsBaseUrl = QString::fromStdString(origin + "/" + projectId + "/us-central1");
    settings.encryptSettings = {"TestFi11A1phabet0123456789abcdef",
                                "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"};
    settings.accountDeletionUrl = "https://example.invalid/delete-account";
    settings.privacyPolicyUrl = "https://example.invalid/privacypolicy";
    settings.eulaUrl = "https://example.invalid/eula";
    return settings;
}

} // namespace quillory::testsupport

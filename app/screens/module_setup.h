#pragma once

#include "cloud/encrypt.h"
#include "cloud/firebase_services.h"

#include <QString>

namespace quillory::engine {
class Messenger;
}

namespace quillory {

// Everything the module takes from the build. The module entry fills it from the build settings;
// tests fill their own (a local server's origin, their own key-source key).
struct ModuleSettings
{
    FirebaseOptions firebaseOptions;
    QString functionsBaseUrl;
    EncryptSettings encryptSettings;
    QString accountDeletionUrl;
    QString privacyPolicyUrl;
    QString eulaUrl;

    static const ModuleSettings &current();
};

// Connects the module's services to the plug-ins behind `messenger`, applies the settings and
// registers the QML types. The module entry calls it; so do tests that build screens without an
// engine.
void setUpModule(engine::Messenger *messenger, const ModuleSettings &settings);

} // namespace quillory

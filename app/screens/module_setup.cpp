#include "module_setup.h"

#include "cloud/firebase_manager.h"
#include "launch_screen_state.h"
#include "platform/clipboard.h"
#include "platform/url_launcher.h"

#include <iostream>

extern void qml_register_types_Quillory();

namespace quillory {

namespace {
ModuleSettings g_settings;
}

const ModuleSettings &ModuleSettings::current()
{
    return g_settings;
}

void setUpModule(engine::Messenger *messenger, const ModuleSettings &settings)
{
    g_settings = settings;
    FirebaseServices::setMessenger(messenger);
    UrlLauncher::setMessenger(messenger);
    Clipboard::setMessenger(messenger);
    Encrypt::configure(settings.encryptSettings);
    FirebaseManagerSettings::defaults().functionsBaseUrl = settings.functionsBaseUrl;

    LaunchServices::defaults() = LaunchServices{
        [](std::function<void()> done) {
            FirebaseApp::initializeApp(ModuleSettings::current().firebaseOptions,
                                       [done](std::optional<FirebaseError>) { done(); });
        },
        [](std::function<void(std::optional<QString>)> done) {
            FirebaseFirestore::instance().clearPersistence(
                [done](std::optional<FirebaseError> error) {
                    if (error)
                        done(QString::fromUtf8(error->what()));
                    else
                        done(std::nullopt);
                });
        }};

    static bool registered = false;
    if (!registered) {
        qml_register_types_Quillory();
        registered = true;
    }
}

} // namespace quillory

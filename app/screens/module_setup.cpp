#include "module_setup.h"

#include "cloud/cloud_state.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"

extern void qml_register_types_Quillory();

namespace quillory {

void setUpModule(engine::Messenger *messenger, const ModuleSettings &settings)
{
    CloudState &cloud = CloudState::current();
    cloud.settings = settings;
    FirebaseServices::setMessenger(messenger);
    Encrypt::configure(settings.encryptSettings);
    cloud.gateway.functionsBaseUrl = settings.functionsBaseUrl;

    // Part of Qt's registration machinery: the types are registered once per process.
    static bool registered = false;
    if (!registered) {
        qml_register_types_Quillory();
        registered = true;
    }
}

} // namespace quillory

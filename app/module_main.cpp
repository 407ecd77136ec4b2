// The application module's entry: installs the module's own platform facilities, then mounts the
// root screen.
#include "platform/app_info.h"
#include "platform/facilities.h"
#include "platform/folders.h"
#include "platform/preferences.h"
#include "platform/url_launcher.h"
#include "screens/assets.h"
#include "screens/module_setup.h"

#include "cloud/firebase_build_options.h"
#include "quillory/build_settings.h"
#include "quillory/engine/module_api.h"

#include <QLocale>

#include <iostream>
#include <QQmlEngine>
#include <QQuickStyle>

extern "C" __attribute__((visibility("default"))) bool
quillory_module_main(quillory::engine::ModuleContext *context)
{
    using namespace quillory;
    static std::unique_ptr<Preferences> preferences;

    installFacilities({
        {"FilePicker", [] { /* the picker dialog is created on demand by the screens */ }},
        {"AppInfo",
         [] {
             AppInfo::setInstance({build::kProductName, build::kProductName,
                                   build::kProductVersion});
         }},
        {"Folders", [] { Folders::documentsDirectorySync(); }},
        {"Preferences",
         [] {
             preferences = std::make_unique<Preferences>(Preferences::defaultFilePath());
             Preferences::setInstance(preferences.get());
         }},
        {"UrlLauncher", [context] { UrlLauncher::setMessenger(context->messenger); }},
    });

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The style can be chosen once per process, before any control loads.
    if (QQuickStyle::name() != "Material")
        QQuickStyle::setStyle("Material");
    context->qmlEngine->addImportPath("qrc:/");
    Assets::setDirectory(context->assetsPath);
    ModuleSettings settings;
    settings.firebaseOptions = firebaseOptionsFromBuildSettings();
    settings.functionsBaseUrl = functionsBaseUrlFromBuildSettings();
    settings.encryptSettings = {build::kFillAlphabet, build::kKeySourceKey};
    settings.accountDeletionUrl = build::kAccountDeletionUrl;
    settings.privacyPolicyUrl = build::kPrivacyPolicyUrl;
    settings.eulaUrl = build::kEulaUrl;
    try {
        setUpModule(context->messenger, settings);
    } catch (const std::exception &e) {
        std::cerr << "The module cannot start: " << e.what() << std::endl;
        return false;
    }
    context->rootUrl = QUrl("qrc:/Quillory/LaunchScreen.qml");
    return true;
}

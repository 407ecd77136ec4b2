// The application module's entry: builds the module context, installs the module's own platform
// facilities into it, then mounts the root screen.
#include "module_context.h"
#include "platform/app_info.h"
#include "platform/facilities.h"
#include "platform/folders.h"
#include "platform/preferences.h"
#include "desktop/desktop_integration.h"
#include "screens/module_setup.h"

#include "cloud/firebase_build_options.h"
#include "quillory/build_settings.h"
#include "quillory/engine/module_api.h"

#include <QLocale>

#include <QQmlEngine>
#include <QQuickStyle>
#include <iostream>

#if defined(_WIN32)
#define QUILLORY_MODULE_EXPORT __declspec(dllexport)
#else
#define QUILLORY_MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// The program's version block, as the host handed it through the engine. The Windows program
// carries one, so missing it is a fault there; the Linux program has none, so the build's values
// stand in for it.
quillory::AppInfo programAppInfo(const quillory::engine::ModuleContext &context)
{
    if (const auto &version = context.programVersion)
        return {version->productName, version->internalName, version->productVersion};
#if defined(_WIN32)
    throw std::runtime_error("the program has no version block");
#else
    return {quillory::build::kProductName, quillory::build::kProductName,
            quillory::build::kProductVersion};
#endif
}

} // namespace

extern "C" QUILLORY_MODULE_EXPORT bool
quillory_module_main(quillory::engine::ModuleContext *context)
{
    using namespace quillory;

    // The module's context lives as long as the engine's QML engine, which the engine destroys
    // before it unloads the module.
    auto *module = new ModuleContext;
    QObject::connect(context->qmlEngine, &QObject::destroyed, [module] { delete module; });

    installFacilities({
        {"FilePicker", [] { /* the picker dialog is created on demand by the screens */ }},
        {"AppInfo", [module, context] { module->appInfo = programAppInfo(*context); }},
        {"Folders", [] { Folders::documentsDirectorySync(); }},
        {"Preferences",
         [module] {
             module->ownPreferences = std::make_unique<Preferences>(Preferences::defaultFilePath());
             module->preferences = module->ownPreferences.get();
         }},
        // Speaks over the context's messenger, which setUpModule sets below.
        {"UrlLauncher", [] {}},
    });

    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The style can be chosen once per process, before any control loads.
    if (QQuickStyle::name() != "Material")
        QQuickStyle::setStyle("Material");
    context->qmlEngine->addImportPath("qrc:/");
    module->assetsDirectory = context->assetsPath;
    ModuleSettings settings;
    settings.firebaseOptions = firebaseOptionsFromBuildSettings();
    settings.functionsBaseUrl = functionsBaseUrlFromBuildSettings();
    settings.encryptSettings = {build::kFillAlphabet, build::kKeySourceKey};
    settings.accountDeletionUrl = build::kAccountDeletionUrl;
    settings.privacyPolicyUrl = build::kPrivacyPolicyUrl;
    settings.eulaUrl = build::kEulaUrl;
    settings.autoPasteImageLimit = build::kAutoPasteImageLimit;
    try {
        setUpModule(context->messenger, settings);
    } catch (const std::exception &e) {
        std::cerr << "The module cannot start: " << e.what() << std::endl;
        return false;
    }
    DesktopIntegration::instance()->start();
    context->rootUrl = QUrl("qrc:/Quillory/LaunchScreen.qml");
    return true;
}

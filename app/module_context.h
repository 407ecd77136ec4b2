// The module's context: everything the application module shares process-wide, in one object.
// The module's entry builds it from what the engine hands over (messenger, assets folder, the
// program's version block) and the build settings; a test builds its own with the values it
// needs. Nothing else in app/ keeps state of its own at namespace scope.
//
// Rules:
// - There is one current context: the innermost one alive. Building a context makes it current;
//   destroying it makes the one before current again. Code that runs without any (a unit test of
//   one class) sees an empty context: no messenger, empty settings, no preferences store.
// - Everything here is used on the UI thread only.
// - The facades and the classes with a static interface (Clipboard, UrlLauncher, Encrypt, Expire,
//   PasteboardUtils, the Firebase facades) read what they need from ModuleContext::current();
//   the screens' state classes likewise; QML reaches it through the Module singleton.
// - A new facility adds its state as one member below, with a line on who sets it and who reads
//   it, and an accessor where its facade needs one; never a variable of its own in its .cpp.
#pragma once

#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "platform/app_info.h"
#include "platform/preferences.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillory {

namespace engine {
class Messenger;
}
class Toasts;
class Transfers;
struct EncryptState;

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

    // The current module context's.
    static const ModuleSettings &current();
};

// The local file of a finished download, or why there is none.
struct DownloadOutcome
{
    QString path;
    std::optional<QString> error;
    // The person stopped it.
    bool cancelled = false;
};

class ModuleContext
{
public:
    ModuleContext();
    ModuleContext(engine::Messenger *messenger, ModuleSettings settings);
    ~ModuleContext();
    ModuleContext(const ModuleContext &) = delete;
    ModuleContext &operator=(const ModuleContext &) = delete;

    static ModuleContext &current();

    // Where the facades send their messages; set by the entry (the engine's messenger) or a test
    // (a standalone one). FirebaseServices::setMessenger changes it and the generation below.
    engine::Messenger *messenger = nullptr;
    // The build's values; read by the launch sequence, the settings screen, the gateways.
    ModuleSettings settings;
    // The program's version block (installed by the AppInfo facility).
    AppInfo appInfo;
    // The preferences store (installed by the Preferences facility; a test installs its own);
    // null before. The module entry's store is owned by ownPreferences.
    Preferences *preferences = nullptr;
    std::unique_ptr<Preferences> ownPreferences;
    // The documents folder when redirected (tests, portable installs); empty: the user's own.
    QString documentsDirectory;
    // The engine's assets folder.
    QString assetsDirectory;

    // The console: every line the module prints goes through here. The lines and their texts are
    // part of the module's behaviour.
    void printLine(const QString &line) const;
    // The unhandled-error sink: failures of steps that end their operation without a callback.
    // Writes "Unhandled error: <what>" unless a handler is set (tests record them).
    void reportUnhandledError(const QString &what) const;
    std::function<void(const QString &)> unhandledErrorHandler;

    // The gateways' settings (FirebaseManagerSettings::defaults()).
    FirebaseManagerSettings gateway;

    // Downloads in flight by target path, for every gateway: a second request for the same local
    // copy waits for the first instead of writing the same file at the same time.
    std::map<QString, std::vector<std::function<void(const DownloadOutcome &)>>> downloads;

    // The file transfers in flight (made by the first Transfers::instance(); the gateways add
    // theirs, the screens show them).
    Transfers *transfers = nullptr;
    std::unique_ptr<QObject> ownTransfers;

    // The Firebase facades' state: the user as the plug-in last reported it, and a generation
    // that changes with the messenger, so that answers meant for an earlier one change nothing.
    std::optional<AuthUser> currentUser;
    unsigned firebaseGeneration = 0;

    // The paste cipher's settings and key source (Encrypt's static interface reads them here).
    std::shared_ptr<EncryptState> encrypt;
    // Microseconds since the Unix epoch; empty: the system clock (Expire reads it).
    std::function<std::int64_t()> clock;

    // The toast layer of the screens, made by the first Toasts::instance() and owned here.
    Toasts *toasts = nullptr;
    std::unique_ptr<QObject> ownToasts;
    // Replaces the file dialog of the home screen (tests); empty: the dialog.
    std::function<void(std::function<void(std::optional<QString>, std::optional<QString>)>)>
        filePicker;

private:
    ModuleContext *m_previous = nullptr;
};

} // namespace quillory

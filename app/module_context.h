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
// - A new facility adds its state as one member below (a facility of the cloud store client: in
//   CloudState), with a line on who sets it and who reads it, and an accessor where its facade
//   needs one; never a variable of its own in its .cpp.
// - The context is compiled into the platform library, the lowest of the module's, and names no
//   type of the layers above it: the cloud store client's part (cloud/cloud_state.h) and the
//   screens' QML singleton (screens/module.h) are held by pointer to forward-declared types and
//   made by their own layer on first use.
#pragma once

#include "platform/app_info.h"
#include "platform/preferences.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillory {

namespace engine {
class Messenger;
}
struct CloudState;

class ModuleContext
{
public:
    ModuleContext();
    ~ModuleContext();
    ModuleContext(const ModuleContext &) = delete;
    ModuleContext &operator=(const ModuleContext &) = delete;

    static ModuleContext &current();

    // Where the facades send their messages; set by the entry (the engine's messenger) or a test
    // (a standalone one). FirebaseServices::setMessenger changes it and the cloud state's
    // generation.
    engine::Messenger *messenger = nullptr;
    // The program's version block (installed by the AppInfo facility).
    AppInfo appInfo;
    // The preferences store (installed by the Preferences facility; a test installs its own);
    // null before. The module entry's store is owned by ownPreferences.
    Preferences *preferences = nullptr;
    std::unique_ptr<Preferences> ownPreferences;
    // The fingerprint of what the module last put on the clipboard (Clipboard writes it on every
    // write; the automatic sending reads it, so nothing the module wrote is sent back).
    QByteArray clipboardWritten;
    // The documents folder when redirected (tests, portable installs); empty: the user's own.
    QString documentsDirectory;
    // The engine's assets folder (the entry sets it; a test sets its own).
    QString assetsDirectory;

    // The console: every line the module prints goes through here. The lines and their texts are
    // part of the module's behaviour.
    void printLine(const QString &line) const;
    // With QUILLORY_SYNC_TRACE set in the environment: "Sync trace <stage> <µs>" on the console,
    // the time on the monotonic clock (bench/app/bench_sync_latency reads these). Otherwise
    // nothing.
    void trace(const QString &stage) const;
    // The unhandled-error sink: failures of steps that end their operation without a callback.
    // Writes "Unhandled error: <what>" unless a handler is set (tests record them).
    void reportUnhandledError(const QString &what) const;
    std::function<void(const QString &)> unhandledErrorHandler;

    // The cloud store client's state: the build's settings, the gateways' settings, downloads in
    // flight, the Firebase facades' user, the paste cipher, the clock (CloudState::current()).
    std::shared_ptr<CloudState> cloud;

    // The QML singleton Module with the screens' toast layer, made by the first Module::instance()
    // and owned here alone (its toast model is its child).
    std::unique_ptr<QObject> qmlModule;
    // The tray, global shortcuts and notifications (a DesktopIntegration), made by the first
    // DesktopIntegration::instance() and owned here alone; the module's entry starts it.
    std::unique_ptr<QObject> desktop;
    // Replaces the file dialog of the home screen (tests); empty: the dialog.
    std::function<void(std::function<void(std::optional<QString>, std::optional<QString>)>)>
        filePicker;

private:
    ModuleContext *m_previous = nullptr;
};

} // namespace quillory

// The module as its screens see it, against a real quillory-server: the Firebase and clipboard
// plug-ins on a standalone messenger, the module set up with the server's origin, a private
// documents folder, preferences file and protected store, and recorders for what the user and the
// console would see. The user sees the toasts in the real scene: the root screen with its toast
// layer, shown offscreen, whose drawn toasts `toasts` records. The sign-in and home screens use it
// as it is; the recent pastes and settings screens through PagesFixture.
#pragma once

#include "app_test_support.h"
#include "console_capture.h"
#include "drawn_toasts.h"
#include "local_server.h"
#include "memory_secret_store.h"
#include "screen_test_support.h"

#include "clipboard_plugin.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "module_setup.h"
#include "platform/preferences.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillory::testsupport {

// Where the fixtures of the different screens part ways.
struct ModuleWiring
{
    // The password whose key source the protected store and the cipher start with; empty: none,
    // as before the first sign-in on this device.
    QString keyPassword;
    // Collect unhandled errors in `unhandled` instead of letting the module print them.
    bool recordUnhandled = true;
    // Send the server's request log to a file of its own instead of this process's stderr.
    bool quietServer = true;
};

class ModuleFixture
{
public:
    explicit ModuleFixture(LocalServerOptions options = {}, ModuleWiring wiring = {})
        : server(wiring.quietServer ? withLog(options) : options)
        , m_recordUnhandled(wiring.recordUnhandled)
    {
        if (!documents.isValid() || !preferencesDir.isValid())
            throw std::runtime_error("cannot create the temporary folders");
        firebase::registerFirebasePlugins(&messenger);
        plugins::registerClipboardPlugin(&messenger);
        settings = testModuleSettings(server.origin());
        setUpModule(&messenger, settings);
        FirebaseManagerSettings::defaults().documentsDirectory = documents.path();

        secrets = std::make_shared<MemorySecretStore>();
        if (!wiring.keyPassword.isEmpty())
            secrets->value = Encrypt::makeKeySource(wiring.keyPassword);
        Encrypt::setSecretStore(secrets);
        Encrypt::setKeySourceForTesting(secrets->value);

        prefs = std::make_unique<Preferences>(preferencesDir.filePath("preferences.ini"));
        Preferences::setInstance(prefs.get());

        if (m_recordUnhandled)
            setUnhandledErrorHandler([this](const QString &what) { unhandled << what; });

        bool initialised = false;
        std::optional<FirebaseError> initError;
        FirebaseApp::initializeApp(settings.firebaseOptions,
                                   [&](std::optional<FirebaseError> error) {
                                       initError = error;
                                       initialised = true;
                                   });
        if (!QTest::qWaitFor([&] { return initialised; }, 10000))
            throw std::runtime_error("the Firebase app did not initialise");
        if (initError && initError->code != "duplicate-app")
            throw std::runtime_error(std::string("initializeApp: ") + initError->what());

        scene = showQml(QUrl("qrc:/Quillory/LaunchScreen.qml"), {480, 800});
        if (!scene)
            throw std::runtime_error("the root screen did not load");
        toasts.watch(scene.get());
    }

    ~ModuleFixture()
    {
        toasts.watch(nullptr);
        scene.reset();
        if (m_recordUnhandled)
            setUnhandledErrorHandler({});
        Preferences::setInstance(nullptr);
        Encrypt::setSecretStore(nullptr);
    }

    // The toasts drawn since `toasts.clear()`.
    QStringList toastTexts() { return toasts.seen(); }

    // Signs in through the module's side, as a screen would.
    void signIn(const std::string &email, const std::string &password)
    {
        bool done = false;
        std::optional<QString> error;
        FirebaseAuth::instance().signInWithEmailAndPassword(
            QString::fromStdString(email), QString::fromStdString(password),
            [&](Result<AuthUser, AuthError> result) {
                if (!result)
                    error = QString::fromUtf8(result.error().what());
                done = true;
            });
        if (!QTest::qWaitFor([&] { return done; }, 10000) || error)
            throw std::runtime_error("sign-in failed: " + error.value_or("timeout").toStdString());
    }

    // A new verified user, signed in, whose key source is stored as a sign-in would store it.
    // Returns the user's id.
    QString signInNewUser(const std::string &email, const std::string &password)
    {
        server.createVerifiedUser(email, password);
        signIn(email, password);
        secrets->value = Encrypt::makeKeySource(QString::fromStdString(password));
        const QString uid = FirebaseAuth::instance().currentUser()->uid;
        // And the file key, as the sign-in makes it beside the key source.
        const auto fileKey =
            contract::file_crypto::deriveFileKey(QString::fromStdString(password), uid);
        secrets->others[QString::fromLatin1(contract::file_crypto::kStoreName)] =
            contract::file_crypto::keyToText(*fileKey);
        Encrypt::setFileKeyForTesting(fileKey);
        return uid;
    }

    void signOut()
    {
        bool done = false;
        FirebaseAuth::instance().signOut([&](auto) { done = true; });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            throw std::runtime_error("sign-out did not finish");
    }

    // Codes of one kind the server has sent to the address.
    int pendingCodes(const std::string &email, const std::string &requestType) const
    {
        int n = 0;
        for (const OobCode &code : server.oobCodes())
            n += code.email == email && code.requestType == requestType;
        return n;
    }

    bool accountExists(const std::string &email, const std::string &password) const
    {
        try {
            server.signIn(email, password);
            return true;
        } catch (const std::runtime_error &) {
            return false;
        }
    }

    static LocalServerOptions withLog(LocalServerOptions options)
    {
        // The server's request log would drown the test's own output.
        if (options.logFile.empty())
            options.logFile = QDir::temp()
                                  .filePath(QStringLiteral("quillory-screens-server-%1.log")
                                                .arg(QCoreApplication::applicationPid()))
                                  .toStdString();
        return options;
    }

    // This fixture's module context, current while it lives: what the screens under test read.
    ModuleContext context;
    LocalServer server;
    engine::Messenger messenger;
    ModuleSettings settings;
    QTemporaryDir documents;
    QTemporaryDir preferencesDir;
    std::unique_ptr<Preferences> prefs;
    std::shared_ptr<MemorySecretStore> secrets;
    std::unique_ptr<QQuickView> scene;
    DrawnToasts toasts;
    QStringList unhandled;

private:
    bool m_recordUnhandled;
};

} // namespace quillory::testsupport

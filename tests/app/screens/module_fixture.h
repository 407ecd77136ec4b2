// The module as the sign-in and home screens see it, against a real quillory-server: the
// Firebase and clipboard plug-ins on a standalone messenger, the module set up with the server's
// origin, a private documents folder, preferences file and protected store, and recorders for
// what the user and the console would see.
#pragma once

#include "app_test_support.h"
#include "local_server.h"

#include "clipboard_plugin.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "module_setup.h"
#include "platform/preferences.h"
#include "quillory/engine/messenger.h"
#include "toasts.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillory::testsupport {

// A protected store in memory: one per module instance, so nothing touches the user's keychain.
// `failWrites` makes every write fail as a locked keychain would.
class MemorySecretStore : public SecretStore
{
public:
    QString value;
    bool failWrites = false;
    int writes = 0;

    void read(const QString &, ReadDone done) override
    {
        ReadResult r;
        r.status = value.isEmpty() ? ReadResult::Status::NoValue : ReadResult::Status::Found;
        r.value = value;
        QTimer::singleShot(0, [done = std::move(done), r] { done(r); });
    }
    void write(const QString &, const QString &v, WriteDone done) override
    {
        ++writes;
        std::optional<QString> error;
        if (failWrites)
            error = QStringLiteral("the keyring is locked");
        else
            value = v;
        QTimer::singleShot(0, [done = std::move(done), error] { done(error); });
    }
};

// What the module printed on standard output while it lives.
class ConsoleCapture
{
public:
    ConsoleCapture()
        : m_old(std::cout.rdbuf(m_out.rdbuf()))
    {}
    ~ConsoleCapture() { std::cout.rdbuf(m_old); }
    QStringList lines() const
    {
        return QString::fromStdString(m_out.str()).split('\n', Qt::SkipEmptyParts);
    }

private:
    std::ostringstream m_out;
    std::streambuf *m_old;
};

class ModuleFixture
{
public:
    explicit ModuleFixture(LocalServerOptions options = {})
        : server(withLog(options))
        , toasts(Toasts::instance(), &Toasts::shown)
    {
        if (!documents.isValid() || !preferencesDir.isValid())
            throw std::runtime_error("cannot create the temporary folders");
        firebase::registerFirebasePlugins(&messenger);
        plugins::registerClipboardPlugin(&messenger);
        settings = testModuleSettings(server.origin());
        setUpModule(&messenger, settings);
        FirebaseManagerSettings::defaults().documentsDirectory = documents.path();

        secrets = std::make_shared<MemorySecretStore>();
        Encrypt::setSecretStore(secrets);
        Encrypt::setKeySourceForTesting({});

        prefs = std::make_unique<Preferences>(preferencesDir.filePath("preferences.ini"));
        Preferences::setInstance(prefs.get());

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
    }

    ~ModuleFixture()
    {
        setUnhandledErrorHandler({});
        Preferences::setInstance(nullptr);
        Encrypt::setSecretStore(nullptr);
    }

    QStringList toastTexts() const
    {
        QStringList texts;
        for (const auto &args : toasts)
            texts << args.at(0).toString();
        return texts;
    }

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

    LocalServer server;
    engine::Messenger messenger;
    ModuleSettings settings;
    QTemporaryDir documents;
    QTemporaryDir preferencesDir;
    std::unique_ptr<Preferences> prefs;
    std::shared_ptr<MemorySecretStore> secrets;
    QSignalSpy toasts;
    QStringList unhandled;
};

} // namespace quillory::testsupport

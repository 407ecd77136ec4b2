// The module as the recent pastes and settings screens see it, against a real quillory-server:
// the Firebase and clipboard plug-ins on a standalone messenger, the module set up with the
// server's origin, a private documents folder and preferences file, and helpers that sign a user
// in and store pastes for them through the server's functions.
#pragma once

#include "app_test_support.h"
#include "local_server.h"

#include "clipboard_plugin.h"
#include "cloud/encrypt.h"
#include "cloud/expire.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "module_setup.h"
#include "platform/preferences.h"
#include "quillory/engine/messenger.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace quillory::testsupport {

// The key source as every device of the user would find it in its protected store.
class MemorySecretStore : public SecretStore
{
public:
    QString keySource;
    void read(const QString &, ReadDone done) override
    {
        ReadResult r;
        r.status = keySource.isEmpty() ? ReadResult::Status::NoValue : ReadResult::Status::Found;
        r.value = keySource;
        QTimer::singleShot(0, [done = std::move(done), r] { done(r); });
    }
    void write(const QString &, const QString &value, WriteDone done) override
    {
        keySource = value;
        QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt); });
    }
};

class PagesFixture
{
public:
    static constexpr const char *kPassword = "secret-password-1";

    explicit PagesFixture(LocalServerOptions options = {})
        : server(options)
    {
        if (!documents.isValid() || !preferencesDir.isValid())
            throw std::runtime_error("cannot create the temporary folders");
        firebase::registerFirebasePlugins(&messenger);
        plugins::registerClipboardPlugin(&messenger);
        ModuleSettings settings = testModuleSettings(server.origin());
        setUpModule(&messenger, settings);
        FirebaseManagerSettings::defaults().documentsDirectory = documents.path();

        secrets = std::make_shared<MemorySecretStore>();
        secrets->keySource = Encrypt::makeKeySource(kPassword);
        Encrypt::setSecretStore(secrets);
        Encrypt::setKeySourceForTesting(secrets->keySource);

        prefs = std::make_unique<Preferences>(preferencesDir.filePath("preferences.ini"));
        Preferences::setInstance(prefs.get());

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

    ~PagesFixture()
    {
        Preferences::setInstance(nullptr);
        Encrypt::setSecretStore(nullptr);
    }

    // A verified account, signed in on the module's side.
    TestUser signIn(const std::string &email)
    {
        TestUser user = server.createVerifiedUser(email, kPassword);
        bool done = false;
        std::optional<QString> error;
        FirebaseAuth::instance().signInWithEmailAndPassword(
            QString::fromStdString(email), kPassword, [&](Result<AuthUser, AuthError> result) {
                if (!result)
                    error = QString::fromUtf8(result.error().what());
                done = true;
            });
        if (!QTest::qWaitFor([&] { return done; }, 10000) || error)
            throw std::runtime_error("sign-in failed: " + error.value_or("timeout").toStdString());
        return user;
    }

    void signOut()
    {
        bool done = false;
        FirebaseAuth::instance().signOut([&](auto) { done = true; });
        if (!QTest::qWaitFor([&] { return done; }, 10000))
            throw std::runtime_error("sign-out did not finish");
    }

    // The paste id the server gave.
    std::string pasteText(const TestUser &user, const QString &text)
    {
        nlohmann::json body{{"textContent", Encrypt::encrypt(text).toStdString()},
                            {"expireDate", Expire::getExpireTime()}};
        return call(user, "pasteText", body);
    }

    std::string pasteFile(const TestUser &user, const QString &name, const QByteArray &bytes)
    {
        nlohmann::json body{{"fileName", name.toStdString()},
                            {"contentType", "application/octet-stream"},
                            {"fileBase64", bytes.toBase64().toStdString()},
                            {"expireDate", Expire::getExpireTime()}};
        return call(user, "pasteFile", body);
    }

    // The user document as the server holds it, fields in Firestore's typed form.
    nlohmann::json userDocument(const TestUser &user) const
    {
        const std::string target = "/v1/projects/" + server.projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        const HttpResponse r = httpRequest(server.port(), "GET", target,
                                           {{"authorization", "Bearer " + user.idToken}});
        if (r.status != 200)
            throw std::runtime_error("reading the user document: " + r.body);
        return nlohmann::json::parse(r.body).value("fields", nlohmann::json::object());
    }

    LocalServer server;
    engine::Messenger messenger;
    QTemporaryDir documents;
    QTemporaryDir preferencesDir;
    std::unique_ptr<Preferences> prefs;
    std::shared_ptr<MemorySecretStore> secrets;

private:
    std::string call(const TestUser &user, const char *name, const nlohmann::json &body)
    {
        const HttpResponse r = server.callFunction(name, user.idToken, body.dump());
        if (r.status != 200)
            throw std::runtime_error(std::string(name) + " failed: " + r.body);
        return nlohmann::json::parse(r.body).at("pasteId").get<std::string>();
    }
};

} // namespace quillory::testsupport

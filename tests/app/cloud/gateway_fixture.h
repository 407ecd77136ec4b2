// The fixture of the store gateway's tests: a real quillory-server on an ephemeral loopback port,
// reached through the real Firebase plug-ins on a standalone messenger, with local copies in a
// temporary documents folder. Where an answer the server never gives is needed (a refused quota
// call, an answer of the wrong shape, the exact request bytes), the functions' base address points
// at a small stub instead. Each tst_firebase_manager_* executable tests one family of operations
// on it.
#pragma once

#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "console_capture.h"
#include "firebase_plugins.h"
#include "local_server.h"
#include "module_context.h"
#include "quillory/engine/messenger.h"
#include "stub_http_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace quillory::gatewaytest {

using nlohmann::json;
using quillory::testsupport::LocalServer;
using quillory::testsupport::LocalServerOptions;
using quillory::testsupport::TestUser;

// Big uploads on a shared, busy machine; this bounds a hang, it measures nothing.
inline constexpr int kWait = 120000;

// The protected store of a device: holds what the test puts there.
class FakeSecretStore : public SecretStore
{
public:
    // The key source; the file key stays in memory (set by signInAs).
    std::optional<QString> value;
    int reads = 0;

    void read(const QString &name, ReadDone done) override
    {
        if (name != QLatin1String(Encrypt::kStoreName)) {
            QTimer::singleShot(0, [done] { done(ReadResult{}); });
            return;
        }
        ++reads;
        QTimer::singleShot(0, [v = value, done] {
            ReadResult result;
            result.status = v ? ReadResult::Status::Found : ReadResult::Status::NoValue;
            result.value = v.value_or(QString());
            done(result);
        });
    }
    void write(const QString &name, const QString &v, WriteDone done) override
    {
        if (name == QLatin1String(Encrypt::kStoreName))
            value = v;
        QTimer::singleShot(0, [done] { done(std::nullopt); });
    }
};

using quillory::testsupport::ConsoleCapture;

// The outcome of one callback; shared, so a late call never writes into a finished test.
struct Message
{
    int calls = 0;
    PasteValue value;
    bool error = false;

    QString text() const
    {
        return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
    }
    QString file() const
    {
        return std::holds_alternative<LocalFile>(value) ? std::get<LocalFile>(value).path
                                                        : QString();
    }
};

inline FirebaseManager::MessageCallback record(const std::shared_ptr<Message> &m)
{
    return [m](const PasteValue &value, bool error) {
        ++m->calls;
        m->value = value;
        m->error = error;
    };
}

struct PasteList
{
    int calls = 0;
    std::optional<QList<Paste>> pastes;
};

struct Flag
{
    int calls = 0;
    bool value = false;
};

inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The cloud as a hostile store could present it, on channels of its own: one file paste whose
// storage path and id the test chooses; downloads are recorded and write a small file where the
// gateway asks.
struct HostileCloud
{
    engine::Messenger messenger;
    QString pasteId;
    QString storagePath;
    QStringList downloads; // local targets

    HostileCloud()
    {
        messenger.setMethodHandler("plugins.quillory/firebase_auth", [](const std::string &method,
                                                                        const json &,
                                                                        engine::MethodReply reply) {
            if (method == "getIdToken")
                return reply.success({{"token", "id-token"}});
            reply.success(
                {{"user", {{"uid", "u1"}, {"email", "a@example.com"}, {"emailVerified", true}}}});
        });
        messenger.setMethodHandler(
            "plugins.quillory/cloud_firestore",
            [this](const std::string &method, const json &, engine::MethodReply reply) {
                const json document = {{"id", pasteId.toStdString()},
                                       {"exists", true},
                                       {"fields",
                                        {{"type", "file"},
                                         {"textContent", storagePath.toStdString()},
                                         {"postDate", 1700000000000}}}};
                if (method == "getDocument")
                    return reply.success(document);
                reply.success({{"documents", json::array({document})}});
            });
        messenger.setMethodHandler(
            "plugins.quillory/firebase_storage",
            [this](const std::string &, const json &arguments, engine::MethodReply reply) {
                const QString target = QString::fromStdString(arguments.value("file", ""));
                downloads << target;
                if (!writeFile(target, "object"))
                    return reply.error("unknown", "cannot write");
                reply.success();
            });
    }
};

class GatewayFixture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

protected:
    FirebaseManagerSettings settings(const QString &functionsBase = {}) const;
    TestUser signInNewUser();
    void signInAs(const TestUser &user);
    void signOut();
    // Sends a paste through a gateway and waits for its success.
    void pasteText(FirebaseManager &gateway, const QString &text);
    void pasteFile(FirebaseManager &gateway, const QString &path);
    std::shared_ptr<PasteList> recent(FirebaseManager &gateway, int limit);
    std::shared_ptr<Message> newest(FirebaseManager &gateway);
    // The local copy of a listed file paste, fetched as a tap on it does; empty on failure.
    QString fetchCopy(FirebaseManager &gateway, const Paste &paste);
    json readDocument(const QString &path, bool *exists = nullptr);
    int objectDownloads(const QString &pasteId) const;
    // pasteFile requests in the server's log so far.
    int pasteFileRequests() const;

    // The server's options; a family of tests that needs other limits sets them in its
    // constructor.
    LocalServerOptions m_serverOptions = [] {
        LocalServerOptions o;
        o.pasteLimit = 3;
        return o;
    }();
    // The module context the gateways under test read: this test's own, current while it runs.
    ModuleContext m_context;
    std::unique_ptr<LocalServer> m_server;
    engine::Messenger m_messenger;
    std::shared_ptr<FakeSecretStore> m_secrets = std::make_shared<FakeSecretStore>();
    QTemporaryDir m_temp;
    QString m_documents;
    QString m_serverLog;
    QStringList m_unhandled;
    int m_users = 0;
};

inline FirebaseManagerSettings GatewayFixture::settings(const QString &functionsBase) const
{
    FirebaseManagerSettings s;
    s.functionsBaseUrl =
        functionsBase.isEmpty() ? QString::fromStdString(m_server->functionsBase()) : functionsBase;
    s.documentsDirectory = m_documents;
    return s;
}

inline void GatewayFixture::initTestCase()
{
    QVERIFY(m_temp.isValid());
    m_documents = m_temp.filePath("Documents");
    m_serverLog = m_temp.filePath("server.log");
    LocalServerOptions options = m_serverOptions;
    options.logFile = m_serverLog.toStdString();
    m_server = std::make_unique<LocalServer>(options);

    firebase::registerFirebasePlugins(&m_messenger);
    FirebaseServices::setMessenger(&m_messenger);
    FirebaseOptions firebaseOptions;
    firebaseOptions.apiKey = QString::fromStdString(m_server->apiKey());
    firebaseOptions.appId = "1:000000000000:desktop:0000000000000000";
    firebaseOptions.messagingSenderId = "000000000000";
    firebaseOptions.projectId = QString::fromStdString(m_server->projectId());
    firebaseOptions.authDomain = "demo-quillory.firebaseapp.com";
    firebaseOptions.storageBucket = QString::fromStdString(m_server->bucket());
    firebaseOptions.serviceOrigin = QString::fromStdString(m_server->origin());
    bool initialised = false;
    FirebaseApp::initializeApp(firebaseOptions, [&](std::optional<FirebaseError> error) {
        QVERIFY2(!error, error ? error->what() : "");
        initialised = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(initialised, kWait);

    Encrypt::configure({"TestFi11A1phabet0123456789abcdef", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"});
    Encrypt::setSecretStore(m_secrets);
    setUnhandledErrorHandler([this](const QString &error) { m_unhandled << error; });
}

inline void GatewayFixture::init()
{
    m_unhandled.clear();
    m_secrets->value.reset();
}

inline void GatewayFixture::cleanup()
{
    // Let late answers of the finished test land before the next one starts.
    QTest::qWait(20);
}

inline TestUser GatewayFixture::signInNewUser()
{
    const std::string email = "user" + std::to_string(++m_users) + "@example.com";
    const TestUser user =
        m_server->createVerifiedUser(email, "pässword-" + std::to_string(m_users));
    signInAs(user);
    return user;
}

inline void GatewayFixture::signInAs(const TestUser &user)
{
    bool done = false;
    FirebaseAuth::instance().signInWithEmailAndPassword(
        QString::fromStdString(user.email), QString::fromStdString(user.password),
        [&](Result<AuthUser, AuthError> result) {
            QVERIFY2(result.ok(), result.ok() ? "" : result.error().what());
            done = true;
        });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QCOMPARE(FirebaseAuth::instance().currentUser()->uid, QString::fromStdString(user.localId));
    // As the sign-in screen leaves it: the key source made from the password.
    Encrypt::setKeySourceForTesting(Encrypt::makeKeySource(QString::fromStdString(user.password)));
    Encrypt::setFileKeyForTesting(contract::file_crypto::deriveFileKey(
        QString::fromStdString(user.password), QString::fromStdString(user.localId)));
}

inline void GatewayFixture::signOut()
{
    bool done = false;
    FirebaseAuth::instance().signOut([&](std::optional<AuthError>) { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(!FirebaseAuth::instance().currentUser());
}

inline void GatewayFixture::pasteText(FirebaseManager &gateway, const QString &text)
{
    auto m = std::make_shared<Message>();
    gateway.submitNewPlainText(text, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY2(!m->error, qPrintable(m->text()));
}

inline void GatewayFixture::pasteFile(FirebaseManager &gateway, const QString &path)
{
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{path}, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY2(!m->error, qPrintable(m->text()));
}

inline std::shared_ptr<PasteList> GatewayFixture::recent(FirebaseManager &gateway, int limit)
{
    auto list = std::make_shared<PasteList>();
    gateway.getRecentPaste(limit, [list](std::optional<QList<Paste>> pastes) {
        ++list->calls;
        list->pastes = std::move(pastes);
    });
    [&] { QTRY_COMPARE_WITH_TIMEOUT(list->calls, 1, kWait); }();
    return list;
}

inline QString GatewayFixture::fetchCopy(FirebaseManager &gateway, const Paste &paste)
{
    auto m = std::make_shared<Message>();
    gateway.fetchFile(paste, record(m));
    [&] { QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait); }();
    return m->error ? QString() : m->file();
}

inline std::shared_ptr<Message> GatewayFixture::newest(FirebaseManager &gateway)
{
    auto m = std::make_shared<Message>();
    gateway.getNewestPaste(record(m));
    [&] { QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait); }();
    return m;
}

inline json GatewayFixture::readDocument(const QString &path, bool *exists)
{
    json fields;
    bool done = false;
    FirebaseFirestore::instance().getDocument(path, [&](Result<DocumentSnapshot> document) {
        if (document.ok()) {
            fields = document.value().fields;
            if (exists)
                *exists = document.value().exists;
        }
        done = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(done, kWait); }();
    return fields;
}

inline int GatewayFixture::pasteFileRequests() const
{
    QFile log(m_serverLog);
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return int(log.readAll().count("/pasteFile"));
}

// GET requests for the paste's object, from the server's request log.
inline int GatewayFixture::objectDownloads(const QString &pasteId) const
{
    QFile log(m_serverLog);
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const json j = json::parse(line.constBegin(), line.constEnd(), nullptr, false);
        if (!j.is_object() || j.value("method", "") != "GET")
            continue;
        const QByteArray path = QByteArray::fromStdString(j.value("path", ""));
        if (path.contains("/o/") && path.contains(pasteId.toUtf8()))
            ++count;
    }
    return count;
}

} // namespace quillory::gatewaytest

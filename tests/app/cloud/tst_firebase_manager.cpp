// The store gateway against a real quillory-server on an ephemeral loopback port, through the real
// Firebase plug-ins on a standalone messenger, with local copies in a temporary documents folder.
// Where an answer the server never gives is needed (a refused quota call, an answer of the wrong
// shape, the exact request bytes), the functions' base address points at a small stub instead.
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "local_server.h"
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

#include <iostream>
#include <sstream>

using namespace quillory;
using nlohmann::json;
using quillory::testsupport::LocalServer;
using quillory::testsupport::LocalServerOptions;
using quillory::testsupport::TestUser;

namespace {

// Big uploads on a shared, busy machine; this bounds a hang, it measures nothing.
constexpr int kWait = 120000;

// The protected store of a device: holds what the test puts there.
class FakeSecretStore : public SecretStore
{
public:
    // Empty means the device has no stored key source. init() empties it before each test, so no
    // key carries over.
    std::optional<QString> value;
    // Lets a test wait until a newly made gateway has asked for its key source.
    int reads = 0;

    void read(const QString &, ReadDone done) override
    {
        ++reads;
        // The value is copied now and delivered from the event loop. The caller therefore never
        // gets its answer inside read(), and neither a later change nor the end of the store
        // affects an answer already on its way.
        QTimer::singleShot(0, [v = value, done] {
            ReadResult result;
            result.status = v ? ReadResult::Status::Found : ReadResult::Status::NoValue;
            result.value = v.value_or(QString());
            done(result);
        });
    }
    void write(const QString &, const QString &v, WriteDone done) override
    {
        // Stored at once, although the callback comes later, so a read() started in between
        // already sees the new value.
        value = v;
        QTimer::singleShot(0, [done] { done(std::nullopt); });
    }
};

// What the code under test prints on standard output while it lives.
class ConsoleCapture
{
public:
    // rdbuf() installs the new buffer and returns the old one. m_out is declared before m_old, so
    // it is already constructed when its buffer is taken here.
    ConsoleCapture()
        : m_old(std::cout.rdbuf(m_out.rdbuf()))
    {}
    // Captures may be nested as long as they end in reverse order: the inner one hands back the
    // buffer of the outer one, which misses whatever was printed in between.
    ~ConsoleCapture() { std::cout.rdbuf(m_old); }
    QStringList lines() const
    {
        // Empty parts are dropped, so the list is empty when nothing but line breaks was printed,
        // and the last line break adds no entry.
        return QString::fromStdString(m_out.str()).split('\n', Qt::SkipEmptyParts);
    }
    // Compares whole lines; use hasStartingWith() when the end of a line varies, as with ids made
    // by the server.
    bool has(const QString &line) const { return lines().contains(line); }
    bool hasStartingWith(const QString &start) const
    {
        for (const QString &l : lines())
            if (l.startsWith(start))
                return true;
        return false;
    }
    QString text() const { return QString::fromStdString(m_out.str()); }

private:
    std::ostringstream m_out;
    std::streambuf *m_old;
};

// The outcome of one callback; shared, so a late call never writes into a finished test.
struct Message
{
    // A count and not a flag, so that a callback which runs twice is noticed.
    int calls = 0;
    // Holds the pasted text, the local file or, when error is set, the message for the user.
    PasteValue value;
    bool error = false;

    QString text() const
    {
        // Gives an empty string when a file arrived, so that a wrong kind of answer fails a
        // comparison instead of throwing std::bad_variant_access.
        return std::holds_alternative<QString>(value) ? std::get<QString>(value) : QString();
    }
    QString file() const
    {
        return std::holds_alternative<LocalFile>(value) ? std::get<LocalFile>(value).path
                                                        : QString();
    }
};

// Makes a callback that keeps the last answer and counts them all. One Message may serve several
// operations when a test only wants to know that none of them called back.
FirebaseManager::MessageCallback record(const std::shared_ptr<Message> &m)
{
    return [m](const PasteValue &value, bool error) {
        ++m->calls;
        m->value = value;
        m->error = error;
    };
}

// The count is needed because "no answer yet" and "answered with nothing" both leave pastes empty.
struct PasteList
{
    int calls = 0;
    std::optional<QList<Paste>> pastes;
};

// As with PasteList, the count tells an answer of false from the initial value.
struct Flag
{
    int calls = 0;
    bool value = false;
};

QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Creates missing parent folders and replaces an existing file. Gives false when the file cannot
// be opened or not all bytes are taken.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that is missing or cannot be opened reads as empty, so callers compare with content that
// is not empty.
QByteArray readFile(const QString &path)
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

    // The handlers hold a pointer to this object, so it must stay where it was built, and
    // FirebaseServices must have another messenger before it is destroyed.
    HostileCloud()
    {
        messenger.setMethodHandler("plugins.quillory/firebase_auth", [](const std::string &method,
                                                                        const json &,
                                                                        engine::MethodReply reply) {
            // Each branch returns after its reply, so one call is never answered twice. Any other
            // method gets the signed-in user, whatever the password was.
            if (method == "getIdToken")
                return reply.success({{"token", "id-token"}});
            reply.success(
                {{"user", {{"uid", "u1"}, {"email", "a@example.com"}, {"emailVerified", true}}}});
        });
        messenger.setMethodHandler(
            "plugins.quillory/cloud_firestore",
            [this](const std::string &method, const json &, engine::MethodReply reply) {
                // Built at each call, so it uses the id and path that the test sets after
                // construction.
                const json document = {{"id", pasteId.toStdString()},
                                       {"exists", true},
                                       {"fields",
                                        {{"type", "file"},
                                         {"textContent", storagePath.toStdString()},
                                         {"postDate", 1700000000000}}}};
                if (method == "getDocument")
                    return reply.success(document);
                // Whatever is not a single read is taken as a query and gets the same document as
                // a list of one.
                reply.success({{"documents", json::array({document})}});
            });
        messenger.setMethodHandler(
            "plugins.quillory/firebase_storage",
            [this](const std::string &, const json &arguments, engine::MethodReply reply) {
                const QString target = QString::fromStdString(arguments.value("file", ""));
                // Noted before the write, so a target that cannot be written still shows up in the
                // list.
                downloads << target;
                if (!writeFile(target, "object"))
                    return reply.error("unknown", "cannot write");
                reply.success();
            });
    }
};

} // namespace

// The tests share one server, one messenger and one temporary folder. Those that look at stored
// pastes sign in a new account first, so the pastes of one test do not appear in another.
// Operations are asynchronous: a test starts one, lets the event loop run inside a QTRY_ macro
// until the callback has been counted, and then checks the answer, the console output and the
// errors collected in m_unhandled.
class TestFirebaseManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textRoundTripAcrossDevices();
    void encryptionFailureIsReported();
    void notSignedIn();
    void noPastes();
    void fileRoundTrip();
    void recentPastesNewestFirst();
    void concurrentFetchesDownloadOnce();
    void deletePaste();
    void deleteAllPastesKeepsLocalCopies();
    void quotas();
    void quotasFromOddAnswers_data();
    void quotasFromOddAnswers();
    void refusedPastesAreFailures();
    void requestBodies();
    void unreadableFileEndsWithoutCallback();
    void fileShrinkingWhileSentIsAFailure();
    void operationsOutliveTheGateway();
    void accountSettings();
    void hostileStoragePaths_data();
    void hostileStoragePaths();
    void signOutFailureIsPrinted();

private:
    // An empty base address means the real server; tests that need a stub pass its address.
    FirebaseManagerSettings settings(const QString &functionsBase = {}) const;
    TestUser signInNewUser();
    void signInAs(const TestUser &user);
    void signOut();
    // Sends a paste through a gateway and waits for its success.
    void pasteText(FirebaseManager &gateway, const QString &text);
    void pasteFile(FirebaseManager &gateway, const QString &path);
    std::shared_ptr<PasteList> recent(FirebaseManager &gateway, int limit);
    std::shared_ptr<Message> newest(FirebaseManager &gateway);
    // Reads a stored document directly through Firestore, past the gateway, to see what the cloud
    // really holds.
    json readDocument(const QString &path, bool *exists = nullptr);
    int objectDownloads(const QString &pasteId) const;

    std::unique_ptr<LocalServer> m_server;
    engine::Messenger m_messenger;
    std::shared_ptr<FakeSecretStore> m_secrets = std::make_shared<FakeSecretStore>();
    QTemporaryDir m_temp;
    QString m_documents;
    QString m_serverLog;
    // Errors that had no callback to go to, in order of arrival. Tests that expect none check that
    // it is empty.
    QStringList m_unhandled;
    // Makes the e-mail address of each new account unique.
    int m_users = 0;
};

FirebaseManagerSettings TestFirebaseManager::settings(const QString &functionsBase) const
{
    FirebaseManagerSettings s;
    s.functionsBaseUrl =
        functionsBase.isEmpty() ? QString::fromStdString(m_server->functionsBase()) : functionsBase;
    // Every gateway made from these settings shares this folder, so two "devices" in a test also
    // share their local copies.
    s.documentsDirectory = m_documents;
    return s;
}

void TestFirebaseManager::initTestCase()
{
    QVERIFY(m_temp.isValid());
    m_documents = m_temp.filePath("Documents");
    m_serverLog = m_temp.filePath("server.log");
    LocalServerOptions options;
    // Small enough to fill in a test: quotas() expects 3 with 2 left after one paste, and
    // refusedPastesAreFailures() is refused on the fourth.
    options.pasteLimit = 3;
    // objectDownloads() counts requests in this log.
    options.logFile = m_serverLog.toStdString();
    m_server = std::make_unique<LocalServer>(options);

    // The plug-ins must be on the messenger, and the services must know that messenger, before
    // initializeApp() sends its first call through it.
    firebase::registerFirebasePlugins(&m_messenger);
    FirebaseServices::setMessenger(&m_messenger);
    FirebaseOptions firebaseOptions;
    firebaseOptions.apiKey = QString::fromStdString(m_server->apiKey());
    firebaseOptions.appId = "1:000000000000:desktop:0000000000000000";
    firebaseOptions.messagingSenderId = "000000000000";
    firebaseOptions.projectId = QString::fromStdString(m_server->projectId());
    firebaseOptions.authDomain = "demo-quillory.firebaseapp.com";
    firebaseOptions.storageBucket = QString::fromStdString(m_server->bucket());
    // Sends the plug-ins' requests to the local server instead of the public Firebase services.
    firebaseOptions.serviceOrigin = QString::fromStdString(m_server->origin());
    bool initialised = false;
    FirebaseApp::initializeApp(firebaseOptions, [&](std::optional<FirebaseError> error) {
        // Inside the lambda a failed check returns only from the lambda. initialised then stays
        // false and the wait below ends the set-up as well.
        QVERIFY2(!error, error ? error->what() : "");
        initialised = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(initialised, kWait);

    Encrypt::configure({"TestFi11A1phabet0123456789abcdef", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"});
    Encrypt::setSecretStore(m_secrets);
    // The handler stays installed for the whole run; init() empties the list between tests.
    setUnhandledErrorHandler([this](const QString &error) { m_unhandled << error; });
}

void TestFirebaseManager::init()
{
    // Errors left by one test must not count in the next, since several tests compare the exact
    // number.
    m_unhandled.clear();
    m_secrets->value.reset();
}

void TestFirebaseManager::cleanup()
{
    // Let late answers of the finished test land before the next one starts.
    QTest::qWait(20);
}

// Makes an account with a verified address and signs it in, which also sets the key source that
// belongs to its password.
TestUser TestFirebaseManager::signInNewUser()
{
    const std::string email = "user" + std::to_string(++m_users) + "@example.com";
    // The password holds a letter outside ASCII, so sign-in and key source are both tried with
    // text whose UTF-8 form is longer than its character count.
    const TestUser user =
        m_server->createVerifiedUser(email, "pässword-" + std::to_string(m_users));
    signInAs(user);
    return user;
}

// Signs in and sets the matching key source. A failed check in here returns only from this helper;
// the failure is recorded, but the calling test goes on.
void TestFirebaseManager::signInAs(const TestUser &user)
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
}

void TestFirebaseManager::signOut()
{
    bool done = false;
    // The outcome is ignored here because the check below looks at the resulting state instead.
    FirebaseAuth::instance().signOut([&](std::optional<AuthError>) { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(!FirebaseAuth::instance().currentUser());
}

void TestFirebaseManager::pasteText(FirebaseManager &gateway, const QString &text)
{
    auto m = std::make_shared<Message>();
    // Returns only after the success callback, so consecutive calls store their pastes in the
    // order of the calls.
    gateway.submitNewPlainText(text, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    // On failure the message text is the gateway's own reason, so it is printed with the failed
    // check.
    QVERIFY2(!m->error, qPrintable(m->text()));
}

void TestFirebaseManager::pasteFile(FirebaseManager &gateway, const QString &path)
{
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{path}, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY2(!m->error, qPrintable(m->text()));
}

std::shared_ptr<PasteList> TestFirebaseManager::recent(FirebaseManager &gateway, int limit)
{
    auto list = std::make_shared<PasteList>();
    gateway.getRecentPaste(limit, [list](std::optional<QList<Paste>> pastes) {
        ++list->calls;
        list->pastes = std::move(pastes);
    });
    // The macro leaves its function with a plain return, which does not compile in one that
    // returns a value. The lambda takes that return instead. After a timeout the failure is
    // recorded and the caller gets a list whose count is still 0.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(list->calls, 1, kWait); }();
    return list;
}

std::shared_ptr<Message> TestFirebaseManager::newest(FirebaseManager &gateway)
{
    auto m = std::make_shared<Message>();
    gateway.getNewestPaste(record(m));
    // Wrapped in a lambda for the same reason as in recent().
    [&] { QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait); }();
    return m;
}

// Gives null when the read fails. In that case *exists is not written either, so callers set it to
// false beforehand.
json TestFirebaseManager::readDocument(const QString &path, bool *exists)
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

// GET requests for the paste's object, from the server's request log.
int TestFirebaseManager::objectDownloads(const QString &pasteId) const
{
    QFile log(m_serverLog);
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray &line : log.readAll().split('\n')) {
        // Parses without exceptions: an empty or half-written last line gives a discarded value,
        // which the next check skips.
        const json j = json::parse(line.constBegin(), line.constEnd(), nullptr, false);
        if (!j.is_object() || j.value("method", "") != "GET")
            continue;
        // The server may write its log entry a little after the client has its answer, so callers
        // poll for the expected count and then look again after a pause to rule out a further
        // request.
        const QByteArray path = QByteArray::fromStdString(j.value("path", ""));
        if (path.contains("/o/") && path.contains(pasteId.toUtf8()))
            ++count;
    }
    return count;
}

void TestFirebaseManager::textRoundTripAcrossDevices()
{
    const TestUser user = signInNewUser();
    const QString text = QStringLiteral("Grüße, 世界 ✓\nsecond line\tand a tab");
    {
        FirebaseManager first(settings());
        pasteText(first, text);
    }

    // The second device has only the password: its key source is in its protected store, and
    // its gateway loads it.
    Encrypt::setKeySourceForTesting(QStringLiteral("someone else's key source"));
    m_secrets->value = Encrypt::makeKeySource(QString::fromStdString(user.password));
    // Taken before the gateway is made, because its constructor may already start the read.
    const int reads = m_secrets->reads;
    FirebaseManager second(settings());
    // Until the stored key source has been read, the wrong one set above is still in force and the
    // text would not decrypt.
    QTRY_VERIFY(m_secrets->reads > reads);
    const auto m = newest(second);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(m->text(), text);

    // What the cloud holds is the cipher text, not the text.
    const auto list = recent(second, 1);
    QCOMPARE(list->pastes->size(), 1);
    const json stored = readDocument("users/" + QString::fromStdString(user.localId) + "/pastes/" +
                                     list->pastes->first().id);
    QCOMPARE(QString::fromStdString(stored.at("type").get<std::string>()), QStringLiteral("text"));
    // Encrypting the same text with the same key source gives the same cipher text again, so the
    // stored value can be compared directly.
    QCOMPARE(QString::fromStdString(stored.at("textContent").get<std::string>()),
             Encrypt::encrypt(text));
    QVERIFY(m_unhandled.isEmpty());

    // Under another password's key the text does not decrypt: the fetch ends without a
    // callback and the reason goes to the handler of unhandled errors.
    Encrypt::setKeySourceForTesting(Encrypt::makeKeySource("another password"));
    auto wrongKey = std::make_shared<Message>();
    second.getNewestPaste(record(wrongKey));
    QTRY_COMPARE_WITH_TIMEOUT(m_unhandled.size(), 1, kWait);
    // The error has arrived, but a wrong callback could still follow; the pause gives it time to
    // show up in the count.
    QTest::qWait(50);
    QCOMPARE(wrongKey->calls, 0);
}

void TestFirebaseManager::encryptionFailureIsReported()
{
    signInNewUser();
    // A device where no key source was ever loaded.
    Encrypt::setKeySourceForTesting(QString());
    FirebaseManager gateway(settings());
    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    gateway.submitNewPlainText("text", record(m));
    QTRY_COMPARE(m->calls, 1);
    QVERIFY(m->error);
    QVERIFY(!m->text().isEmpty());
    // The message given to the callback is also the one and only line printed.
    QCOMPARE(console.lines(), QStringList{m->text()});
    // Leaves time for a second, unwanted callback before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(m->calls, 1);
}

void TestFirebaseManager::notSignedIn()
{
    const TestUser user = signInNewUser();
    signOut();
    const QString file = m_temp.filePath("not-signed-in.txt");
    QVERIFY(writeFile(file, "content"));

    ConsoleCapture console;
    FirebaseManager gateway(settings());
    QVERIFY(!gateway.isUserSignedIn());
    QCOMPARE(gateway.userEmail(), QString(""));
    // QString compares null and empty as equal, so the check above would also pass for a null
    // string.
    QVERIFY(!gateway.userEmail().isNull());

    auto text = std::make_shared<Message>();
    auto sentFile = std::make_shared<Message>();
    auto fetched = std::make_shared<Message>();
    gateway.submitNewPlainText("secret", record(text));
    gateway.submitNewFile(LocalFile{file}, record(sentFile));
    gateway.getNewestPaste(record(fetched));
    // No callback runs inside the call that started it.
    QCOMPARE(text->calls + sentFile->calls + fetched->calls, 0);
    for (const auto &m : {text, sentFile, fetched}) {
        QTRY_COMPARE(m->calls, 1);
        QVERIFY(m->error);
        QCOMPARE(m->text(), QStringLiteral("Not Signed In"));
    }
    const auto list = recent(gateway, 5);
    // Without a user the list is absent, the same answer as for an account that has no pastes.
    QVERIFY(!list->pastes);

    QVariantMap limit, storage;
    gateway.pasteLimit([&](QVariantMap m) { limit = m; });
    gateway.storageLeft([&](QVariantMap m) { storage = m; });
    QTRY_VERIFY(!limit.isEmpty() && !storage.isEmpty());
    // The answer without a user is a fixed fallback: a limit of 1 with nothing left, so that
    // callers always get both keys.
    QCOMPARE(limit, (QVariantMap{{"pasteLimit", 1.0}, {"pastesLeft", 0.0}}));
    QCOMPARE(storage, (QVariantMap{{"storageLeft", 0.0}, {"precentLeft", 0.0}}));
    QVERIFY(console.has("Storage left error: Invalid response format"));

    // The deletion still calls back although there was nothing it could do, so a waiting screen is
    // not left hanging.
    bool deleted = false;
    gateway.deletePaste("any", [&] { deleted = true; });
    QTRY_VERIFY(deleted);
    // The outer optional says whether the callback ran, the inner one is its answer. A single
    // optional could not tell "no answer yet" from "no user data".
    std::optional<std::optional<LUser>> info;
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY(info.has_value());
    QVERIFY(!info->has_value());
    QVERIFY(m_unhandled.isEmpty());

    // Nothing reached the account.
    signInAs(user);
    // Signing in again as the same user shows that neither the text nor the file sent while signed
    // out was stored.
    const auto after = newest(gateway);
    QVERIFY(after->error);
    QCOMPARE(after->text(), QStringLiteral("No Paste Found"));
}

void TestFirebaseManager::noPastes()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const auto m = newest(gateway);
    QVERIFY(m->error);
    QCOMPARE(m->text(), QStringLiteral("No Paste Found"));

    ConsoleCapture console;
    const auto list = recent(gateway, 5);
    // Absent, not an empty list: the screen tells "nothing yet" from "nothing left".
    QVERIFY(!list->pastes.has_value());
    // The call prints a heading and the limit it was given, and adds no error line for an empty
    // account.
    QCOMPARE(console.lines(), (QStringList{"Getting recent pastes", "5"}));
}

void TestFirebaseManager::fileRoundTrip()
{
    signInNewUser();
    // Every byte value, several megabytes, not a multiple of 3 and not of any chunk size.
    const QByteArray bytes = randomBytes(6 * 1024 * 1024 + 7, 42);
    const QString name = QStringLiteral("Résumé data 2024.bin");
    const QString source = m_temp.filePath("picked/deep folder/") + name;
    QVERIFY(writeFile(source, bytes));
    // A document of the user's own, with the same name, straight in the documents folder.
    const QString unrelated = QDir(m_documents).filePath(name);
    QVERIFY(writeFile(unrelated, "the user's own file"));

    FirebaseManager gateway(settings());
    {
        ConsoleCapture console;
        pasteFile(gateway, source);
        // Only the start is compared, because the server chooses the id that follows.
        QVERIFY2(console.hasStartingWith("Upload success: {\"pasteId\":"),
                 qPrintable(console.text()));
    }

    // Fetching the newest paste also downloads its file and answers with the path of the local
    // copy.
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    const QString copy = m->file();
    QVERIFY(!copy.isEmpty());
    // The cloud got the file's own name, not the local path, and the copy lies in the paste's
    // own folder.
    QCOMPARE(QFileInfo(copy).fileName(), name);
    // The copy lies at <documents>/Quillory/<paste id>/<name>; going up twice from the file must
    // give the Quillory folder.
    QCOMPARE(QFileInfo(QFileInfo(copy).path()).path(), QDir(m_documents).filePath("Quillory"));
    QVERIFY(readFile(copy) == bytes);
    QCOMPARE(readFile(unrelated), QByteArray("the user's own file"));

    const auto list = recent(gateway, 5);
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 1);
    const Paste &paste = list->pastes->first();
    QCOMPARE(paste.type.value_or(""), QString("file"));
    // For a file paste, textContent carries the file's name and fileContent the path of the local
    // copy.
    QCOMPARE(paste.textContent.value_or(""), name);
    QCOMPARE(paste.fileContent.value_or(""), copy);
    QCOMPARE(QFileInfo(copy).dir().dirName(), paste.id);
    // The amount charged may be larger than the file but never smaller.
    QVERIFY(paste.storageUsed >= bytes.size());

    // An existing copy of the same paste is given as it is, without a download.
    QTRY_COMPARE(objectDownloads(paste.id), 1);
    // Changing the copy makes a second download visible: it would bring the original bytes back.
    QVERIFY(writeFile(copy, "changed locally"));
    const auto again = newest(gateway);
    QCOMPARE(again->file(), copy);
    QCOMPARE(readFile(copy), QByteArray("changed locally"));
    // Gives an unwanted second request time to reach the log before the count is checked again.
    QTest::qWait(100);
    QCOMPARE(objectDownloads(paste.id), 1);
    QVERIFY(m_unhandled.isEmpty());
}

void TestFirebaseManager::recentPastesNewestFirst()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const QString file = m_temp.filePath("two.txt");
    QVERIFY(writeFile(file, "second paste"));
    // Each helper waits for its success, so the posting order is one, two.txt, three, and the list
    // must show the reverse.
    pasteText(gateway, "one");
    pasteFile(gateway, file);
    pasteText(gateway, "three");

    ConsoleCapture console;
    const auto list = recent(gateway, 5);
    // Only the first two lines are fixed here; the comparison leaves room for others after them.
    QCOMPARE(console.lines().mid(0, 2), (QStringList{"Getting recent pastes", "5"}));
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 3);
    const QList<Paste> &p = *list->pastes;
    QCOMPARE(p[0].textContent.value_or(""), QString("three"));
    QCOMPARE(p[0].type.value_or(""), QString("text"));
    // A text paste has no local file, so the field is absent and not an empty string.
    QVERIFY(!p[0].fileContent);
    QCOMPARE(p[1].textContent.value_or(""), QString("two.txt"));
    QCOMPARE(p[1].type.value_or(""), QString("file"));
    QVERIFY(p[1].fileContent);
    QCOMPARE(readFile(*p[1].fileContent), QByteArray("second paste"));
    QCOMPARE(p[2].textContent.value_or(""), QString("one"));
    // Strictly greater, so two pastes with the same date would fail as well: their order would be
    // undefined.
    QVERIFY(*p[0].postDate > *p[1].postDate && *p[1].postDate > *p[2].postDate);

    // A limit below the number of pastes drops the oldest and keeps the newest at the front.
    const auto two = recent(gateway, 2);
    QCOMPARE(two->pastes->size(), 2);
    QCOMPARE(two->pastes->at(0).id, p[0].id);
}

void TestFirebaseManager::concurrentFetchesDownloadOnce()
{
    signInNewUser();
    const QString file = m_temp.filePath("shared/same.bin");
    const QByteArray bytes = randomBytes(2 * 1024 * 1024, 7);
    QVERIFY(writeFile(file, bytes));
    FirebaseManager home(settings());
    // Two gateways, because the single download must hold across instances and not just within
    // one.
    FirebaseManager history(settings());
    pasteFile(home, file);

    // "Copy" pressed twice while the recent pastes screen loads: one object, one local file.
    auto first = std::make_shared<Message>();
    auto second = std::make_shared<Message>();
    auto list = std::make_shared<PasteList>();
    // All three calls are made before the event loop runs again, so none of them can find a
    // finished copy left by another.
    home.getNewestPaste(record(first));
    home.getNewestPaste(record(second));
    history.getRecentPaste(5, [list](std::optional<QList<Paste>> pastes) {
        ++list->calls;
        list->pastes = std::move(pastes);
    });
    QTRY_COMPARE_WITH_TIMEOUT(first->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(list->calls, 1, kWait);
    // Every caller gets the same path, whichever of them started the download.
    QCOMPARE(second->file(), first->file());
    QCOMPARE(*list->pastes->first().fileContent, first->file());
    QVERIFY(readFile(first->file()) == bytes);
    QTRY_COMPARE(objectDownloads(list->pastes->first().id), 1);
    QTest::qWait(100);
    QCOMPARE(objectDownloads(list->pastes->first().id), 1);
    // No temporary file of a second download is left beside the copy.
    QCOMPARE(QFileInfo(first->file()).dir().entryList(QDir::Files | QDir::Hidden),
             QStringList{"same.bin"});
}

void TestFirebaseManager::deletePaste()
{
    const TestUser user = signInNewUser();
    FirebaseManager gateway(settings());
    const QString name = QStringLiteral("minutes.txt");
    const QString source = m_temp.filePath("delete/") + name;
    QVERIFY(writeFile(source, "minutes of the meeting"));
    const QString unrelated = QDir(m_documents).filePath(name);
    QVERIFY(writeFile(unrelated, "not the paste"));
    pasteText(gateway, "a text to delete");
    pasteFile(gateway, source);

    const auto list = recent(gateway, 5);
    QCOMPARE(list->pastes->size(), 2);
    // Newest first: the file was sent last, so it is at index 0 and the text at index 1.
    const Paste filePaste = list->pastes->at(0);
    const Paste textPaste = list->pastes->at(1);
    const QString copy = *filePaste.fileContent;
    // Listing the pastes has already fetched the file, so there is a local copy for the deletion
    // to remove.
    QVERIFY(QFile::exists(copy));

    {
        ConsoleCapture console;
        bool finished = false;
        gateway.deletePaste(filePaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        QVERIFY(console.has("Deleting file: users/" + QString::fromStdString(user.localId) +
                            "/pastes/" + filePaste.id + "/" + name));
        QVERIFY(!console.text().contains("File deletion error"));
    }
    QVERIFY(!QFile::exists(copy));
    // The paste's own folder goes together with the copy, while the file of the same name directly
    // in the documents folder stays.
    QVERIFY(!QFileInfo::exists(QFileInfo(copy).path()));
    QCOMPARE(readFile(unrelated), QByteArray("not the paste"));

    {
        ConsoleCapture console;
        bool finished = false;
        gateway.deletePaste(textPaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        // A text paste has no file, so its deletion prints no path and no error.
        QVERIFY(console.lines().isEmpty());
    }
    QVERIFY(!recent(gateway, 5)->pastes);

    // An id that no longer exists: no function is called (the server would have answered 404,
    // and the caller printed it).
    {
        ConsoleCapture console;
        bool finished = false;
        gateway.deletePaste(textPaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.text()));
    }
    QVERIFY(m_unhandled.isEmpty());
}

void TestFirebaseManager::deleteAllPastesKeepsLocalCopies()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const QString source = m_temp.filePath("all/kept.txt");
    QVERIFY(writeFile(source, "kept"));
    pasteFile(gateway, source);
    pasteText(gateway, "gone");
    // The text was sent after the file, so the file is at index 1. Listing it also creates the
    // local copy whose survival is checked at the end.
    const QString copy = *recent(gateway, 5)->pastes->at(1).fileContent;

    ConsoleCapture console;
    auto flag = std::make_shared<Flag>();
    gateway.deleteAllPastes([flag](bool error) {
        ++flag->calls;
        flag->value = error;
    });
    QTRY_COMPARE_WITH_TIMEOUT(flag->calls, 1, kWait);
    QVERIFY(!flag->value);
    // One file and one text make the two deleted pastes. The line carries the server's answer as
    // it came.
    QVERIFY2(console.has("deleteAllPastes: {\"deleted\":2}"), qPrintable(console.text()));
    QVERIFY(!recent(gateway, 5)->pastes);
    QCOMPARE(readFile(copy), QByteArray("kept"));
}

void TestFirebaseManager::quotas()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    pasteText(gateway, "one");

    QVariantMap limit, storage;
    gateway.pasteLimit([&](QVariantMap m) { limit = m; });
    gateway.storageLeft([&](QVariantMap m) { storage = m; });
    // Both maps start empty and every answer, even the fallback, has keys, so a map that is no
    // longer empty means its callback ran.
    QTRY_VERIFY_WITH_TIMEOUT(!limit.isEmpty() && !storage.isEmpty(), kWait);
    // The server's limit of 3 less the one paste sent above leaves 2.
    QCOMPARE(limit, (QVariantMap{{"pasteLimit", 3.0}, {"pastesLeft", 2.0}}));
    // QVariantMap keeps its keys sorted, so the expected list is in alphabetical order.
    QCOMPARE(storage.keys(),
             (QStringList{"pasteLimit", "planStorage", "precentLeft", "storageLeft"}));
    for (const QVariant &v : storage)
        QCOMPARE(v.typeId(), QMetaType::Double);
    QCOMPARE(storage["planStorage"].toDouble(), 100'000'000.0);
    QCOMPARE(storage["pasteLimit"].toDouble(), 3.0);
    QVERIFY(storage["storageLeft"].toDouble() < 100'000'000.0);
    // precentLeft is a fraction between 0 and 1, not a number out of 100, and lies below 1 because
    // the paste already uses some storage.
    QVERIFY(storage["precentLeft"].toDouble() > 0 && storage["precentLeft"].toDouble() < 1);
}

void TestFirebaseManager::quotasFromOddAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QVariantMap>("limit");
    QTest::addColumn<QVariantMap>("storage");
    QTest::addColumn<QString>("storageLine");

    // Both fallbacks are what a caller gets whenever an answer cannot be used, whatever the
    // reason. The storage fallback has only two of the four keys.
    const QVariantMap limitFallback{{"pasteLimit", 1.0}, {"pastesLeft", 0.0}};
    const QVariantMap storageFallback{{"storageLeft", 0.0}, {"precentLeft", 0.0}};
    QTest::newRow("refused") << 403 << QByteArray(R"({"error":{"code":403,"message":"No."}})")
                             << limitFallback << storageFallback
                             << "Storage left error: Error: 403 - No.";
    // Status 200 does not make an answer usable: a list or null is refused because it is not an
    // object.
    QTest::newRow("a list") << 200 << QByteArray("[1,2]") << limitFallback << storageFallback
                            << "Storage left error: Invalid response format";
    QTest::newRow("null") << 200 << QByteArray("null") << limitFallback << storageFallback
                          << "Storage left error: Invalid response format";
    // The message names the first number found missing, which is storageLeft because that one is
    // looked up first.
    QTest::newRow("empty object")
        << 200 << QByteArray("{}") << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "storageLeft")";
    // Text is not converted to a number: "3" under pasteLimit spoils the limit answer although
    // pastesLeft is a proper number.
    QTest::newRow("numbers as text")
        << 200
        << QByteArray(R"({"pasteLimit":"3","pastesLeft":1,"storageLeft":"5","precentLeft":0.5,)"
                      R"("planStorage":9})")
        << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "storageLeft")";
    // One missing key drops the whole answer, not just that value. storageLeft and precentLeft are
    // fine here, yet the storage answer falls back because planStorage is absent; the limit answer
    // does so for want of pastesLeft.
    QTest::newRow("keys missing")
        << 200 << QByteArray(R"({"pasteLimit":20,"storageLeft":5,"precentLeft":0.5})")
        << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "planStorage")";
    // Integers and fractions both arrive as doubles, and an unknown key such as "other" is left
    // out. The empty last column means that no error line may appear.
    QTest::newRow("integers and doubles")
        << 200
        << QByteArray(R"({"pasteLimit":20,"pastesLeft":19.0,"storageLeft":5,"precentLeft":1,)"
                      R"("planStorage":100,"other":"x"})")
        << QVariantMap{{"pasteLimit", 20.0}, {"pastesLeft", 19.0}}
        << QVariantMap{{"storageLeft", 5.0},
                       {"precentLeft", 1.0},
                       {"planStorage", 100.0},
                       {"pasteLimit", 20.0}}
        << QString();
}

void TestFirebaseManager::quotasFromOddAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QVariantMap, limit);
    QFETCH(QVariantMap, storage);
    QFETCH(QString, storageLine);

    // One account serves all rows, since the stub answers every call and nothing is stored for it.
    if (!FirebaseAuth::instance().currentUser())
        signInNewUser();
    // Each row has its own stub, so the request count at the end covers this row alone.
    testsupport::StubHttpServer stub;
    stub.status = status;
    stub.answer = answer;
    FirebaseManager gateway(settings(stub.base()));

    ConsoleCapture console;
    QVariantMap gotLimit, gotStorage;
    gateway.pasteLimit([&](QVariantMap m) { gotLimit = m; });
    gateway.storageLeft([&](QVariantMap m) { gotStorage = m; });
    QTRY_VERIFY_WITH_TIMEOUT(!gotLimit.isEmpty() && !gotStorage.isEmpty(), kWait);
    QCOMPARE(gotLimit, limit);
    QCOMPARE(gotStorage, storage);
    if (storageLine.isEmpty())
        QVERIFY(!console.hasStartingWith("Storage left error"));
    else
        QVERIFY2(console.has(storageLine), qPrintable(console.text()));

    // The same answers to "deleteAllPastes": only a refusal is an error.
    auto flag = std::make_shared<Flag>();
    gateway.deleteAllPastes([flag](bool error) {
        ++flag->calls;
        flag->value = error;
    });
    QTRY_COMPARE_WITH_TIMEOUT(flag->calls, 1, kWait);
    // Here the shape of the answer does not matter: a list or null with status 200 still counts as
    // success.
    QCOMPARE(flag->value, status != 200);
    // The only row with another status is the 403 one, so its message can be written out here.
    if (status != 200)
        QVERIFY(console.has("Error deleting all pastes: Error: 403 - No."));
    else
        QVERIFY(console.hasStartingWith("deleteAllPastes: "));

    // One request each for pasteLimit, storageLeft and deleteAllPastes, all with an empty JSON
    // object as body.
    QCOMPARE(stub.requests.size(), 3);
    for (const auto &request : stub.requests)
        QCOMPARE(request.body, QByteArray("{}"));
}

void TestFirebaseManager::refusedPastesAreFailures()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    bool ready = false;
    // The settings document has to exist first, because setUserInfo() updates it and fails when
    // there is none.
    gateway.setUpNewUser([&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    // Reset, otherwise the next wait would end at once on the earlier answer.
    ready = false;
    // New accounts start with this setting on. With it off, a paste beyond the limit is refused.
    gateway.setUserInfo("autoDeleteWhenFull", false, [&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    // Fills the limit of 3 set in initTestCase().
    for (const char *text : {"1", "2", "3"})
        pasteText(gateway, text);

    ConsoleCapture console;
    auto text = std::make_shared<Message>();
    gateway.submitNewPlainText("one too many", record(text));
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, kWait);
    QVERIFY(text->error);
    QVERIFY2(text->text().contains("Paste limit reached"), qPrintable(text->text()));
    QVERIFY(console.hasStartingWith("Error: 429 - "));
    // A failed text is printed exactly as the callback gets it, while a failed file has "Upload
    // failed: " in front.
    QVERIFY(console.has(text->text()));

    const QString file = m_temp.filePath("refused.txt");
    QVERIFY(writeFile(file, "no room"));
    auto sent = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{file}, record(sent));
    QTRY_COMPARE_WITH_TIMEOUT(sent->calls, 1, kWait);
    QVERIFY(sent->error);
    QVERIFY(sent->text().contains("Paste limit reached"));
    QVERIFY(console.has("Upload failed: " + sent->text()));
    QVERIFY(!console.hasStartingWith("Upload success"));

    // Each callback ran once, and the store still holds three.
    QTest::qWait(50);
    QCOMPARE(text->calls, 1);
    QCOMPARE(sent->calls, 1);
    // The limit of 10 lies above the three allowed pastes, so a fourth that slipped through would
    // be seen.
    QCOMPARE(recent(gateway, 10)->pastes->size(), 3);
}

void TestFirebaseManager::requestBodies()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    stub.answer = R"({"pasteId":"p1"})";
    FirebaseManager gateway(settings(stub.base()));
    const QByteArray bytes = randomBytes(1000, 3);
    // The quotation marks in the name have to be escaped in the JSON body.
    const QString file = m_temp.filePath("bodies/photo of \"us\".png");
    QVERIFY(writeFile(file, bytes));

    ConsoleCapture console;
    pasteText(gateway, "hello");
    pasteFile(gateway, file);
    QVERIFY(console.has(R"(Upload success: {"pasteId":"p1"})"));
    // Both helpers have waited for their answers, so the two requests are complete and in the
    // order sent.
    QCOMPARE(stub.requests.size(), 2);

    QCOMPARE(stub.requests[0].path, QByteArray("/demo-quillory/us-central1/pasteText"));
    const QString textBody = QString::fromUtf8(stub.requests[0].body);
    // Fixes the exact bytes: the key order, no spaces, Base64 without line breaks and an expiry
    // written as a floating-point number with ".0".
    const QRegularExpression textShape(
        R"re(^\{"textContent":"([A-Za-z0-9+/=]+)","expireDate":(\d+)\.0\}$)re");
    const auto textMatch = textShape.match(textBody);
    QVERIFY2(textMatch.hasMatch(), qPrintable(textBody));
    QCOMPARE(textMatch.captured(1), Encrypt::encrypt("hello"));

    QCOMPARE(stub.requests[1].path, QByteArray("/demo-quillory/us-central1/pasteFile"));
    const QString fileBody = QString::fromUtf8(stub.requests[1].body);
    // The pattern \\" stands for a backslash followed by a quotation mark, the escaped form of the
    // mark in the file name. The content type comes from the .png ending.
    const QRegularExpression fileShape(
        R"re(^\{"fileName":"photo of \\"us\\".png","contentType":"image/png",)re"
        R"re("fileBase64":"([A-Za-z0-9+/=]+)","expireDate":(\d+)\.0\}$)re");
    const auto fileMatch = fileShape.match(fileBody);
    QVERIFY2(fileMatch.hasMatch(), qPrintable(fileBody.left(300)));
    // The content must decode to the very bytes of the file, so nothing was lost or added on the
    // way into the body.
    QVERIFY(QByteArray::fromBase64(fileMatch.captured(1).toLatin1()) == bytes);
    // 86 400 ms ahead of the moment it was sent.
    const double expire = fileMatch.captured(2).toDouble();
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    // now is read after sending, so the expiry is at most now + 86400, and it is still ahead of
    // now unless the test has taken more than 86.4 seconds since.
    QVERIFY(expire > now && expire <= now + 86400);

    // A name that says nothing about its type is sent with a null content type.
    const QString plain = m_temp.filePath("bodies/payload.qzx");
    QVERIFY(writeFile(plain, "x"));
    // The last request in the stub is the one checked below, since the helper returns only after
    // its answer.
    pasteFile(gateway, plain);
    QVERIFY(
        stub.requests.last().body.startsWith(R"({"fileName":"payload.qzx","contentType":null,)"));
}

void TestFirebaseManager::unreadableFileEndsWithoutCallback()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    FirebaseManager gateway(settings(stub.base()));
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{m_temp.filePath("no such file.txt")}, record(m));
    // A folder exists but cannot be opened as a file, so it must end the same way as a missing
    // path.
    gateway.submitNewFile(LocalFile{m_temp.path()}, record(m));
    QTRY_COMPARE(m_unhandled.size(), 2);
    QVERIFY2(m_unhandled[0].contains("no such file.txt"), qPrintable(m_unhandled[0]));
    QTest::qWait(100);
    // Both submissions share one Message, so a count of 0 covers the two of them.
    QCOMPARE(m->calls, 0);
    QVERIFY(stub.requests.isEmpty());
}

void TestFirebaseManager::fileShrinkingWhileSentIsAFailure()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    FirebaseManager gateway(settings(stub.base()));
    const QString file = m_temp.filePath("shrinking/log.txt");
    // One mebibyte, far more than the 10 bytes left after the cut, so the promised length cannot
    // be met.
    QVERIFY(writeFile(file, QByteArray(1024 * 1024, 'x')));

    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    // The event loop has not run since this call started, so the cut below comes before the body
    // is read.
    gateway.submitNewFile(LocalFile{file}, record(m));
    // Opened and measured, not yet read: the body is produced as it is sent.
    QVERIFY(QFile::resize(file, 10));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY(m->error);
    // Unlike a file that cannot be opened at all, this failure does reach the callback.
    QVERIFY2(m->text().contains("became shorter"), qPrintable(m->text()));
    QVERIFY(console.has("Upload failed: " + m->text()));
    // Whatever reached the stub is not a whole request.
    QVERIFY(stub.requests.isEmpty());
}

void TestFirebaseManager::operationsOutliveTheGateway()
{
    signInNewUser();
    const QString file = m_temp.filePath("outlive/left behind.txt");
    QVERIFY(writeFile(file, "still sent"));
    auto text = std::make_shared<Message>();
    auto sent = std::make_shared<Message>();
    {
        // A screen sends, then leaves at once.
        auto gateway = std::make_unique<FirebaseManager>(settings());
        gateway->submitNewPlainText("sent as the screen closed", record(text));
        // The gateway is destroyed at the end of this block, before the event loop has run, so
        // both answers arrive after it is gone.
        gateway->submitNewFile(LocalFile{file}, record(sent));
    }
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(sent->calls, 1, kWait);
    QVERIFY(!text->error && !sent->error);

    auto fetched = std::make_shared<Message>();
    auto list = std::make_shared<PasteList>();
    {
        FirebaseManager gateway(settings());
        gateway.getNewestPaste(record(fetched));
        gateway.getRecentPaste(5, [list](std::optional<QList<Paste>> p) {
            ++list->calls;
            list->pastes = std::move(p);
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(fetched->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(list->calls, 1, kWait);
    QVERIFY(!fetched->error);
    // Both pastes sent by the destroyed gateway have reached the store.
    QCOMPARE(list->pastes->size(), 2);
    // Looked up by type, because the two were sent side by side and either may be the newer one.
    const auto filePaste = std::find_if(list->pastes->begin(), list->pastes->end(),
                                        [](const Paste &p) { return p.type == "file"; });
    QVERIFY(filePaste != list->pastes->end());
    const QString copy = filePaste->fileContent.value_or("");
    QCOMPARE(readFile(copy), QByteArray("still sent"));

    bool deleted = false;
    {
        FirebaseManager gateway(settings());
        // filePaste points into the list held by the shared pointer, which lives to the end of the
        // test.
        gateway.deletePaste(filePaste->id, [&] { deleted = true; });
    }
    QTRY_VERIFY_WITH_TIMEOUT(deleted, kWait);
    // The local copy is removed too, so the steps after the server's answer also run without the
    // gateway.
    QVERIFY(!QFile::exists(copy));
    QVERIFY(m_unhandled.isEmpty());
}

void TestFirebaseManager::accountSettings()
{
    const TestUser user = signInNewUser();
    const QString doc = "users/" + QString::fromStdString(user.localId);
    FirebaseManager gateway(settings());
    QCOMPARE(gateway.userEmail(), QString::fromStdString(user.email));

    // Before the document exists: absent, and an update fails without its callback.
    std::optional<std::optional<LUser>> info;
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    // The callback ran and said that there is no data, which is different from not being called.
    QVERIFY(!info->has_value());
    bool updated = false;
    gateway.setUserInfo("autoPaste", true, [&] { updated = true; });
    QTRY_COMPARE_WITH_TIMEOUT(m_unhandled.size(), 1, kWait);
    QVERIFY2(m_unhandled.first().contains("not-found"), qPrintable(m_unhandled.first()));
    QVERIFY(!updated);
    // This error was expected; clearing it lets the last check of the test see only later ones.
    m_unhandled.clear();

    ConsoleCapture console;
    bool ready = false;
    gateway.setUpNewUser([&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    bool exists = false;
    json fields = readDocument(doc, &exists);
    QVERIFY(exists);
    // Exactly three fields, so that an extra one written by mistake is noticed.
    QCOMPARE(fields.size(), size_t(3));
    // The type is checked separately because the JSON library compares 0 and 0.0 as equal.
    QVERIFY(fields.at("storageUsed").is_number_float());
    QCOMPARE(fields.at("storageUsed").get<double>(), 0.0);
    QVERIFY(fields.at("autoPaste") == json(false));
    QVERIFY(fields.at("autoDeleteWhenFull") == json(true));

    // Emptied again, so that the wait below is for the new answer and not the old one.
    info.reset();
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    QVERIFY(info->has_value());
    // The order is storage used, autoDeleteWhenFull, autoPaste: only the last value changes once
    // autoPaste is switched on below.
    QCOMPARE(**info, (LUser{0.0, true, false}));

    // updated is still false from the failed attempt above, so it can be used again without a
    // reset.
    gateway.setUserInfo("autoPaste", true, [&] { updated = true; });
    QTRY_VERIFY_WITH_TIMEOUT(updated, kWait);
    fields = readDocument(doc);
    // An update changes the one field and leaves the other two as they were.
    QVERIFY2(fields ==
                 (json{{"storageUsed", 0.0}, {"autoPaste", true}, {"autoDeleteWhenFull", true}}),
             fields.dump().c_str());
    info.reset();
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    QCOMPARE(**info, (LUser{0.0, true, true}));
    QVERIFY(console.lines().isEmpty());
    QVERIFY(m_unhandled.isEmpty());
}

void TestFirebaseManager::hostileStoragePaths_data()
{
    QTest::addColumn<QString>("pasteId");
    QTest::addColumn<QString>("storagePath");
    // The local copy's name inside <documents>/Quillory/<paste id>/; empty: refused.
    QTest::addColumn<QString>("expected");

    // Only the part after the last slash becomes the file name, so "../x" gives "x" within the
    // paste's folder.
    QTest::newRow("../x") << "p1"
                          << "../x"
                          << "x";
    QTest::newRow("deep parents") << "p1"
                                  << "../../../../../tmp/evil"
                                  << "evil";
    // The last part is "..", which is not a file name, so the paste is refused and not renamed.
    QTest::newRow("a/..") << "p1"
                          << "a/.."
                          << "";
    // A backslash does not split the path; each one is replaced by an underscore, which turns the
    // whole text into one harmless name.
    QTest::newRow("a\\..\\b") << "p1"
                              << "a\\..\\b"
                              << "a_.._b";
    // CON is a reserved device name on Windows; the underscore in front makes it an ordinary file
    // name.
    QTest::newRow("CON") << "p1"
                         << "CON"
                         << "_CON";
    QTest::newRow("empty") << "p1"
                           << ""
                           << "";
    // Nothing follows the last slash, so there is no name left to use.
    QTest::newRow("a/b/") << "p1"
                          << "a/b/"
                          << "";
    // Here the storage path is fine and the id is at fault: it names the folder of the copy, and
    // ".." would lead out of Quillory.
    QTest::newRow("paste id ..") << ".."
                                 << "users/u1/pastes/x/f.txt"
                                 << "";
    QTest::newRow("paste id with a slash") << "../../x"
                                           << "users/u1/pastes/x/f.txt"
                                           << "";
}

void TestFirebaseManager::hostileStoragePaths()
{
    QFETCH(QString, pasteId);
    QFETCH(QString, storagePath);
    QFETCH(QString, expected);

    HostileCloud cloud;
    cloud.pasteId = pasteId;
    cloud.storagePath = storagePath;
    FirebaseServices::setMessenger(&cloud.messenger);
    // Declared after the cloud and so destroyed before it: the services are back on the shared
    // messenger by the time the local one goes, even if a check returns early.
    auto restore = qScopeGuard([this] { FirebaseServices::setMessenger(&m_messenger); });
    bool signedIn = false;
    // Any address and password will do here, as the cloud's own handler answers every sign-in with
    // the same user.
    FirebaseAuth::instance().signInWithEmailAndPassword("a@example.com", "x",
                                                        [&](auto) { signedIn = true; });
    QTRY_VERIFY(signedIn);

    // A folder for this row alone, so that the check at the end can list everything that was
    // written.
    QTemporaryDir documents;
    testsupport::StubHttpServer stub;
    FirebaseManagerSettings s;
    s.functionsBaseUrl = stub.base();
    s.documentsDirectory = documents.path();
    FirebaseManager gateway(s);

    auto fetched = std::make_shared<Message>();
    gateway.getNewestPaste(record(fetched));
    ConsoleCapture console;
    bool deleted = false;
    if (expected.isEmpty()) {
        QTRY_COMPARE(m_unhandled.size(), 1);
        // The message quotes whichever value was refused: the storage path in the rows with id
        // "p1", including an empty pair of quotes for the empty path, and the paste id in the
        // others.
        QVERIFY2(
            m_unhandled.first().contains(
                "\"" + (storagePath.isEmpty() || pasteId == "p1" ? storagePath : pasteId) + "\""),
            qPrintable(m_unhandled.first()));
        QTest::qWait(50);
        QCOMPARE(fetched->calls, 0);
        QVERIFY(cloud.downloads.isEmpty());

        gateway.deletePaste(pasteId, [&] { deleted = true; });
        // The deletion still finishes when the local name is refused; the refusal is only printed.
        QTRY_VERIFY(deleted);
        QVERIFY(console.has("Deleting file: " + storagePath));
        QVERIFY2(console.hasStartingWith("File deletion error: "), qPrintable(console.text()));
    } else {
        const QString inside = documents.filePath("Quillory/" + pasteId + "/" + expected);
        QTRY_COMPARE(fetched->calls, 1);
        QCOMPARE(fetched->file(), inside);
        // Exactly one download, aimed directly at the final place inside the paste's folder.
        QCOMPARE(cloud.downloads, QStringList{inside});

        gateway.deletePaste(pasteId, [&] { deleted = true; });
        QTRY_VERIFY(deleted);
        QVERIFY(!QFile::exists(inside));
        QVERIFY(!console.hasStartingWith("File deletion error"));
        QVERIFY(m_unhandled.isEmpty());
    }
    // Nothing was written anywhere but in the paste's own folder, which is gone again.
    QDir tree(documents.path());
    // A refused row leaves the folder empty. An accepted one leaves only Quillory, which stays
    // after the paste's folder is removed.
    QCOMPARE(tree.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             expected.isEmpty() ? QStringList{} : QStringList{"Quillory"});
    // Counts only for accepted rows, because with an id such as ".." the joined path names some
    // other folder.
    QVERIFY(!QFileInfo::exists(documents.filePath("Quillory/" + pasteId)) || expected.isEmpty());
}

void TestFirebaseManager::signOutFailureIsPrinted()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    // The authentication plug-in is out of reach: the sign-out cannot be done.
    engine::Messenger unreachable;
    // The gateway already exists, so this works only because the services look up the messenger at
    // the time of the call.
    FirebaseServices::setMessenger(&unreachable);
    ConsoleCapture console;
    bool done = false;
    gateway.signOut([&] { done = true; });
    // The callback runs even though the sign-out failed, so the screen can go on; the reason is
    // only printed.
    QTRY_VERIFY(done);
    FirebaseServices::setMessenger(&m_messenger);
    QVERIFY2(console.hasStartingWith("Sign out error: [channel-not-found]"),
             qPrintable(console.text()));

    // Through the plug-in it succeeds and prints nothing.
    signInNewUser();
    // Takes over the output from the capture above for the rest of the test, so the earlier error
    // line does not count here.
    ConsoleCapture quiet;
    done = false;
    gateway.signOut([&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(!gateway.isUserSignedIn());
    QVERIFY(quiet.lines().isEmpty());
}

// Runs the tests with a core application and no GUI, which still gives the event loop that timers
// and network answers need.
QTEST_GUILESS_MAIN(TestFirebaseManager)
#include "tst_firebase_manager.moc"

// The store gateway against the Firebase emulators running cloud/firebase/ (Auth, Firestore and
// the seven functions), through the real Firebase plug-ins, with only the per-service emulator
// hosts set: the way a build with those settings talks to them. Started by
// cloud/firebase/emulators.mjs, which puts the emulators' addresses in the environment.
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "quillory/engine/messenger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <iostream>
#include <sstream>

using namespace quillory;

namespace {

// The emulators' first call of each function starts a worker; this bounds a hang only.
constexpr int kWait = 120000;

// An unset variable gives an empty string, so a run without the emulator script takes the skip in
// initTestCase.
QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

} // namespace

// Walks one account through its whole life against running emulators: sign-up, mail verification,
// sign-in, a text paste written by one gateway and read by another, the plan's limits, and both
// kinds of delete. initTestCase connects the plug-ins and the Firebase app once, and the single
// long test then depends on the order of its steps, since each one uses the account or the pastes
// left by the one before. Calls answer through callbacks, and the event loop is spun until a flag
// or counter shows the answer.
class TestFirebaseManagerEmulators : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void accountToPastesAndBack();

private:
    QJsonObject httpJson(const QString &method, const QUrl &url, const QJsonObject &body = {});
    QString latestOobCode(const QString &email);
    FirebaseManagerSettings settings() const;

    // FirebaseServices is given this object's address, so it is a member and lasts as long as the
    // tests do.
    engine::Messenger m_messenger;
    QNetworkAccessManager m_network;
    QTemporaryDir m_temp;
};

// A skip or a failure here keeps the test below from running. The plug-ins are registered and the
// messenger set before initializeApp, which works through them.
void TestFirebaseManagerEmulators::initTestCase()
{
    if (env("QUILLORY_BACKEND") != "emulators")
        QSKIP("run through cloud/firebase/emulators.mjs, which starts the emulators");
    QVERIFY(m_temp.isValid());
    firebase::registerFirebasePlugins(&m_messenger);
    FirebaseServices::setMessenger(&m_messenger);

    FirebaseOptions options;
    options.apiKey = env("QUILLORY_API_KEY");
    options.appId = "1:000000000000:desktop:0000000000000000";
    options.messagingSenderId = "000000000000";
    options.projectId = env("QUILLORY_PROJECT_ID");
    options.authDomain = options.projectId + ".firebaseapp.com";
    options.storageBucket = options.projectId + ".appspot.com";
    // No service origin: every address comes from an emulator host. Storage has no emulator
    // here; its host is a closed loopback port so that nothing can leave the machine.
    options.authEmulatorHost = env("FIREBASE_AUTH_EMULATOR_HOST");
    options.firestoreEmulatorHost = env("FIRESTORE_EMULATOR_HOST");
    options.storageEmulatorHost = "127.0.0.1:9";
    bool initialised = false;
    FirebaseApp::initializeApp(options, [&](std::optional<FirebaseError> error) {
        QVERIFY2(!error, error ? error->what() : "");
        initialised = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(initialised, kWait);
    Encrypt::configure({"TestFi11A1phabet0123456789abcdef", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"});
    // An error that no callback receives fails the test that is running, instead of passing
    // unseen.
    setUnhandledErrorHandler([](const QString &error) { QFAIL(qPrintable(error)); });
}

FirebaseManagerSettings TestFirebaseManagerEmulators::settings() const
{
    FirebaseManagerSettings s;
    s.functionsBaseUrl = env("QUILLORY_FUNCTIONS_BASE");
    // Anything the gateway writes lands under the temporary directory and is removed with it.
    s.documentsDirectory = m_temp.filePath("Documents");
    return s;
}

// Sends one request and spins the event loop until it finishes, so callers can use it like a
// blocking call. A missing or non-JSON answer gives an empty object; the callers notice it by the
// absent field.
QJsonObject TestFirebaseManagerEmulators::httpJson(const QString &method, const QUrl &url,
                                                   const QJsonObject &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = method == "GET" ? m_network.get(request)
                                           : m_network.post(request, QJsonDocument(body).toJson());
    // Not QTRY_*: they return from this function without a value on failure.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, kWait))
        qWarning("no answer from %s", qPrintable(url.toString()));
    // The reply is destroyed only once control is back in the event loop, so reading it on the
    // next line is still valid.
    reply->deleteLater();
    return QJsonDocument::fromJson(reply->readAll()).object();
}

// The code of the last verification mail to `email`, from the Auth emulator's mailbox.
QString TestFirebaseManagerEmulators::latestOobCode(const QString &email)
{
    const QJsonObject codes =
        httpJson("GET", QUrl(env("QUILLORY_AUTH_ORIGIN") + "/emulator/v1/projects/" +
                             env("QUILLORY_PROJECT_ID") + "/oobCodes"));
    // The loop does not stop at a match, so with several mails to one address the last one listed
    // wins. The result stays empty when there is none.
    QString code;
    for (const auto &entry : codes["oobCodes"].toArray()) {
        const QJsonObject c = entry.toObject();
        if (c["email"].toString() == email && c["requestType"].toString() == "VERIFY_EMAIL")
            code = c["oobCode"].toString();
    }
    return code;
}

void TestFirebaseManagerEmulators::accountToPastesAndBack()
{
    auto &auth = FirebaseAuth::instance();
    // Twelve random hex digits make the address new on each run, so sign-up does not collide with
    // an account left in an emulator that is still running.
    const QString email =
        "u" + QUuid::createUuid().toString(QUuid::Id128).left(12) + "@example.com";
    // The ä takes the password beyond ASCII, both in the sign-in requests and in the keys derived
    // from it below.
    const QString password = "emulator-pässword";

    // Sign-up, then the verification mail's link opened (as the person would), then sign-in.
    bool done = false;
    auth.createUserWithEmailAndPassword(email, password, [&](Result<AuthUser, AuthError> r) {
        QVERIFY2(r.ok(), r.ok() ? "" : r.error().what());
        QVERIFY(!r.value().emailVerified);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    // The one flag serves each step in turn and must be cleared before the next call, or the next
    // wait would pass at once.
    done = false;
    auth.sendEmailVerification([&](std::optional<AuthError> error) {
        QVERIFY2(!error, error ? error->what() : "");
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    const QString code = latestOobCode(email);
    QVERIFY(!code.isEmpty());
    // Applying the code is what opening the mailed link would do; the answer itself reports
    // whether the address is now verified.
    const QJsonObject applied = httpJson(
        "POST",
        QUrl(env("QUILLORY_AUTH_ORIGIN") +
             "/identitytoolkit.googleapis.com/v1/accounts:update?key=" + env("QUILLORY_API_KEY")),
        {{"oobCode", code}});
    QVERIFY2(applied["emailVerified"].toBool(), QJsonDocument(applied).toJson().constData());
    done = false;
    // The user from sign-up was reported as unverified. Signing out and in again brings a fresh
    // one, whose emailVerified is checked below.
    auth.signOut([&](std::optional<AuthError>) { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    done = false;
    auth.signInWithEmailAndPassword(email, password, [&](Result<AuthUser, AuthError> r) {
        QVERIFY2(r.ok(), r.ok() ? "" : r.error().what());
        QVERIFY(r.value().emailVerified);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    // Both keys come from the password, and the file key also needs the user's uid, so this has to
    // follow the sign-in. It also precedes the first paste, whose text is encrypted.
    Encrypt::setKeySourceForTesting(Encrypt::makeKeySource(password));
    Encrypt::setFileKeyForTesting(contract::file_crypto::deriveFileKey(
        password, FirebaseAuth::instance().currentUser()->uid));

    // A text paste from one gateway, copied by a second one.
    const QString text = QStringLiteral("Grüße vom Emulator ✓\nzweite Zeile");
    {
        // The first gateway is destroyed at the end of this block, before the second exists, so
        // the second cannot get the text from the first one's memory.
        FirebaseManager first(settings());
        done = false;
        first.setUpNewUser([&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
        int calls = 0;
        first.submitNewPlainText(text, [&](const PasteValue &value, bool error) {
            QVERIFY2(!error, std::holds_alternative<QString>(value)
                                 ? qPrintable(std::get<QString>(value))
                                 : "");
            ++calls;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWait);
    }
    FirebaseManager second(settings());
    PasteValue copied;
    int calls = 0;
    second.getNewestPaste([&](const PasteValue &value, bool error) {
        QVERIFY(!error);
        copied = value;
        ++calls;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWait);
    QCOMPARE(std::get<QString>(copied), text);

    // Turns the callback into a return value. An empty optional means that there are no pastes,
    // which is how the checks after the deletes use it.
    auto recent = [&](int limit) {
        std::optional<QList<Paste>> pastes;
        bool answered = false;
        second.getRecentPaste(limit, [&](std::optional<QList<Paste>> p) {
            pastes = std::move(p);
            answered = true;
        });
        // On failure the QTRY macro executes a bare return, which a lambda with a return value
        // cannot contain. The inner lambda returns nothing and so can hold it.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered, kWait); }();
        return pastes;
    };
    const auto pastes = recent(5);
    QVERIFY(pastes);
    QCOMPARE(pastes->size(), 1);
    const Paste paste = pastes->first();
    QCOMPARE(paste.type, QStringLiteral("text"));
    // Storage is counted by the encrypted text, not the plain one, so the expected numbers below
    // start from the encrypted size.
    const double size = Encrypt::encrypt(text).size();

    // The plan as the functions report it (the deployment's default plan).
    QVariantMap limit, storage;
    second.pasteLimit([&](QVariantMap m) { limit = m; });
    second.storageLeft([&](QVariantMap m) { storage = m; });
    QTRY_VERIFY_WITH_TIMEOUT(!limit.isEmpty() && !storage.isEmpty(), kWait);
    // One paste has been made so far: 20 allowed less 1 leaves 19.
    QCOMPARE(limit, (QVariantMap{{"pasteLimit", 20.0}, {"pastesLeft", 19.0}}));
    QCOMPARE(storage["planStorage"].toDouble(), 100'000'000.0);
    QCOMPARE(storage["pasteLimit"].toDouble(), 20.0);
    // With an encrypted size of 100, for example, storageLeft would be 99,999,900 and precentLeft
    // 0.000001.
    QCOMPARE(storage["storageLeft"].toDouble(), 100'000'000.0 - size);
    QCOMPARE(storage["precentLeft"].toDouble(), size / 100'000'000.0);

    // deletePaste, then deleteAllPastes of two new ones.
    done = false;
    second.deletePaste(paste.id, [&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(!recent(5));
    for (const QString &t : {QStringLiteral("one"), QStringLiteral("two")}) {
        calls = 0;
        second.submitNewPlainText(t, [&](const PasteValue &, bool error) {
            QVERIFY(!error);
            ++calls;
        });
        // Waiting inside the loop finishes one paste before the next starts, so the shared counter
        // belongs to one submission at a time.
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWait);
    }
    QCOMPARE(recent(5)->size(), 2);
    std::ostringstream console;
    // The gateway's report goes to std::cout, so its buffer is swapped for a string stream and the
    // old one kept for putting back.
    auto *old = std::cout.rdbuf(console.rdbuf());
    int flags = 0;
    bool failed = true;
    second.deleteAllPastes([&](bool error) {
        failed = error;
        ++flags;
    });
    // A QTRY macro would return from the test on a timeout and leave std::cout writing to a
    // destroyed stream. qWaitFor only reports the result, so the buffer is restored first and
    // checked after.
    const bool answered = QTest::qWaitFor([&] { return flags == 1; }, kWait);
    std::cout.rdbuf(old);
    QVERIFY(answered);
    QCOMPARE(flags, 1);
    QVERIFY(!failed);
    // The count is 2 because the first paste was already deleted on its own; only "one" and "two"
    // were left.
    QVERIFY2(console.str().find("deleteAllPastes: {\"deleted\":2}") != std::string::npos,
             console.str().c_str());
    QVERIFY(!recent(5));
}

QTEST_GUILESS_MAIN(TestFirebaseManagerEmulators)
#include "tst_firebase_manager_emulators.moc"

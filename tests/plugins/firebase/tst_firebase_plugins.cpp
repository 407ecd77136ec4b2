// The four Firebase plug-ins on a standalone messenger, reached through the module's facades,
// against a real quillory-server on an ephemeral loopback port.
#include "cloud/firebase_services.h"
#include "cloud/rest_cloud_functions.h"
#include "firebase_plugins.h"
#include "local_server.h"
#include "quillory/engine/messenger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <iostream>
#include <sstream>

using namespace quillory;
using nlohmann::json;
using testsupport::LocalServer;
using testsupport::LocalServerOptions;

namespace {

// Runs one asynchronous facade call and waits for its single answer.
template <typename T, typename Start> T await(Start start)
{
    std::optional<T> result;
    int calls = 0;
    start([&](T r) {
        ++calls;
        result.emplace(std::move(r));
    });
    // qWaitFor runs the event loop, and an answer already given inside start ends the wait at
    // once. A failure is thrown because QVERIFY returns without a value, which a function
    // returning T cannot do.
    if (!QTest::qWaitFor([&] { return calls > 0; }, 20000))
        throw std::runtime_error("no answer within 20 s");
    return std::move(*result);
}

using MaybeError = std::optional<FirebaseError>;
using MaybeAuthError = std::optional<AuthError>;
using UserResult = Result<AuthUser, AuthError>;
using TokenResult = Result<QString, AuthError>;

// Key, project and bucket come from the running server, so the plug-ins and the server agree on
// them; serviceOrigin sends the requests to that server.
FirebaseOptions optionsFor(const LocalServer &server)
{
    FirebaseOptions o;
    o.apiKey = QString::fromStdString(server.apiKey());
    o.projectId = QString::fromStdString(server.projectId());
    o.storageBucket = QString::fromStdString(server.bucket());
    o.appId = "1:000000000000:desktop:0000000000000000";
    o.messagingSenderId = "000000000000";
    o.authDomain = "demo-quillory.firebaseapp.com";
    o.serviceOrigin = QString::fromStdString(server.origin());
    return o;
}

// Gives an empty string when there is no error, so it can serve as the message of a check whether
// or not that check passes.
QString describe(const MaybeError &e)
{
    return e ? QString::fromUtf8(e->what()) : QString();
}

// The tests share one server that keeps its accounts, so each address must be new. The counter
// separates two calls within the same millisecond: the addresses then differ in the -1 and -2
// before the @.
std::string uniqueEmail(const char *tag)
{
    static int n = 0;
    return std::string(tag) + "-" + std::to_string(QDateTime::currentMSecsSinceEpoch()) + "-" +
           std::to_string(++n) + "@example.com";
}

} // namespace

// The server is started once and keeps accounts and documents from test to test, while each test
// gets its own messenger and so begins with nobody signed in. Tests therefore make their own
// accounts with uniqueEmail and do not depend on each other's order.
class TestFirebasePlugins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialisation();
    void callsBeforeInitialisation();
    void accountLifecycle();
    void signInErrors_data();
    void signInErrors();
    void passwordReset();
    void tokenIsReusedThenRefreshed();
    void tokenRefreshAfterServerExpiry();
    void documentRoundTrip();
    void documentRefusals();
    void orderedLimitedQuery();
    void download();
    void failedDownloadLeavesNoFile();
    void functionsWithTheRealServer();

private:
    void start(LocalServer &server);
    AuthUser signIn(const std::string &email, const std::string &password);
    AuthUser createVerified(const std::string &email, const std::string &password);

    std::unique_ptr<LocalServer> m_server;
    std::unique_ptr<engine::Messenger> m_messenger;
    // Milliseconds added to the real time in the clock start gives to the plug-ins. Raising it
    // makes a token look old to them without waiting; the server's clock is not moved by it.
    std::atomic<std::int64_t> m_clockOffsetMs{0};
};

void TestFirebasePlugins::initTestCase()
{
    m_server = std::make_unique<LocalServer>();
}

// Runs before each test and each data row. The offset is cleared before start, so the plug-ins
// never see the shifted clock of an earlier test.
void TestFirebasePlugins::init()
{
    m_clockOffsetMs = 0;
    start(*m_server);
}

void TestFirebasePlugins::start(LocalServer &server)
{
    // A fresh messenger is a fresh process as far as the plug-ins are concerned.
    FirebaseServices::setMessenger(nullptr);
    // The assignment destroys the previous messenger, which is why the facades were detached from
    // it just before.
    m_messenger = std::make_unique<engine::Messenger>();
    // The clock reads the offset at each call, so a test can move the time after the plug-ins are
    // registered.
    firebase::registerFirebasePlugins(m_messenger.get(), [this] {
        return QDateTime::currentMSecsSinceEpoch() + m_clockOffsetMs.load();
    });
    FirebaseServices::setMessenger(m_messenger.get());
    const auto error =
        await<MaybeError>([&](auto cb) { FirebaseApp::initializeApp(optionsFor(server), cb); });
    QVERIFY2(!error, qPrintable(describe(error)));
}

// Runs after each test. The facades let go of the messenger first, so they hold no pointer to a
// destroyed one.
void TestFirebasePlugins::cleanup()
{
    FirebaseServices::setMessenger(nullptr);
    m_messenger.reset();
}

// A refused sign-in leaves through value(), which throws the AuthError, so callers use the
// returned user without checking.
AuthUser TestFirebasePlugins::signIn(const std::string &email, const std::string &password)
{
    auto r = await<UserResult>([&](auto cb) {
        FirebaseAuth::instance().signInWithEmailAndPassword(QString::fromStdString(email),
                                                            QString::fromStdString(password), cb);
    });
    return r.value();
}

// The account is made directly on the server, past the plug-ins; the sign-in then goes through
// them, so afterwards the facades have a current user and can give tokens.
AuthUser TestFirebasePlugins::createVerified(const std::string &email, const std::string &password)
{
    m_server->createVerifiedUser(email, password);
    return signIn(email, password);
}

void TestFirebasePlugins::initialisation()
{
    // Same options again: completes at once, without error.
    const auto again =
        await<MaybeError>([&](auto cb) { FirebaseApp::initializeApp(optionsFor(*m_server), cb); });
    QVERIFY(!again);

    // One differing field is enough: with projectId changed, the options no longer match those of
    // init and the call is a duplicate.
    FirebaseOptions other = optionsFor(*m_server);
    other.projectId = "another-project";
    const auto duplicate =
        await<MaybeError>([&](auto cb) { FirebaseApp::initializeApp(other, cb); });
    QVERIFY(duplicate);
    QCOMPARE(duplicate->code, std::string("duplicate-app"));

    // Also shows that the refused second initialisation left the first in force; without an app
    // this call gives no-app.
    const auto cleared =
        await<MaybeError>([](auto cb) { FirebaseFirestore::instance().clearPersistence(cb); });
    QVERIFY(!cleared);

    // Tokens must not travel in the clear beyond this machine.
    engine::Messenger fresh;
    // A second messenger is needed because the app on m_messenger is already initialised: other
    // options would be refused there as a duplicate, before showing anything about the origin.
    firebase::registerFirebasePlugins(&fresh);
    FirebaseServices::setMessenger(&fresh);
    FirebaseOptions open = optionsFor(*m_server);
    open.serviceOrigin = "http://cloud.example.com:8484";
    const auto refused = await<MaybeError>([&](auto cb) { FirebaseApp::initializeApp(open, cb); });
    QVERIFY(refused);
    QCOMPARE(refused->code, std::string("invalid-argument"));
    // fresh is a local object, so the facades must be detached before it is destroyed on return.
    FirebaseServices::setMessenger(nullptr);
}

// init has already initialised the app on m_messenger, so the state before initialisation needs a
// messenger of its own, with the plug-ins registered and no initializeApp call.
void TestFirebasePlugins::callsBeforeInitialisation()
{
    engine::Messenger fresh;
    firebase::registerFirebasePlugins(&fresh);
    FirebaseServices::setMessenger(&fresh);
    const auto cleared =
        await<MaybeError>([](auto cb) { FirebaseFirestore::instance().clearPersistence(cb); });
    QVERIFY(cleared);
    QCOMPARE(cleared->code, std::string("no-app"));
    // Sign-in reports the same code as the call above, but inside a Result, as it would otherwise
    // give a user.
    const auto signIn = await<UserResult>([](auto cb) {
        FirebaseAuth::instance().signInWithEmailAndPassword("a@example.com", "secret1", cb);
    });
    QVERIFY(!signIn.ok());
    QCOMPARE(signIn.error().code, std::string("no-app"));

    // Without plug-ins the channel's own error passes through.
    FirebaseServices::setMessenger(nullptr);
    const auto none =
        await<MaybeError>([](auto cb) { FirebaseFirestore::instance().clearPersistence(cb); });
    QVERIFY(none);
    QCOMPARE(none->code, std::string("channel-not-found"));
}

// Takes one address through its whole life: created, refused a second time, verified, reloaded,
// signed out and signed in again. Each step builds on the session the previous one left.
void TestFirebasePlugins::accountLifecycle()
{
    const std::string email = uniqueEmail("life");
    auto &auth = FirebaseAuth::instance();
    QVERIFY(!auth.currentUser());

    const auto created = await<UserResult>([&](auto cb) {
        auth.createUserWithEmailAndPassword(QString::fromStdString(email), "secret1", cb);
    });
    QVERIFY2(created.ok(), created.ok() ? "" : created.error().what());
    QVERIFY(!created.value().uid.isEmpty());
    QCOMPARE(created.value().email, std::optional<QString>(QString::fromStdString(email)));
    QVERIFY(!created.value().emailVerified);
    // Creating an account also signs it in, so no separate sign-in is needed before the
    // verification mail is asked for.
    QCOMPARE(auth.currentUser(), std::optional<AuthUser>(created.value()));

    // Creating it again is refused with the SDKs' code.
    const auto again = await<UserResult>([&](auto cb) {
        auth.createUserWithEmailAndPassword(QString::fromStdString(email), "secret1", cb);
    });
    QVERIFY(!again.ok());
    QCOMPARE(again.error().code, std::string("email-already-in-use"));
    QVERIFY(!again.error().message.empty());

    // Verification through the out-of-band code the server mailed.
    const auto sent = await<MaybeAuthError>([&](auto cb) { auth.sendEmailVerification(cb); });
    QVERIFY2(!sent, sent ? sent->what() : "");
    bool mailed = false;
    // The list belongs to the shared server and may hold codes of other tests, so both the address
    // and the kind must match.
    for (const auto &code : m_server->oobCodes())
        mailed |= code.email == email && code.requestType == "VERIFY_EMAIL";
    QVERIFY(mailed);
    m_server->verifyEmail(email);

    // The running session learns of it on reload; a new sign-in sees it at once.
    const auto reloaded = await<UserResult>([&](auto cb) { auth.reload(cb); });
    QVERIFY(reloaded.ok());
    QVERIFY(reloaded.value().emailVerified);
    // reload updates the stored user too, not just the one in its answer.
    QVERIFY(auth.currentUser()->emailVerified);

    const auto signedOut = await<MaybeAuthError>([&](auto cb) { auth.signOut(cb); });
    QVERIFY(!signedOut);
    QVERIFY(!auth.currentUser());
    const auto noToken = await<TokenResult>([&](auto cb) { auth.getIdToken(cb); });
    // With nobody signed in, asking for a token is an error and not an empty token.
    QVERIFY(!noToken.ok());

    const AuthUser user = signIn(email, "secret1");
    // The same uid shows that this is the account made above, and not a new one for the same
    // address.
    QCOMPARE(user.uid, created.value().uid);
    QVERIFY(user.emailVerified);
    QCOMPARE(auth.currentUser(), std::optional<AuthUser>(user));
}

// The address "known" is a mark that signInErrors replaces by a new verified account; the rows are
// built before init runs for them, so no account is made here.
void TestFirebasePlugins::signInErrors_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("codes"); // either, as the service may hide which one

    QTest::newRow("wrong password")
        << "known"
        << "wrong-pw" << QStringList{"wrong-password", "invalid-credential"};
    QTest::newRow("unknown address")
        << "nobody-here@example.com"
        << "secret1" << QStringList{"user-not-found", "invalid-credential"};
    QTest::newRow("malformed address") << "not-an-address"
                                       << "secret1" << QStringList{"invalid-email"};
    // An empty password may be refused before it is compared or treated as a wrong one, so three
    // codes are accepted.
    QTest::newRow("empty password")
        << "known"
        << "" << QStringList{"missing-password", "wrong-password", "invalid-credential"};
}

void TestFirebasePlugins::signInErrors()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QStringList, codes);
    // QFETCH made a local copy, so the mark can be overwritten with the real address. The
    // account's password is secret1, which neither row marked "known" uses.
    if (email == "known") {
        const std::string address = uniqueEmail("known");
        m_server->createVerifiedUser(address, "secret1");
        email = QString::fromStdString(address);
    }
    const auto r = await<UserResult>(
        [&](auto cb) { FirebaseAuth::instance().signInWithEmailAndPassword(email, password, cb); });
    QVERIFY(!r.ok());
    // Passes if the code is one of those the row allows.
    QVERIFY2(codes.contains(QString::fromStdString(r.error().code)), r.error().what());
    QVERIFY(!r.error().message.empty());
    // A refused sign-in must leave no session behind.
    QVERIFY(!FirebaseAuth::instance().currentUser());
    // Thrown as is by a step that does not guard itself.
    QVERIFY_THROWS_EXCEPTION(AuthError, r.value());
}

void TestFirebasePlugins::passwordReset()
{
    const std::string email = uniqueEmail("reset");
    m_server->createVerifiedUser(email, "old-secret");
    const auto sent = await<MaybeAuthError>([&](auto cb) {
        FirebaseAuth::instance().sendPasswordResetEmail(QString::fromStdString(email), cb);
    });
    QVERIFY2(!sent, sent ? sent->what() : "");
    // Stays empty if no reset mail for this address is found, which the check after the loop
    // catches.
    std::string oobCode;
    for (const auto &code : m_server->oobCodes())
        if (code.email == email && code.requestType == "PASSWORD_RESET")
            oobCode = code.oobCode;
    QVERIFY(!oobCode.empty());

    // The code is redeemed straight at the server, without the plug-ins, which only ask for the
    // mail.
    const auto applied = m_server->authCall(
        "accounts:resetPassword", json{{"oobCode", oobCode}, {"newPassword", "new-secret"}}.dump());
    QCOMPARE(applied.status, 200);

    const auto old = await<UserResult>([&](auto cb) {
        FirebaseAuth::instance().signInWithEmailAndPassword(QString::fromStdString(email),
                                                            "old-secret", cb);
    });
    QVERIFY(!old.ok());
    // Signing in throws if the new password is refused, so this checks both that it works and that
    // the reset kept the address verified.
    QVERIFY(signIn(email, "new-secret").emailVerified);
}

void TestFirebasePlugins::tokenIsReusedThenRefreshed()
{
    createVerified(uniqueEmail("token"), "secret1");
    auto &auth = FirebaseAuth::instance();
    const QString first = await<TokenResult>([&](auto cb) { auth.getIdToken(cb); }).value();
    // A token that still has enough time left is given again, without a new one being issued.
    QCOMPARE(await<TokenResult>([&](auto cb) { auth.getIdToken(cb); }).value(), first);

    // A new token is issued with a later "iat" only once a second has passed.
    QTest::qWait(1100);
    // 56 minutes on: less than five minutes are left, so the token is refreshed first; two
    // callers at that moment share one refresh.
    m_clockOffsetMs = 56 * 60 * 1000;
    std::optional<TokenResult> a, b;
    // Both calls are made before the event loop runs again, so the second meets the refresh the
    // first has started. await would not do here: it would finish the first call before making the
    // second.
    auth.getIdToken([&](TokenResult r) { a.emplace(std::move(r)); });
    auth.getIdToken([&](TokenResult r) { b.emplace(std::move(r)); });
    QTRY_VERIFY(a && b);
    QVERIFY2(a->ok(), a->ok() ? "" : a->error().what());
    QVERIFY(a->value() != first);
    // Equal tokens show the shared refresh, and the check above shows that it was not simply the
    // old token given twice.
    QCOMPARE(b->value(), a->value());

    // The refreshed token is good with the server.
    const auto answer = m_server->callFunction("pasteLimit", a->value().toStdString());
    QCOMPARE(answer.status, 200);
}

// Here the time really passes, unlike in the test before: the tokens are short-lived on the server
// too, so the clock offset stays at zero.
void TestFirebasePlugins::tokenRefreshAfterServerExpiry()
{
    LocalServerOptions options;
    // Two seconds is far below the margin at which the client refreshes, so a token counts as due
    // from the moment it is issued.
    options.tokenLifetimeSeconds = 2;
    LocalServer shortLived(options);
    // Replaces the messenger init has connected to m_server, so the facades now talk to the server
    // with the short lifetime.
    start(shortLived);

    const std::string email = uniqueEmail("expiry");
    shortLived.createVerifiedUser(email, "secret1");
    const AuthUser user = signIn(email, "secret1");
    auto &auth = FirebaseAuth::instance();
    const QString first = await<TokenResult>([&](auto cb) { auth.getIdToken(cb); }).value();

    // One second longer than the lifetime, so the first token has surely run out.
    QTest::qWait(3000);
    // The server no longer takes the old token...
    QVERIFY(shortLived.callFunction("pasteLimit", first.toStdString()).status != 200);
    // ...but the client refreshes before using it.
    const auto doc = await<Result<DocumentSnapshot>>(
        [&](auto cb) { FirebaseFirestore::instance().getDocument("users/" + user.uid, cb); });
    QVERIFY2(doc.ok(), doc.ok() ? "" : doc.error().what());
    // The document read has just needed a valid token; the one given now must differ from the
    // first and be accepted by the server.
    const QString second = await<TokenResult>([&](auto cb) { auth.getIdToken(cb); }).value();
    QVERIFY(second != first);
    QCOMPARE(shortLived.callFunction("pasteLimit", second.toStdString()).status, 200);
    // Called by hand because shortLived is destroyed on return, and the plug-ins must be gone
    // before their server. Qt Test calls it again afterwards, when it finds nothing left to
    // release.
    cleanup();
}

void TestFirebasePlugins::documentRoundTrip()
{
    const AuthUser user = createVerified(uniqueEmail("docs"), "secret1");
    auto &db = FirebaseFirestore::instance();
    const QString path = "users/" + user.uid;

    const auto missing =
        await<Result<DocumentSnapshot>>([&](auto cb) { db.getDocument(path, cb); });
    QVERIFY2(missing.ok(), missing.ok() ? "" : missing.error().what());
    // A document that does not exist is an answer and not an error: exists is false, the id is
    // taken from the path and the fields are an empty object, not null.
    QVERIFY(!missing.value().exists);
    QCOMPARE(missing.value().id, user.uid);
    QVERIFY(missing.value().fields == json::object());

    // What a new account writes: storageUsed is a double 0.0 and must come back as one.
    const json fields = {{"storageUsed", 0.0}, {"autoPaste", false}, {"autoDeleteWhenFull", true}};
    const auto written = await<MaybeError>([&](auto cb) { db.setDocument(path, fields, cb); });
    QVERIFY2(!written, qPrintable(describe(written)));

    auto read = await<Result<DocumentSnapshot>>([&](auto cb) { db.getDocument(path, cb); });
    QVERIFY(read.ok() && read.value().exists);
    QCOMPARE(read.value().id, user.uid);
    // The texts are compared because the json type treats 0 and 0.0 as equal; in the dump a double
    // that came back as an integer reads 0 instead of 0.0.
    QCOMPARE(read.value().fields.dump(), fields.dump());
    QVERIFY(read.value().fields.at("storageUsed").is_number_float());

    const auto updated =
        await<MaybeError>([&](auto cb) { db.updateField(path, "autoPaste", true, cb); });
    QVERIFY2(!updated, qPrintable(describe(updated)));
    read = await<Result<DocumentSnapshot>>([&](auto cb) { db.getDocument(path, cb); });
    // Built from the first fields, so the comparison also shows that updating one field left the
    // others alone.
    json expected = fields;
    expected["autoPaste"] = true;
    QCOMPARE(read.value().fields.dump(), expected.dump());

    // Writing whole replaces every field.
    const json replaced = {{"autoPaste", false}, {"storageUsed", 0.0}};
    // autoDeleteWhenFull is left out here, so a write that merged instead of replacing would still
    // show it in the next read.
    QVERIFY(!await<MaybeError>([&](auto cb) { db.setDocument(path, replaced, cb); }));
    read = await<Result<DocumentSnapshot>>([&](auto cb) { db.getDocument(path, cb); });
    QCOMPARE(read.value().fields.dump(), replaced.dump());
}

void TestFirebasePlugins::documentRefusals()
{
    const AuthUser user = createVerified(uniqueEmail("refuse"), "secret1");
    auto &db = FirebaseFirestore::instance();

    // An update needs an existing document.
    const auto update = await<MaybeError>(
        [&](auto cb) { db.updateField("users/" + user.uid, "autoPaste", true, cb); });
    // createVerified makes an account but no users document, so there is nothing to update.
    QVERIFY(update);
    QCOMPARE(update->code, std::string("not-found"));

    // Another user's document is not readable.
    const auto other = m_server->createVerifiedUser(uniqueEmail("other"), "secret1");
    const auto read = await<Result<DocumentSnapshot>>(
        [&](auto cb) { db.getDocument("users/" + QString::fromStdString(other.localId), cb); });
    QVERIFY(!read.ok());
    // Firestore's code for a refusal; storage reports the same kind of refusal as unauthorized, so
    // the two must not be mixed up.
    QCOMPARE(read.error().code, std::string("permission-denied"));
    QVERIFY_THROWS_EXCEPTION(FirebaseError, read.value());
}

void TestFirebasePlugins::orderedLimitedQuery()
{
    const std::string email = uniqueEmail("query");
    const AuthUser user = createVerified(email, "secret1");
    const QString token =
        await<TokenResult>([](auto cb) { FirebaseAuth::instance().getIdToken(cb); }).value();
    auto &db = FirebaseFirestore::instance();
    const QString pastes = "users/" + user.uid + "/pastes";

    // Nothing has been written under this path yet; that gives an empty list and no error.
    const auto none = await<Result<std::vector<DocumentSnapshot>>>(
        [&](auto cb) { db.queryOrderedLimited(pastes, "postDate", true, 5, cb); });
    QVERIFY2(none.ok(), none.ok() ? "" : none.error().what());
    QVERIFY(none.value().empty());

    // Base64 as the encrypted texts are: "first", "second", "third".
    for (const char *text : {"Zmlyc3Q=", "c2Vjb25k", "dGhpcmQ="}) {
        // The pastes are written by the server's function with the user's own token, so the query
        // reads what the server stores and not what the plug-in wrote.
        const auto r = m_server->callFunction(
            "pasteText", token.toStdString(),
            json{{"textContent", text}, {"expireDate", 1700000086400.0}}.dump());
        QCOMPARE(r.status, 200);
        QTest::qWait(5); // distinct post dates
    }

    // The true asks for descending order. With a limit of 2, the three pastes come back as third
    // and second, and the first is cut off.
    const auto two = await<Result<std::vector<DocumentSnapshot>>>(
        [&](auto cb) { db.queryOrderedLimited(pastes, "postDate", true, 2, cb); });
    QVERIFY(two.ok());
    QCOMPARE(two.value().size(), std::size_t(2));
    QCOMPARE(two.value()[0].fields.at("textContent").get<std::string>(), std::string("dGhpcmQ="));
    QCOMPARE(two.value()[1].fields.at("textContent").get<std::string>(), std::string("c2Vjb25k"));
    QVERIFY(two.value()[0].exists && !two.value()[0].id.isEmpty());
    // The server's numbers come back with their kinds.
    QVERIFY(two.value()[0].fields.at("postDate").is_number());
    // The whole number must keep its .0, which shows that a double sent as such is not turned into
    // an integer on the way.
    QCOMPARE(two.value()[0].fields.at("expireDate").dump(), std::string("1700000086400.0"));

    // One paste document read on its own.
    const auto one = await<Result<DocumentSnapshot>>(
        [&](auto cb) { db.getDocument(pastes + "/" + two.value()[1].id, cb); });
    QVERIFY(one.ok() && one.value().exists);
    // A single read and a query must translate the same stored document into the same fields.
    QCOMPARE(one.value().fields.dump(), two.value()[1].fields.dump());

    const auto all = await<Result<std::vector<DocumentSnapshot>>>(
        [&](auto cb) { db.queryOrderedLimited(pastes, "postDate", false, 5, cb); });
    // The limit of 5 is an upper bound: three pastes give three, now oldest first because of the
    // false.
    QCOMPARE(all.value().size(), std::size_t(3));
    QCOMPARE(all.value()[0].fields.at("textContent").get<std::string>(), std::string("Zmlyc3Q="));
}

namespace {
// Uploads a file paste through the server's function and gives its storage path, which follows
// the layout users/<uid>/pastes/<pasteId>/<fileName>.
QString uploadFile(LocalServer &server, const std::string &token, const QString &uid,
                   const QByteArray &content, const char *name)
{
    const auto r = server.callFunction("pasteFile", token,
                                       json{{"fileName", name},
                                            {"contentType", "application/octet-stream"},
                                            {"fileBase64", content.toBase64().toStdString()},
                                            {"expireDate", 1700000086400.0}}
                                           .dump());
    // Thrown rather than checked with QVERIFY, as the function returns a value; the server's
    // status and body become the message.
    if (r.status != 200)
        throw std::runtime_error("pasteFile: " + std::to_string(r.status) + " " + r.body);
    const std::string pasteId = json::parse(r.body).at("pasteId").get<std::string>();
    // The name goes into the path as it is, without escaping, so encoding it for a request is left
    // to the storage plug-in.
    return "users/" + uid + "/pastes/" + QString::fromStdString(pasteId) + "/" +
           QString::fromUtf8(name);
}

// Hidden files are listed too, so a partial file left behind under a dotted name would not go
// unnoticed.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}
} // namespace

void TestFirebasePlugins::download()
{
    const AuthUser user = createVerified(uniqueEmail("download"), "secret1");
    const QString token =
        await<TokenResult>([](auto cb) { FirebaseAuth::instance().getIdToken(cb); }).value();
    // The values repeat after 251 bytes, a prime, and so never in step with blocks of a power of
    // two: a block lost, doubled or out of place shows. For example, i = 35 gives 245 and i = 36
    // gives 252 % 251 = 1.
    QByteArray content(300 * 1024, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 % 251);
    // The space and the plus sign are easily confused when a path is put into a URL, so a wrong
    // encoding would miss the object.
    const QString objectPath =
        uploadFile(*m_server, token.toStdString(), user.uid, content, "a b+c.bin");
    QVERIFY(objectPath.endsWith("/a b+c.bin"));

    QTemporaryDir home;
    const QString documents = home.filePath("Documents");
    QVERIFY(QDir().mkpath(documents));
    const QString target = documents + "/a b+c.bin";
    const auto error = await<MaybeError>(
        [&](auto cb) { FirebaseStorage::instance().downloadToFile(objectPath, target, cb); });
    QVERIFY2(!error, qPrintable(describe(error)));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    // Only the finished file may be there, with nothing left over from the transfer.
    QCOMPARE(entries(documents), QStringList{"a b+c.bin"});

    // An existing file is replaced.
    file.close();
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Different from the real content, so a download that left the old file in place would fail
    // the comparison below.
    file.write("stale");
    file.close();
    QVERIFY(!await<MaybeError>(
        [&](auto cb) { FirebaseStorage::instance().downloadToFile(objectPath, target, cb); }));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

// Goes through three failures, an object that is missing, one that belongs to someone else and a
// server that cannot be reached, and looks at the directory after each.
void TestFirebasePlugins::failedDownloadLeavesNoFile()
{
    const AuthUser user = createVerified(uniqueEmail("nofile"), "secret1");
    QTemporaryDir home;
    const QString documents = home.path();

    const auto missing = await<MaybeError>([&](auto cb) {
        FirebaseStorage::instance().downloadToFile("users/" + user.uid + "/pastes/none/gone.txt",
                                                   documents + "/gone.txt", cb);
    });
    QVERIFY(missing);
    QCOMPARE(missing->code, std::string("object-not-found"));
    QVERIFY(entries(documents).isEmpty());

    // A file already under the target name stays as it was.
    QFile keep(documents + "/keep.txt");
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    keep.close();
    const auto other = m_server->createVerifiedUser(uniqueEmail("owner"), "secret1");
    // Uploaded with the owner's token; the plug-ins stay signed in as the first user, who then
    // asks for an object that does exist but is not theirs.
    const QString othersObject = uploadFile(
        *m_server, other.idToken, QString::fromStdString(other.localId), "theirs", "keep.txt");
    const auto refused = await<MaybeError>([&](auto cb) {
        FirebaseStorage::instance().downloadToFile(othersObject, documents + "/keep.txt", cb);
    });
    QVERIFY(refused);
    QCOMPARE(refused->code, std::string("unauthorized"));
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("mine"));
    QCOMPARE(entries(documents), QStringList{"keep.txt"});

    // Nothing listens here any more: a transfer failure, and still no file.
    quint16 port = 0;
    {
        QTcpServer closed;
        // Port 0 lets the system choose a free port. The socket closes at the end of this block,
        // so the number is known while nobody answers on it.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    engine::Messenger fresh;
    firebase::registerFirebasePlugins(&fresh);
    FirebaseServices::setMessenger(&fresh);
    FirebaseOptions unreachable = optionsFor(*m_server);
    unreachable.serviceOrigin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    // Initialising succeeds although the server is unreachable, so the failure appears only with
    // the download.
    QVERIFY(!await<MaybeError>([&](auto cb) { FirebaseApp::initializeApp(unreachable, cb); }));
    const auto cut = await<MaybeError>([&](auto cb) {
        FirebaseStorage::instance().downloadToFile("a/b.txt", documents + "/b.txt", cb);
    });
    QVERIFY(cut);
    // keep.txt is still the only entry: the broken transfer has left neither b.txt nor a partial
    // file.
    QCOMPARE(entries(documents), QStringList{"keep.txt"});
    FirebaseServices::setMessenger(nullptr);
}

void TestFirebasePlugins::functionsWithTheRealServer()
{
    const QString base = QString::fromStdString(m_server->functionsBase());

    // Nobody signed in: absent, nothing sent.
    auto r = await<RestCloudFunctions::FunctionResult>(
        [&](auto cb) { RestCloudFunctions(base).callFunction("pasteLimit", json::object(), cb); });
    // The call counts as successful but holds no value, which callers must tell apart from a
    // failure before they look inside.
    QVERIFY(r.ok() && !r.value().has_value());

    // An unverified user may read quotas but not write: the refusal is a failure.
    const std::string email = uniqueEmail("fn");
    // Creating the account signs it in with an unverified address; value() throws if that fails,
    // so the calls below do have a user.
    await<UserResult>([&](auto cb) {
        FirebaseAuth::instance().createUserWithEmailAndPassword(QString::fromStdString(email),
                                                                "secret1", cb);
    }).value();
    // The RestCloudFunctions object is a temporary that is gone before await begins to wait, so a
    // running call must not depend on it.
    r = await<RestCloudFunctions::FunctionResult>(
        [&](auto cb) { RestCloudFunctions(base).callFunction("pasteLimit", json::object(), cb); });
    QVERIFY2(r.ok(), r.ok() ? "" : r.error().what());
    QVERIFY(r.value()->at("pasteLimit").is_number());

    std::ostringstream console;
    // A failed call writes a line to std::cout, which is caught here by exchanging the stream's
    // buffer.
    std::streambuf *old = std::cout.rdbuf(console.rdbuf());
    r = await<RestCloudFunctions::FunctionResult>([&](auto cb) {
        RestCloudFunctions(base).callFunction(
            "pasteText",
            nlohmann::ordered_json{{"textContent", "eA=="}, {"expireDate", 1700000086400.0}}, cb);
    });
    // Put back before the checks: a failing check returns at once, and std::cout would be left
    // with the buffer of a destroyed stream.
    std::cout.rdbuf(old);
    QVERIFY(!r.ok());
    QCOMPARE(r.error().status, 403);
    QCOMPARE(r.error().code, std::string("permission-denied"));
    // rfind with position 0 looks only at the start, so the output must begin with "Error: 403 -
    // "; what follows is left open.
    QVERIFY2(console.str().rfind("Error: " + std::to_string(r.error().status) + " - ", 0) == 0,
             console.str().c_str());
    QVERIFY(!r.error().message.empty());
}

// No GUI application is created, but there is an event loop, which await needs for its answers.
QTEST_GUILESS_MAIN(TestFirebasePlugins)
#include "tst_firebase_plugins.moc"

// The REST client's pure parts: which addresses it will use, how it builds them, and how the
// services' error answers become the SDKs' codes.
#include "rest/auth_client.h"
#include "rest/firebase_app.h"
#include "rest/firestore_client.h"
#include "rest/storage_client.h"

#include <QTest>

using namespace quillory::firebase;

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot named without that suffix, which then runs once per row. Both names must change
// together, or QFETCH finds no data. addresses() and storageErrors() have no table and run once.
class TestFirebaseRest : public QObject
{
    Q_OBJECT

private slots:
    void addressRules_data();
    void addressRules();
    void originValidation_data();
    void originValidation();
    void addresses();
    void emulatorHostValidation_data();
    void emulatorHostValidation();
    void authErrors_data();
    void authErrors();
    void firestoreErrors_data();
    void firestoreErrors();
    void storageErrors();
    void fieldPaths_data();
    void fieldPaths();
};

namespace {
// The key holds a slash and a plus so that the address tests can see it encoded, as key%2F%2B1. An
// empty origin selects Google's hosts, and the emulator hosts keep their defaults until a test
// sets them.
AppOptions options(const QString &origin)
{
    AppOptions o;
    o.apiKey = "key/+1";
    o.projectId = "demo-quillory";
    o.storageBucket = "demo-quillory.appspot.com";
    o.serviceOrigin = origin;
    return o;
}

// Builds a reply by hand, so the error mapping can be tested without a network. The tables use
// status 0 for a request that got no reply.
HttpAnswer answer(int status, const QByteArray &body)
{
    HttpAnswer a;
    a.status = status;
    a.body = body;
    return a;
}
} // namespace

void TestFirebaseRest::addressRules_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("https anywhere") << "https://firestore.googleapis.com/v1/x" << true;
    QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8484/v1/x" << true;
    QTest::newRow("http to 127.8.9.10") << "http://127.8.9.10/x" << true;
    QTest::newRow("http to localhost") << "http://localhost:9099/x" << true;
    QTest::newRow("http to ::1") << "http://[::1]:8080/x" << true;
    QTest::newRow("http to a name") << "http://example.com/x" << false;
    QTest::newRow("http to a LAN address") << "http://192.168.1.5:8484/x" << false;
    // This is a DNS name that may resolve to any machine. A check for the prefix "127." would
    // wrongly let it through.
    QTest::newRow("http to a name that starts like loopback")
        << "http://127.0.0.1.example.com/x" << false;
    QTest::newRow("http to 0.0.0.0") << "http://0.0.0.0:8484/x" << false;
    // The host is loopback here, so the scheme alone causes the refusal.
    QTest::newRow("ftp") << "ftp://127.0.0.1/x" << false;
    // The scheme is acceptable, but the third slash starts the path and leaves the host empty.
    QTest::newRow("no host") << "https:///x" << false;
}

void TestFirebaseRest::addressRules()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(isAllowedAddress(QUrl(url)), allowed);
}

void TestFirebaseRest::originValidation_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("valid");
    QTest::newRow("Google's hosts") << "" << true;
    QTest::newRow("local server") << "http://127.0.0.1:8484" << true;
    QTest::newRow("trailing slash is dropped") << "http://127.0.0.1:8484/" << true;
    QTest::newRow("HTTPS server") << "https://cloud.example.com" << true;
    QTest::newRow("plain HTTP elsewhere") << "http://cloud.example.com" << false;
    // HTTPS would be accepted for this host; the path alone makes the origin invalid.
    QTest::newRow("origin with a path") << "https://cloud.example.com/api" << false;
}

void TestFirebaseRest::originValidation()
{
    QFETCH(QString, origin);
    QFETCH(bool, valid);
    // validate() returns an empty string when the options are usable and a reason otherwise, so
    // empty() means valid.
    QCOMPARE(Endpoints(options(origin)).validate().empty(), valid);
    // On the rows with a valid origin, the cleared key is the only thing left to refuse, so this
    // shows that the key is required with Google's hosts and with a custom origin alike.
    AppOptions noKey = options(origin);
    noKey.apiKey.clear();
    QVERIFY(!Endpoints(noKey).validate().empty());
}

// Addresses are compared in fully encoded form, because QUrl's default text form shows some
// escapes decoded, such as %20 as a space, and would hide encoding mistakes.
void TestFirebaseRest::addresses()
{
    const Endpoints google(options(""));
    QCOMPARE(google.identityToolkit("signUp").toString(QUrl::FullyEncoded),
             QString("https://identitytoolkit.googleapis.com/v1/accounts:signUp?key=key%2F%2B1"));
    QCOMPARE(google.secureToken().toString(QUrl::FullyEncoded),
             QString("https://securetoken.googleapis.com/v1/token?key=key%2F%2B1"));
    // Slashes in a document path separate segments and stay as they are, while characters inside a
    // segment are escaped. A raw ? or # would start the query or the fragment and cut the path
    // short.
    QCOMPARE(google.firestoreDocument("users/u 1/pastes/p?#").toString(QUrl::FullyEncoded),
             QString("https://firestore.googleapis.com/v1/projects/demo-quillory/databases/"
                     "(default)/documents/users/u%201/pastes/p%3F%23"));
    // An object name is a single path segment, so its slashes become %2F, unlike those of a
    // document path. The plus becomes %2B and the space %20.
    QCOMPARE(google.storageMedia("users/u1/pastes/p1/a b+c.pdf").toString(QUrl::FullyEncoded),
             QString("https://firebasestorage.googleapis.com/v0/b/demo-quillory.appspot.com/o/"
                     "users%2Fu1%2Fpastes%2Fp1%2Fa%20b%2Bc.pdf?alt=media"));

    // With one origin for all services, the two sign-in services keep their Google host name as
    // the first path segment, while Firestore and storage paths follow the origin directly. The
    // trailing slash given here must not produce a double slash.
    const Endpoints local(options("http://127.0.0.1:8484/"));
    QCOMPARE(local.identityToolkit("lookup").toString(QUrl::FullyEncoded),
             QString("http://127.0.0.1:8484/identitytoolkit.googleapis.com/v1/accounts:lookup"
                     "?key=key%2F%2B1"));
    QCOMPARE(local.secureToken().toString(QUrl::FullyEncoded),
             QString("http://127.0.0.1:8484/securetoken.googleapis.com/v1/token?key=key%2F%2B1"));
    // The slash at the end of the path is dropped before the suffix is added: "users/u1/" with
    // ":runQuery" ends in users/u1:runQuery.
    QCOMPARE(local.firestoreDocument("users/u1/", ":runQuery").toString(QUrl::FullyEncoded),
             QString("http://127.0.0.1:8484/v1/projects/demo-quillory/databases/(default)/"
                     "documents/users/u1:runQuery"));
    // An empty path means the database root, so the suffix follows "documents" with no slash
    // between them.
    QCOMPARE(local.firestoreDocument("", ":runQuery").toString(QUrl::FullyEncoded),
             QString("http://127.0.0.1:8484/v1/projects/demo-quillory/databases/(default)/"
                     "documents:runQuery"));
    QCOMPARE(local.storageMedia("a/b").toString(QUrl::FullyEncoded),
             QString("http://127.0.0.1:8484/v0/b/demo-quillory.appspot.com/o/a%2Fb?alt=media"));
    // The resource name has neither host nor API version, and loses the slashes at both ends of
    // the path.
    QCOMPARE(local.firestoreName("/users/u1/"),
             QString("projects/demo-quillory/databases/(default)/documents/users/u1"));

    // Each emulator host takes its service away from the origin (or Google's host), alone.
    for (const QString &origin : {QString(), QString("http://127.0.0.1:8484")}) {
        AppOptions o = options(origin);
        o.authEmulatorHost = "127.0.0.1:9099";
        o.firestoreEmulatorHost = "localhost:8080";
        const Endpoints emulators(o);
        // The one auth emulator host serves both sign-in calls, this one and secureToken(), and
        // keeps the service's host name in the path as a shared origin does.
        QCOMPARE(emulators.identityToolkit("signUp").toString(QUrl::FullyEncoded),
                 QString("http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signUp"
                         "?key=key%2F%2B1"));
        QCOMPARE(
            emulators.secureToken().toString(QUrl::FullyEncoded),
            QString("http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=key%2F%2B1"));
        QCOMPARE(emulators.firestoreDocument("users/u1").toString(QUrl::FullyEncoded),
                 QString("http://localhost:8080/v1/projects/demo-quillory/databases/(default)/"
                         "documents/users/u1"));
        // No storage emulator is set yet, so storage still goes to the origin, or to Google's host
        // when the origin is empty.
        QCOMPARE(emulators.storageMedia("a").toString(QUrl::FullyEncoded),
                 (origin.isEmpty() ? QString("https://firebasestorage.googleapis.com") : origin) +
                     "/v0/b/demo-quillory.appspot.com/o/a?alt=media");
        // Set only after the fallback check above, and used through a new Endpoints built from the
        // changed options. The brackets keep the colons of the IPv6 address apart from the port.
        o.storageEmulatorHost = "[::1]:9199";
        QCOMPARE(Endpoints(o).storageMedia("a").toString(QUrl::FullyEncoded),
                 QString("http://[::1]:9199/v0/b/demo-quillory.appspot.com/o/a?alt=media"));
    }
}

// An emulator host is written as host:port with no scheme, unlike the service origin. The port is
// required, and the host must be loopback.
void TestFirebaseRest::emulatorHostValidation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    QTest::newRow("loopback with a port") << "127.0.0.1:9099" << true;
    QTest::newRow("localhost") << "localhost:8080" << true;
    QTest::newRow("IPv6 loopback") << "[::1]:9199" << true;
    QTest::newRow("no port") << "127.0.0.1" << false;
    QTest::newRow("another machine") << "192.168.1.5:9099" << false;
    QTest::newRow("a scheme") << "http://127.0.0.1:9099" << false;
    QTest::newRow("a path") << "127.0.0.1:9099/x" << false;
}

void TestFirebaseRest::emulatorHostValidation()
{
    QFETCH(QString, host);
    QFETCH(bool, valid);
    // Each pass sets one of the three fields through a member pointer and leaves the others at
    // their defaults, so the result depends on that field alone.
    for (QString AppOptions::*field :
         {&AppOptions::authEmulatorHost, &AppOptions::firestoreEmulatorHost,
          &AppOptions::storageEmulatorHost}) {
        AppOptions o = options("");
        o.*field = host;
        const QString why = QString::fromStdString(Endpoints(o).validate());
        QCOMPARE(why.isEmpty(), valid);
        // A refusal must quote the offending host, so that the user can tell which setting to
        // correct. Valid rows skip this part, since their reason is empty.
        QVERIFY2(valid || why.contains(host), qPrintable(why));
    }
}

void TestFirebaseRest::authErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message"); // a part of it

    // Wraps a message in the JSON error form of the sign-in service. The text is inserted
    // unescaped, so a row must not use quotes or backslashes in it.
    auto body = [](const char *message) {
        return QByteArray(R"({"error":{"code":400,"message":")") + message +
               R"(","errors":[{"message":"x","reason":"invalid","domain":"global"}]}})";
    };
    QTest::newRow("EMAIL_EXISTS") << 400 << body("EMAIL_EXISTS") << "email-already-in-use"
                                  << "already in use";
    // The service may send a code word, then " : " and a detail. The word selects the code
    // weak-password, and the detail must reach the user's message.
    QTest::newRow("WEAK_PASSWORD keeps the service's detail")
        << 400 << body("WEAK_PASSWORD : Password should be at least 6 characters")
        << "weak-password"
        << "Password should be at least 6 characters";
    QTest::newRow("INVALID_EMAIL") << 400 << body("INVALID_EMAIL") << "invalid-email"
                                   << "badly formatted";
    QTest::newRow("INVALID_PASSWORD") << 400 << body("INVALID_PASSWORD") << "wrong-password"
                                      << "password is invalid";
    QTest::newRow("EMAIL_NOT_FOUND") << 400 << body("EMAIL_NOT_FOUND") << "user-not-found"
                                     << "no user record";
    // This answer does not tell whether the address or the password was wrong, so it has its own
    // code instead of sharing one with the two rows above.
    QTest::newRow("INVALID_LOGIN_CREDENTIALS")
        << 400 << body("INVALID_LOGIN_CREDENTIALS") << "invalid-credential"
        << "incorrect";
    QTest::newRow("USER_DISABLED") << 400 << body("USER_DISABLED") << "user-disabled"
                                   << "disabled";
    QTest::newRow("TOO_MANY_ATTEMPTS_TRY_LATER")
        << 400 << body("TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts.")
        << "too-many-requests"
        << "Too many unsuccessful login attempts.";
    QTest::newRow("TOKEN_EXPIRED") << 400 << body("TOKEN_EXPIRED") << "user-token-expired"
                                   << "sign in again";
    // The message is a sentence instead of a code word, so it cannot be matched like the rows
    // above.
    QTest::newRow("missing API key")
        << 403
        << QByteArray(
               R"({"error":{"code":403,"message":"The request is missing a valid API key."}})")
        << "invalid-api-key"
        << "API key";
    // The body has no message at all, so the code has to come from the HTTP status.
    QTest::newRow("429 without a known message") << 429 << QByteArray("{}") << "too-many-requests"
                                                 << "Try again later";
    // An unrecognised word falls back to internal-error but stays in the message, so that a new
    // kind of answer can still be diagnosed.
    QTest::newRow("unknown message") << 400 << body("SOMETHING_NEW") << "internal-error"
                                     << "SOMETHING_NEW";
    QTest::newRow("no answer") << 0 << QByteArray() << "network-request-failed"
                               << "network error";
}

void TestFirebaseRest::authErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const Error error = AuthClient::errorFromAnswer(answer(status, body));
    QCOMPARE(QString::fromStdString(error.code), code);
    QVERIFY2(QString::fromStdString(error.message).contains(message), error.message.c_str());
}

// The code follows the status word in the body, in lower case with hyphens: PERMISSION_DENIED
// becomes permission-denied. The service's message is passed on unchanged, so the test compares it
// whole, not in part as authErrors() does.
void TestFirebaseRest::firestoreErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("NOT_FOUND")
        << 404
        << QByteArray(
               R"({"error":{"code":404,"message":"No document to update: x","status":"NOT_FOUND"}})")
        << "not-found"
        << "No document to update: x";
    QTest::newRow("PERMISSION_DENIED")
        << 403
        << QByteArray(
               R"({"error":{"code":403,"message":"Missing or insufficient permissions.","status":"PERMISSION_DENIED"}})")
        << "permission-denied"
        << "Missing or insufficient permissions.";
    // HTTP 400 is shared by several Firestore errors, so the status word must take precedence over
    // the number.
    QTest::newRow("FAILED_PRECONDITION")
        << 400
        << QByteArray(R"({"error":{"code":400,"message":"m","status":"FAILED_PRECONDITION"}})")
        << "failed-precondition"
        << "m";
    // The body is not JSON, so both the code and the message are made from the HTTP status.
    QTest::newRow("status only from HTTP") << 503 << QByteArray("busy") << "unavailable"
                                           << "The database answered with status 503.";
}

void TestFirebaseRest::firestoreErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, code);
    QFETCH(QString, message);
    const Error error = FirestoreClient::errorFromAnswer(answer(status, body));
    QCOMPARE(QString::fromStdString(error.code), code);
    QCOMPARE(QString::fromStdString(error.message), message);
}

// These bodies carry no details, so the status alone decides the code. Missing sign-in (401) and
// refused access (403) stay distinct, and no reply gives "unknown", where the sign-in client
// reports network-request-failed.
void TestFirebaseRest::storageErrors()
{
    QCOMPARE(StorageClient::errorFromAnswer(answer(404, "{}"), "a/b.txt").code,
             std::string("object-not-found"));
    QCOMPARE(StorageClient::errorFromAnswer(answer(403, "{}"), "a").code,
             std::string("unauthorized"));
    QCOMPARE(StorageClient::errorFromAnswer(answer(401, "{}"), "a").code,
             std::string("unauthenticated"));
    QCOMPARE(StorageClient::errorFromAnswer(answer(0, {}), "a").code, std::string("unknown"));
}

// A name made of letters, digits and underscores that does not start with a digit passes
// unchanged; the others are wrapped in backticks. Without them, a.b would mean field b inside map
// a.
void TestFirebaseRest::fieldPaths_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("path");
    QTest::newRow("simple") << "autoPaste"
                            << "autoPaste";
    QTest::newRow("underscore and digits") << "_a1"
                                           << "_a1";
    QTest::newRow("dot is quoted, not a nested path") << "a.b"
                                                      << "`a.b`";
    QTest::newRow("space") << "my field"
                           << "`my field`";
    QTest::newRow("leading digit") << "1a"
                                   << "`1a`";
    // Without the C++ escapes, the field a`b\c becomes `a\`b\\c`. The backslash must be doubled
    // too, or it would be read as escaping the character after it.
    QTest::newRow("backtick and backslash") << "a`b\\c"
                                            << "`a\\`b\\\\c`";
}

void TestFirebaseRest::fieldPaths()
{
    QFETCH(QString, field);
    QFETCH(QString, path);
    QCOMPARE(FirestoreClient::quoteFieldPath(field), path);
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file is
// included because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFirebaseRest)
#include "tst_firebase_rest.moc"

// RestCloudFunctions against a loopback HTTP stub whose answers the test chooses byte for byte
// (statuses, empty and malformed bodies), with the Authentication channel played by the test.
#include "cloud/firebase_services.h"
#include "cloud/rest_cloud_functions.h"
#include "quillory/engine/messenger.h"
#include "stub_http_server.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <iostream>
#include <sstream>

using namespace quillory;
using nlohmann::json;

namespace {

// Plays the Authentication plug-in: a user signs in without a password check, and the ID token
// is whatever the test sets (or an error).
class FakeAuth
{
public:
    QString token = QStringLiteral("id-token-1");
    // Error code and message. While this is set, each getIdToken request fails with it, but
    // sign-in still succeeds.
    std::optional<std::pair<std::string, std::string>> tokenError;
    int tokenRequests = 0;

    // The handler keeps a plain pointer to this object, so nothing may call the channel once the
    // object is gone. Token and error are read when a request comes in, which lets a test change
    // them after signing in.
    explicit FakeAuth(engine::Messenger &messenger)
    {
        messenger.setMethodHandler(
            "plugins.quillory/firebase_auth",
            [this](const std::string &method, const json &, engine::MethodReply reply) {
                if (method == "signInWithEmailAndPassword")
                    return reply.success(
                        {{"user",
                          {{"uid", "u1"}, {"email", "a@example.com"}, {"emailVerified", true}}}});
                if (method == "signOut")
                    return reply.success({{"user", nullptr}});
                if (method == "getIdToken") {
                    // Counted before the error branch, so failed requests count too and 0 means
                    // the token was never asked for.
                    ++tokenRequests;
                    if (tokenError)
                        return reply.error(tokenError->first, tokenError->second);
                    return reply.success({{"token", token.toStdString()}});
                }
                reply.error("not-implemented", method);
            });
    }
};

// What a callback delivered. An empty result means that no answer came, which differs from an
// answer holding a failure. Tests that pass their own lambda fill in only calls and result.
struct Outcome
{
    // True when the latest callback ran after callFunction had returned.
    bool called = false;
    int calls = 0;
    std::optional<RestCloudFunctions::FunctionResult> result;
};

// Captures what the code under test prints to standard output.
class CoutCapture
{
public:
    CoutCapture()
        : m_old(std::cout.rdbuf(m_stream.rdbuf()))
    {}
    // Puts the old buffer back before m_stream is destroyed; otherwise std::cout would go on
    // writing into a dead buffer.
    ~CoutCapture() { std::cout.rdbuf(m_old); }
    std::string text() const { return m_stream.str(); }

private:
    // Has to be declared before m_old: members are built in this order, and the initializer of
    // m_old already hands out this stream's buffer.
    std::ostringstream m_stream;
    std::streambuf *m_old;
};

} // namespace

class TestRestCloudFunctions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answers_data();
    void answers();
    void requestShape_data();
    void requestShape();
    void streamedBody();
    void nobodySignedIn();
    void tokenFailure();
    void connectionRefused();
    void plainHttpToAnotherHostIsRefused();
    void outlivesItsCaller();

private:
    void signIn();
    Outcome call(const RestCloudFunctions &functions, const QString &name,
                 const nlohmann::ordered_json &args);

    std::unique_ptr<engine::Messenger> m_messenger;
    std::unique_ptr<FakeAuth> m_auth;
};

// Qt Test runs this before each test function and each data row, so no token, error or request
// count carries over. The fake registers its handler before the messenger is made known to the
// services.
void TestRestCloudFunctions::init()
{
    m_messenger = std::make_unique<engine::Messenger>();
    m_auth = std::make_unique<FakeAuth>(*m_messenger);
    FirebaseServices::setMessenger(m_messenger.get());
}

// Takes things down in the reverse order of init(). The services let go of the messenger first, so
// they never hold a pointer to a destroyed one.
void TestRestCloudFunctions::cleanup()
{
    FirebaseServices::setMessenger(nullptr);
    m_auth.reset();
    m_messenger.reset();
}

// Signs in through the real FirebaseAuth singleton, with FakeAuth answering. The callback refers
// to a local variable, so the function waits for it before returning.
void TestRestCloudFunctions::signIn()
{
    bool done = false;
    FirebaseAuth::instance().signInWithEmailAndPassword("a@example.com", "pw",
                                                        [&](Result<AuthUser, AuthError> r) {
                                                            // A failed check leaves only the lambda; done then
                                                            // stays false and the wait below fails as well.
                                                            QVERIFY(r.ok());
                                                            done = true;
                                                        });
    QTRY_VERIFY(done);
    QVERIFY(FirebaseAuth::instance().currentUser());
}

// Makes one call and runs the event loop until its callback has come, for 10 seconds at most. On a
// timeout the Outcome comes back with calls at 0, so the caller's own checks fail. A temporary
// RestCloudFunctions passed in lives until this returns.
Outcome TestRestCloudFunctions::call(const RestCloudFunctions &functions, const QString &name,
                                     const nlohmann::ordered_json &args)
{
    Outcome outcome;
    // Stays true until callFunction has returned, which is how the callback can tell that it runs
    // too early.
    bool inside = true;
    functions.callFunction(name, args, [&](RestCloudFunctions::FunctionResult r) {
        // Never from inside callFunction itself.
        if (inside)
            qWarning("callback ran inside callFunction");
        ++outcome.calls;
        outcome.called = !inside;
        outcome.result = std::move(r);
    });
    inside = false;
    if (!QTest::qWaitFor([&] { return outcome.calls > 0; }, 10000))
        qWarning("no answer from callFunction");
    QTest::qWait(20); // a second callback would arrive by now
    return outcome;
}

// Each row pairs a raw HTTP answer with the outcome expected from it. A success fills value; a
// failure fills errorStatus, and also the message and console line if the status is not 0.
void TestRestCloudFunctions::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // "value": the JSON result; otherwise the failure's status (0: no HTTP status) and message.
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("errorStatus");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<QString>("consoleLine");

    QTest::newRow("200 with {} is an empty object")
        << 200 << QByteArray("{}") << true << "{}" << 0 << ""
        << "";
    // Results are compared as dumped text, so 20 turning into 20.0 would fail here.
    QTest::newRow("200 keeps integers and doubles")
        << 200 << QByteArray(R"({"pasteLimit":20,"pastesLeft":19.5})") << true
        << R"({"pasteLimit":20,"pastesLeft":19.5})" << 0 << ""
        << "";
    QTest::newRow("200 with a list") << 200 << QByteArray("[1,2]") << true << "[1,2]" << 0 << ""
                                     << "";
    // The status means success, yet the empty body cannot be parsed. The failure therefore carries
    // status 0 and nothing is printed.
    QTest::newRow("204 with an empty body is not JSON")
        << 204 << QByteArray() << false << "" << 0 << ""
        << "";
    QTest::newRow("200 that is not JSON") << 200 << QByteArray("ok") << false << "" << 0 << ""
                                          << "";
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a valid second byte.
    QTest::newRow("200 with malformed UTF-8")
        << 200 << QByteArray("{\"a\":\"\xC3\x28\"}") << false << "" << 0 << ""
        << "";
    // FF and FE never occur in UTF-8. The expected status is 0 rather than 403, and no console
    // line is printed.
    QTest::newRow("403 with malformed UTF-8 fails before the status is looked at")
        << 403 << QByteArray("\xFF\xFE") << false << "" << 0 << ""
        << "";
    // The message is taken out of the error object, while the console line shows the whole body as
    // received.
    QTest::newRow("403 with an error message")
        << 403
        << QByteArray(R"({"error":{"message":"Paste limit reached","status":"PERMISSION_DENIED"}})")
        << false << "" << 403 << "Paste limit reached"
        << R"(Error: 403 - {"error":{"message":"Paste limit reached","status":"PERMISSION_DENIED"}})";
    // With no JSON to take a message from, the body itself becomes the message.
    QTest::newRow("500 with plain text")
        << 500 << QByteArray("internal trouble") << false << "" << 500 << "internal trouble"
        << "Error: 500 - internal trouble";
    QTest::newRow("400 with an error message")
        << 400 << QByteArray(R"({"error":{"message":"textContent must be Base64."}})") << false
        << "" << 400 << "textContent must be Base64."
        << R"(Error: 400 - {"error":{"message":"textContent must be Base64."}})";
    QTest::newRow("429 with an error message")
        << 429 << QByteArray(R"({"error":{"message":"Paste limit reached (20 pastes)."}})") << false
        << "" << 429 << "Paste limit reached (20 pastes)."
        << R"(Error: 429 - {"error":{"message":"Paste limit reached (20 pastes)."}})";
    // An empty body still counts as an HTTP failure with its status, unlike the 204 row; the
    // printed line just ends after the dash and space.
    QTest::newRow("404 with an empty body") << 404 << QByteArray() << false << "" << 404 << ""
                                            << "Error: 404 - ";
}

void TestRestCloudFunctions::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, succeeds);
    QFETCH(QString, value);
    QFETCH(int, errorStatus);
    QFETCH(QString, errorMessage);
    QFETCH(QString, consoleLine);

    testsupport::StubHttpServer server;
    server.status = status;
    server.answer = body;
    signIn();

    // Starts after sign-in, so that only output of the call itself is compared.
    CoutCapture console;
    const Outcome outcome = call(RestCloudFunctions(server.base()), "pasteLimit", json::object());
    const std::string printed = console.text();

    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.called);
    // Exactly one request, so a failed answer is not retried behind the caller's back.
    QCOMPARE(server.requests.size(), 1);
    QVERIFY(outcome.result);
    QCOMPARE(outcome.result->ok(), succeeds);
    if (succeeds) {
        // A signed-in call must give a real value; an empty one is the result for nobody signed
        // in.
        QVERIFY(outcome.result->value().has_value());
        QCOMPARE(QString::fromStdString(outcome.result->value()->dump()), value);
    } else {
        const CloudFunctionError &error = outcome.result->error();
        QCOMPARE(error.status, errorStatus);
        // Status 0 marks a failure without a usable HTTP answer. Its wording is not fixed by the
        // table, so only the status is compared.
        if (errorStatus) {
            QCOMPARE(QString::fromStdString(error.message), errorMessage);
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("Error: %1 - %2").arg(errorStatus).arg(errorMessage));
        }
        // value() raises the failure for the steps that do not guard themselves.
        QVERIFY_THROWS_EXCEPTION(CloudFunctionError, outcome.result->value());
    }
    QCOMPARE(QString::fromStdString(printed),
             consoleLine.isEmpty() ? QString() : consoleLine + '\n');
    // Whatever the answer, the connection stays fit for the next call, which goes out on it.
    server.status = 200;
    server.answer = "{}";
    // Uses a new RestCloudFunctions object, so the single connection counted below shows that the
    // connection is shared between objects.
    const Outcome next = call(RestCloudFunctions(server.base()), "pasteLimit", json::object());
    QVERIFY(next.result && next.result->ok());
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(server.connections, 1);
}

void TestRestCloudFunctions::requestShape_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("arguments"); // as the caller builds them, in this key order
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("pasteLimit") << "pasteLimit"
                                << "{}" << QByteArray("{}");
    QTest::newRow("storageLeft") << "storageLeft"
                                 << "{}" << QByteArray("{}");
    QTest::newRow("deleteAllPastes") << "deleteAllPastes"
                                     << "{}" << QByteArray("{}");
    // The caller's order has textContent first, where a sorted JSON object would put expireDate
    // first. The time must keep its .0 to go out as a double.
    QTest::newRow("pasteText keeps the key order and the decimal point")
        << "pasteText"
        << "textContent=abc+/=;expireDate=1700000086400.0"
        << QByteArray(R"({"textContent":"abc+/=","expireDate":1700000086400.0})");
    // An unknown type is sent as an explicit null, not left out.
    QTest::newRow("pasteFile with no known type")
        << "pasteFile"
        << "fileName=a b.bin;contentType=null;fileBase64=AAE=;expireDate=5.0"
        << QByteArray(
               R"({"fileName":"a b.bin","contentType":null,"fileBase64":"AAE=","expireDate":5.0})");
    QTest::newRow("deleteText") << "deleteText"
                                << "pasteId=p1" << QByteArray(R"({"pasteId":"p1"})");
}

void TestRestCloudFunctions::requestShape()
{
    QFETCH(QString, name);
    QFETCH(QString, arguments);
    QFETCH(QByteArray, body);

    // key=value pairs; numbers with a point become doubles, "null" null, the rest strings.
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    if (arguments != "{}") {
        for (const QString &pair : arguments.split(';')) {
            const QString key = pair.section('=', 0, 0);
            // Takes everything after the first equals sign, so Base64 padding survives:
            // textContent=abc+/= gives the value abc+/= and fileBase64=AAE= gives AAE=.
            const QString v = pair.section('=', 1);
            bool isNumber = false;
            // Being a number is not enough for a double, and neither is a point: 5.0 passes both
            // tests, while a b.bin has a point but stays a string.
            const double d = v.toDouble(&isNumber);
            if (v == "null")
                args[key.toStdString()] = nullptr;
            else if (isNumber && v.contains('.'))
                args[key.toStdString()] = d;
            else
                args[key.toStdString()] = v.toStdString();
        }
    }

    testsupport::StubHttpServer server;
    signIn();
    // Set after sign-in, so the header must carry the token fetched for this call. The é checks
    // that it goes out as the UTF-8 bytes C3 A9.
    m_auth->token = QStringLiteral("eyJ.token-\u00e9");
    const Outcome outcome = call(RestCloudFunctions(server.base()), name, args);
    QVERIFY(outcome.result && outcome.result->ok());

    QCOMPARE(server.requests.size(), 1);
    const testsupport::StubRequest &r = server.requests.first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, "/demo-quillory/us-central1/" + name.toUtf8());
    QCOMPARE(r.header("authorization"), QByteArray("Bearer eyJ.token-\xC3\xA9"));
    QCOMPARE(r.header("content-type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(r.body, body);
}

// Sends a body of just over 3 MiB from a QIODevice instead of a JSON object, and checks the bytes
// received, the lifetime of the device and the use of connections.
void TestRestCloudFunctions::streamedBody()
{
    testsupport::StubHttpServer server;
    signIn();
    const QByteArray body = R"({"fileName":"big.bin","fileBase64":")" +
                            QByteArray(3 * 1024 * 1024, 'A') + R"(","expireDate":1.0})";
    auto device = std::make_unique<QBuffer>();
    device->setData(body);
    // Taken before ownership moves into the call; it turns null by itself when the buffer is
    // deleted.
    QPointer<QBuffer> watch = device.get();

    Outcome outcome;
    // This temporary is gone at the end of the statement, so the upload has to carry on without
    // it.
    RestCloudFunctions(server.base())
        .callFunction("pasteFile", std::move(device), body.size(),
                      [&](RestCloudFunctions::FunctionResult r) {
                          ++outcome.calls;
                          outcome.result = std::move(r);
                      });
    QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 20000);
    QVERIFY(outcome.result->ok());
    QCOMPARE(server.requests.size(), 1);
    // The size is compared first, which tells a cut-off body from one with wrong bytes.
    QCOMPARE(server.requests.first().body.size(), body.size());
    QCOMPARE(server.requests.first().body, body);
    QCOMPARE(server.requests.first().header("content-length"), QByteArray::number(body.size()));
    QTRY_VERIFY(watch.isNull()); // the device goes with the call
    // It went on a connection of its own, which closes with the call; a JSON call after it
    // opens the one the JSON calls share.
    QTRY_COMPARE(server.openConnections, 0);
    QVERIFY(call(RestCloudFunctions(server.base()), "pasteLimit", json::object()).result->ok());
    QCOMPARE(server.connections, 2);
}

// With no user the call succeeds with an empty value instead of failing. It asks for no token,
// opens no connection and prints nothing. The test does not sign out itself, so it needs init()
// and cleanup() to leave no user behind.
void TestRestCloudFunctions::nobodySignedIn()
{
    testsupport::StubHttpServer server;
    CoutCapture console;
    const Outcome outcome = call(RestCloudFunctions(server.base()), "pasteText",
                                 {{"textContent", "x"}, {"expireDate", 1.0}});
    QCOMPARE(outcome.calls, 1);
    QVERIFY(outcome.called);
    QVERIFY(outcome.result->ok());
    QVERIFY(!outcome.result->value().has_value());
    QCOMPARE(m_auth->tokenRequests, 0);
    QCOMPARE(server.connections, 0);
    QCOMPARE(console.text(), std::string());
}

// A token error passes to the caller with its code and message unchanged, before any connection is
// opened. The two halves differ in what happens to the session: an expired token ends it, a
// network failure does not.
void TestRestCloudFunctions::tokenFailure()
{
    testsupport::StubHttpServer server;
    signIn();
    m_auth->tokenError = {{"user-token-expired", "The user's credential is no longer valid."}};
    const Outcome outcome = call(RestCloudFunctions(server.base()), "pasteLimit", json::object());
    QVERIFY(!outcome.result->ok());
    QCOMPARE(outcome.result->error().code, std::string("user-token-expired"));
    QCOMPARE(outcome.result->error().message,
             std::string("The user's credential is no longer valid."));
    QCOMPARE(server.connections, 0);
    // The plug-in ends a session whose token cannot be renewed; the module's user goes with it.
    QVERIFY(!FirebaseAuth::instance().currentUser());

    m_auth->tokenError = {{"network-request-failed", "offline"}};
    // Needed because the first failure removed the user; without one the call would give an empty
    // value rather than the token error.
    signIn();
    const Outcome offline = call(RestCloudFunctions(server.base()), "pasteLimit", json::object());
    QCOMPARE(offline.result->error().code, std::string("network-request-failed"));
    QVERIFY(FirebaseAuth::instance().currentUser());
}

void TestRestCloudFunctions::connectionRefused()
{
    quint16 port = 0;
    {
        // Listening on port 0 lets the system pick a free port. The server closes at the end of
        // the block, leaving a port number on which nothing listens.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    signIn();
    const Outcome outcome =
        call(RestCloudFunctions(QStringLiteral("http://127.0.0.1:%1/p/r").arg(port)), "pasteLimit",
             json::object());
    QCOMPARE(outcome.calls, 1);
    QVERIFY(!outcome.result->ok());
    // No HTTP answer came, so the status is 0 and the code tells the cause.
    QCOMPARE(outcome.result->error().status, 0);
    QCOMPARE(outcome.result->error().code, std::string("unavailable"));
}

// The loopback stub is also reached over plain HTTP in the other tests, so the refusal depends on
// the host, not on the scheme alone.
void TestRestCloudFunctions::plainHttpToAnotherHostIsRefused()
{
    signIn();
    const Outcome outcome =
        call(RestCloudFunctions("http://functions.example.com/p/r"), "pasteLimit", json::object());
    QVERIFY(!outcome.result->ok());
    QVERIFY(QString::fromUtf8(outcome.result->error().what()).contains("HTTPS"));
}

// The RestCloudFunctions object is destroyed before the event loop gets to run, and the answer
// must still arrive. The Outcome is declared outside the inner block because the callback writes
// to it later.
void TestRestCloudFunctions::outlivesItsCaller()
{
    testsupport::StubHttpServer server;
    server.answer = R"({"storageLeft":5})";
    signIn();
    Outcome outcome;
    {
        RestCloudFunctions functions(server.base());
        functions.callFunction("storageLeft", json::object(),
                               [&](RestCloudFunctions::FunctionResult r) {
                                   ++outcome.calls;
                                   outcome.result = std::move(r);
                               });
    }
    QTRY_COMPARE(outcome.calls, 1);
    QVERIFY(outcome.result->ok());
    QCOMPARE(outcome.result->value()->at("storageLeft").get<int>(), 5);
}

// Runs with a QCoreApplication, which gives the network code its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestRestCloudFunctions)
#include "tst_rest_cloud_functions.moc"

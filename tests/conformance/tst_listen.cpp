// The live listen of the Cloud Firestore plug-in, reached through its channels on a test
// messenger, against either backend of the conformance suite:
//
//   QUILLORY_BACKEND=server (or unset): a quillory-server started here on fixed loopback ports,
//     so that it can be stopped by its PID and started again on the same data and ports;
//   QUILLORY_BACKEND=emulators: the Firebase emulators at the addresses run.mjs puts in the
//     environment (the Firestore emulator's jar speaks gRPC on its REST port). A lost connection
//     is made by a loopback relay in front of it, which is cut and opened again on the same port
//     (the emulator keeps its data in memory only, so it is not restarted).
//
// Pastes are written and deleted the way the program does it on both: through the functions.
#include "firebase_plugins.h"
#include "http_client.h"
#include "local_server.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDateTime>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <memory>
#include <optional>

using namespace quillory;
using nlohmann::json;
using testsupport::HttpHeaders;
using testsupport::httpRequest;
using testsupport::LocalServer;
using testsupport::LocalServerOptions;

namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;

namespace {

// The fallback applies only when the variable is unset. One that is set but empty comes back as an
// empty string, so an empty QUILLORY_BACKEND does not select "server" and fails the backend check
// in initTestCase().
std::string env(const char *name, const std::string &fallback = {})
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Listening on port 0 makes the system choose a port. The probe closes when it goes out of scope,
// which frees the port for the server or relay that binds it next; nothing holds it in between.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

// QUrl gives -1 when the origin names no port, as with an empty string from an unset variable.
// initTestCase() relies on that in its check for ports above 0.
int portOf(const std::string &origin)
{
    return QUrl(QString::fromStdString(origin)).port();
}

// function() appends "/" and the function's name to this, so the base must come without a trailing
// slash.
std::string pathOf(const std::string &origin)
{
    return QUrl(QString::fromStdString(origin)).path().toStdString();
}

// Only status 200 passes; any other throws with the body in the message, so a failed setup step
// shows the service's own answer. A 200 whose body is not JSON throws from json::parse.
json parsed(const testsupport::HttpResponse &r, const std::string &what)
{
    if (r.status != 200)
        throw std::runtime_error(what + ": " + std::to_string(r.status) + " " + r.body);
    return json::parse(r.body);
}

// A plain TCP relay on a fixed loopback port to another one, which can be cut (every
// connection closed, the port closed) and opened again: a network that goes and comes back.
class Relay : public QObject
{
public:
    // Only stores the ports and connects the signal. Nothing listens until open() is called.
    Relay(int listenPort, int targetPort)
        : m_listenPort(listenPort)
        , m_targetPort(targetPort)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    // Binds the same port each time, because the plug-in is given that port once, in options(),
    // and must find the relay there again after a cut.
    void open()
    {
        if (!m_server.listen(QHostAddress::LocalHost, static_cast<quint16>(m_listenPort)))
            throw std::runtime_error("the relay cannot listen on its port");
    }

    void cut()
    {
        // Listening stops before the connections are dropped, so a client that retries at once
        // finds the port closed.
        m_server.close();
        for (auto &pair : m_pairs) {
            // abort() closes at once and discards unsent bytes, which is closer to a lost network
            // than the flushing disconnectFromHost() used in accept(). The sockets are not deleted
            // here: each client belongs to the server object and each upstream to its client.
            pair.first->abort();
            pair.second->abort();
        }
        m_pairs.clear();
    }

private:
    void accept()
    {
        // Several connections may be waiting when the signal is handled, so the loop takes them
        // until nextPendingConnection() returns null.
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            // The client is the upstream's parent, so deleting the client deletes both ends of the
            // pair.
            auto *upstream = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::readyRead, upstream,
                             [client, upstream] { upstream->write(client->readAll()); });
            QObject::connect(upstream, &QTcpSocket::readyRead, client,
                             [client, upstream] { client->write(upstream->readAll()); });
            // Bytes the client sent early may already sit in its buffer without another readyRead
            // to announce them, so they are forwarded once the upstream is connected. readAll()
            // empties the buffer, so nothing goes out twice.
            QObject::connect(upstream, &QTcpSocket::connected, client,
                             [client, upstream] { upstream->write(client->readAll()); });
            // A close on either side is passed on to the other. disconnectFromHost() first lets
            // bytes already queued for writing go out, so the tail of a reply is not lost.
            QObject::connect(client, &QTcpSocket::disconnected, upstream,
                             &QTcpSocket::disconnectFromHost);
            QObject::connect(upstream, &QTcpSocket::disconnected, client,
                             &QTcpSocket::disconnectFromHost);
            upstream->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_targetPort));
            m_pairs.emplace_back(client, upstream);
        }
    }

    int m_listenPort;
    int m_targetPort;
    QTcpServer m_server;
    std::vector<std::pair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
};

} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test. The plug-in's
// events are queued in m_changes, m_states and m_documents by the handler set in init(), and the
// next...() methods take them one at a time, in order of arrival within each queue. Accounts and
// pastes stay on the service from one test to the next, so each test signs up accounts of its own.
class TestListen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resultsArriveAsThePastesChange();
    void anotherAccountsPastesAreRefused();
    void signingOutEndsTheListen();
    void stopIsQuiet();
    void reconnectsAndReportsTheNewestPasteOnce();
    void aDeletionWhileAwayIsToldOnResume();
    void theSettingsDocumentIsFollowedBesideThePastes();
    void anotherAccountsSettingsDocumentIsRefused();
    void aSettingsDocumentBeyondTheBoundLeavesThePastes();
    void staysLiveAcrossTokenExpiry();

private:
    bool serverBackend() const { return m_backend == "server"; }
    json options() const;
    json call(const char *channel, const char *method, json args = json::object());
    std::optional<engine::MethodResponse> tryCall(const char *channel, const char *method,
                                                  json args);
    // Signs up a verified account and signs the plug-in in as it; its uid.
    std::string signInNewUser();
    json function(const std::string &name, const json &body);
    std::string pasteText(const std::string &text);
    void deletePaste(const std::string &pasteId);
    void startListen(const std::string &uid, bool withSettings = false);
    // Cuts the way to the service (the server killed, the relay cut) and waits for "retrying".
    void goAway();
    // Waits for the next listenDocument; the document's fields (null when it does not exist).
    json nextDocument();
    // Waits for the next listenChanged; its documents' textContent values, newest first.
    QStringList nextResult();
    json nextState();
    HttpHeaders authHeaders() const { return {{"content-type", "application/json"}}; }

    std::string m_backend;
    std::string m_projectId;
    std::string m_apiKey;
    int m_authPort = 0;
    int m_functionsPort = 0;
    std::string m_functionsPath;
    int m_listenPort = 0;    // where the plug-in's listen goes
    int m_firestorePort = 0; // the emulator's own port
    // Set only for the server backend, while m_relay is set only for the emulators. Code that uses
    // either one has to ask serverBackend() first.
    std::unique_ptr<LocalServer> m_server;
    std::unique_ptr<Relay> m_relay;

    std::unique_ptr<engine::Messenger> m_messenger;
    std::string m_token;
    std::vector<json> m_changes;
    std::vector<json> m_states;
    std::vector<json> m_documents;
    // How many entries of the queue have been consumed. A queue whose size equals its counter
    // holds nothing unread, which is how the tests check that no further event came.
    std::size_t m_documentsSeen = 0;
    std::size_t m_changesSeen = 0;
    std::size_t m_statesSeen = 0;
};

void TestListen::initTestCase()
{
    m_backend = env("QUILLORY_BACKEND", "server");
    if (serverBackend()) {
        LocalServerOptions o;
        // Both ports are chosen here and not left to the server, so that start() after a kill
        // brings it back where the plug-in already looks for it.
        o.port = freePort();
        o.listenPort = m_listenPort = freePort();
        o.pasteLimit = 50;
        m_server = std::make_unique<LocalServer>(o);
        m_projectId = m_server->projectId();
        m_apiKey = m_server->apiKey();
        // One process serves both sign-in and functions on the same port; only the listen has a
        // port of its own.
        m_authPort = m_functionsPort = m_server->port();
        m_functionsPath = "/" + m_projectId + "/" + m_server->region();
        return;
    }
    // Any backend name other than "server" and "emulators" stops the run here.
    QCOMPARE(m_backend, std::string("emulators"));
    m_projectId = env("QUILLORY_PROJECT_ID");
    m_apiKey = env("QUILLORY_API_KEY");
    m_authPort = portOf(env("QUILLORY_AUTH_ORIGIN"));
    m_functionsPort = portOf(env("QUILLORY_FUNCTIONS_BASE"));
    m_functionsPath = pathOf(env("QUILLORY_FUNCTIONS_BASE"));
    m_firestorePort = portOf(env("QUILLORY_FIRESTORE_ORIGIN"));
    QVERIFY(m_authPort > 0 && m_functionsPort > 0 && m_firestorePort > 0);
    // Only the listen origin leads through the relay. The plug-in's Firestore host and the
    // functions keep their direct ports, so pastes can still be written and deleted while the
    // relay is cut.
    m_listenPort = freePort();
    m_relay = std::make_unique<Relay>(m_listenPort, m_firestorePort);
    m_relay->open();
}

// Gives each test empty queues and a new plug-in with nobody signed in. The tests that swap in
// another server call it a second time, after cleanup(), to connect the plug-in to the new ports.
void TestListen::init()
{
    m_changes.clear();
    m_states.clear();
    m_documents.clear();
    m_changesSeen = m_statesSeen = m_documentsSeen = 0;
    m_messenger = std::make_unique<engine::Messenger>();
    firebase::registerFirebasePlugins(m_messenger.get());
    // The handler is in place before initializeApp, so no event can come before there is a queue
    // for it. It runs from the event loop, which turns while a test waits in qWaitFor() or
    // qWait().
    m_messenger->setMethodHandler(
        firestore::kEventsChannel,
        [this](const std::string &method, const json &args, engine::MethodReply reply) {
            if (method == firestore::kListenChanged)
                m_changes.push_back(args);
            else if (method == firestore::kListenState)
                m_states.push_back(args);
            else if (method == firestore::kListenDocument)
                m_documents.push_back(args.value(firestore::kDocument, args));
            reply.success();
        });
    call(core::kChannel, core::kInitializeApp, options());
}

// Running it twice is harmless, since resetting an empty pointer does nothing. This happens in the
// tests that swap servers: their guard calls it, and then Qt Test does.
void TestListen::cleanup()
{
    m_messenger.reset();
}

json TestListen::options() const
{
    json o = {{core::kApiKey, m_apiKey},
              {core::kProjectId, m_projectId},
              {core::kListenOrigin, "http://127.0.0.1:" + std::to_string(m_listenPort)}};
    if (serverBackend()) {
        o[core::kServiceOrigin] = m_server->origin();
    } else {
        o[core::kAuthEmulatorHost] = "127.0.0.1:" + std::to_string(m_authPort);
        o[core::kFirestoreEmulatorHost] = "127.0.0.1:" + std::to_string(m_firestorePort);
    }
    return o;
}

// Turns the asynchronous reply into a return value by running the event loop for up to 60 s. An
// empty result means that no answer came; an error reported by the plug-in is still an answer,
// with ok false.
std::optional<engine::MethodResponse> TestListen::tryCall(const char *channel, const char *method,
                                                          json args)
{
    std::optional<engine::MethodResponse> answer;
    m_messenger->invokeMethod(channel, method, std::move(args),
                              [&](const engine::MethodResponse &r) { answer = r; });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 60000))
        return std::nullopt;
    return answer;
}

// For calls that must succeed: both silence and an error reply throw, with the method's name in
// front. A refused listen does not show here but as a later state event.
json TestListen::call(const char *channel, const char *method, json args)
{
    const auto answer = tryCall(channel, method, std::move(args));
    if (!answer)
        throw std::runtime_error(std::string(method) + ": no answer");
    if (!answer->ok)
        throw std::runtime_error(std::string(method) + ": " + answer->code + " " + answer->message);
    return answer->value;
}

std::string TestListen::signInNewUser()
{
    static int n = 0;
    // The counter keeps addresses apart within one millisecond, and the time keeps them apart from
    // those of an earlier run against the same emulators.
    const std::string email = "listen-" + std::to_string(QDateTime::currentMSecsSinceEpoch()) +
                              "-" + std::to_string(++n) + "@example.com";
    const std::string password = "listen-password";
    const std::string key = "?key=" + m_apiKey;
    const std::string base = "/identitytoolkit.googleapis.com/v1/";
    const json signedUp = parsed(
        httpRequest(
            m_authPort, "POST", base + "accounts:signUp" + key, authHeaders(),
            json{{"email", email}, {"password", password}, {"returnSecureToken", true}}.dump()),
        "signUp");
    // Verification takes three steps: ask for a code, read it from the emulator-style list of
    // codes, and hand it back through accounts:update.
    parsed(
        httpRequest(m_authPort, "POST", base + "accounts:sendOobCode" + key, authHeaders(),
                    json{{"requestType", "VERIFY_EMAIL"}, {"idToken", signedUp["idToken"]}}.dump()),
        "sendOobCode");
    const json codes =
        parsed(httpRequest(m_authPort, "GET", "/emulator/v1/projects/" + m_projectId + "/oobCodes"),
               "oobCodes");
    std::string code;
    // The list covers the whole project, so it also holds codes of accounts from other tests.
    // Address and request type must both match; if several do, the last one wins.
    for (const json &c : codes.value("oobCodes", json::array()))
        if (c.value("email", "") == email && c.value("requestType", "") == "VERIFY_EMAIL")
            code = c.value("oobCode", "");
    if (code.empty())
        throw std::runtime_error("no verification code for " + email);
    parsed(httpRequest(m_authPort, "POST", base + "accounts:update" + key, authHeaders(),
                       json{{"oobCode", code}}.dump()),
           "accounts:update");
    // The plug-in signs in only after the address is verified, so its ID token is issued for a
    // verified account, unlike the one signUp returned.
    const json user = call(auth::kChannel, auth::kSignInWithEmailAndPassword,
                           {{auth::kEmail, email}, {auth::kPassword, password}})[auth::kUser];
    const std::string uid = user[auth::kUid].get<std::string>();
    m_token = call(auth::kChannel, auth::kGetIdToken, {{auth::kForceRefresh, false}})[auth::kToken]
                  .get<std::string>();
    // The settings document the program creates first; the functions need it.
    call(firestore::kChannel, firestore::kSetDocument,
         {{firestore::kPath, "users/" + uid},
          {firestore::kFields,
           {{"storageUsed", 0}, {"autoPaste", false}, {"autoDeleteWhenFull", true}}}});
    return uid;
}

// Calls a function as whichever account the plug-in has signed in at that moment; with nobody
// signed in there is no token to send.
json TestListen::function(const std::string &name, const json &body)
{
    // The token is asked for before each call and not reused from sign-in: in
    // staysLiveAcrossTokenExpiry() tokens live 6 s and a paste is written after 18 s.
    m_token = call(auth::kChannel, auth::kGetIdToken, {{auth::kForceRefresh, false}})[auth::kToken]
                  .get<std::string>();
    HttpHeaders headers = authHeaders();
    headers.emplace_back("authorization", "Bearer " + m_token);
    return parsed(
        httpRequest(m_functionsPort, "POST", m_functionsPath + "/" + name, headers, body.dump()),
        name);
}

// The text is sent as it stands, and the tests compare the listen's textContent with the same
// string. Returns an empty id if the reply carries none.
std::string TestListen::pasteText(const std::string &text)
{
    return function("pasteText", {{"textContent", text}, {"expireDate", 1.9e12}})
        .value("pasteId", "");
}

void TestListen::deletePaste(const std::string &pasteId)
{
    function("deleteText", {{"pasteId", pasteId}});
}

// Descending by postDate with a limit of 1, the result is the newest paste alone: a new paste
// replaces it, and deleting it brings back the one before. With settings, the user's document
// becomes a second target of the same listen.
void TestListen::startListen(const std::string &uid, bool withSettings)
{
    json args = {{firestore::kCollectionPath, "users/" + uid + "/pastes"},
                 {firestore::kOrderBy, "postDate"},
                 {firestore::kDescending, true},
                 {firestore::kLimit, 1}};
    if (withSettings)
        args[firestore::kDocumentPath] = "users/" + uid;
    call(firestore::kChannel, firestore::kListen, args);
}

// Takes exactly one state from the queue, so the caller must have consumed the "live" state first.
// Otherwise that one is read here and the call throws.
void TestListen::goAway()
{
    if (serverBackend()) {
        m_server->kill(SIGKILL);
        // The old process has to be gone before start() can bind the same ports again.
        m_server->waitForExit();
    } else {
        m_relay->cut();
    }
    const json retrying = nextState();
    if (retrying[firestore::kState] != json(firestore::kRetrying))
        throw std::runtime_error("not retrying: " + retrying.dump());
}

json TestListen::nextDocument()
{
    if (!QTest::qWaitFor([&] { return m_documents.size() > m_documentsSeen; }, 120000))
        throw std::runtime_error("no settings document came");
    const json &d = m_documents[m_documentsSeen++];
    // A null result has no fields, so calling value() on it throws: a test that expects a document
    // cannot pass by falling back to defaults.
    return d.value(firestore::kExists, false) ? d[firestore::kFields] : json();
}

// Consumes one event. An empty list means that the query matched no pastes, whereas no event
// within 120 s throws.
QStringList TestListen::nextResult()
{
    if (!QTest::qWaitFor([&] { return m_changes.size() > m_changesSeen; }, 120000))
        throw std::runtime_error("no listen result came");
    QStringList texts;
    for (const json &d : m_changes[m_changesSeen++][firestore::kDocuments]) {
        if (!d.value(firestore::kExists, false))
            throw std::runtime_error("a reported document does not exist: " + d.dump());
        texts << QString::fromStdString(d[firestore::kFields].value("textContent", ""));
    }
    return texts;
}

json TestListen::nextState()
{
    if (!QTest::qWaitFor([&] { return m_states.size() > m_statesSeen; }, 120000))
        throw std::runtime_error("no listen state came");
    return m_states[m_statesSeen++];
}

using Texts = QStringList;

// Results and states are read from separate queues, so reading the result first does not claim
// that it arrived before "live".
void TestListen::resultsArriveAsThePastesChange()
{
    const std::string uid = signInNewUser();
    pasteText("Rmlyc3Q=");
    startListen(uid);
    QCOMPARE(nextResult(), Texts{"Rmlyc3Q="});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));

    const std::string second = pasteText("U2Vjb25k");
    QCOMPARE(nextResult(), Texts{"U2Vjb25k"});
    deletePaste(second);
    QCOMPARE(nextResult(), Texts{"Rmlyc3Q="});

    // Nothing else was told: each result once, the state once.
    QTest::qWait(1500);
    QCOMPARE(m_changes.size(), m_changesSeen);
    QCOMPARE(m_states.size(), m_statesSeen);
}

void TestListen::anotherAccountsPastesAreRefused()
{
    const std::string other = signInNewUser();
    // Gives the other account a paste, so that there is something a listen let through by mistake
    // could report.
    pasteText("T3RoZXI=");
    call(auth::kChannel, auth::kSignOut);
    signInNewUser();
    startListen(other);
    const json state = nextState();
    QCOMPARE(QString::fromStdString(state[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kEnded).dump()));
    QCOMPARE(QString::fromStdString(state[firestore::kCode].dump()),
             QString::fromStdString(json("permission-denied").dump()));
    // The refusal must come without any result before it, not even an empty one.
    QCOMPARE(m_changes.size(), std::size_t(0));
}

void TestListen::signingOutEndsTheListen()
{
    const std::string uid = signInNewUser();
    startListen(uid);
    // A new account has no pastes, and this is still reported, as one empty result.
    QCOMPARE(nextResult(), Texts{});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    call(auth::kChannel, auth::kSignOut);
    const json state = nextState();
    QCOMPARE(QString::fromStdString(state[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kEnded).dump()));
    QCOMPARE(QString::fromStdString(state[firestore::kCode].dump()),
             QString::fromStdString(json(auth::kNoCurrentUser).dump()));

    // Nobody signed in: it ends at once.
    startListen(uid);
    QCOMPARE(QString::fromStdString(nextState()[firestore::kCode].dump()),
             QString::fromStdString(json(auth::kNoCurrentUser).dump()));
}

void TestListen::stopIsQuiet()
{
    const std::string uid = signInNewUser();
    startListen(uid);
    QCOMPARE(nextResult(), Texts{});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    call(firestore::kChannel, firestore::kStopListen);
    // This paste would change the result if the listen were still running; the wait gives such an
    // event time to arrive.
    pasteText("U3RvcHBlZA==");
    QTest::qWait(1500);
    QCOMPARE(m_changes.size(), m_changesSeen);
    QCOMPARE(m_states.size(), m_statesSeen);
}

void TestListen::reconnectsAndReportsTheNewestPasteOnce()
{
    const std::string uid = signInNewUser();
    pasteText("QmVmb3Jl");
    startListen(uid);
    QCOMPARE(nextResult(), Texts{"QmVmb3Jl"});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));

    // The service goes away.
    if (serverBackend()) {
        m_server->kill(SIGKILL);
        m_server->waitForExit();
    } else {
        m_relay->cut();
    }
    // The state is read here and not through goAway() because the retry delay it carries is
    // checked too: the first one must lie between 100 and 1000 ms.
    const json retrying = nextState();
    QCOMPARE(QString::fromStdString(retrying[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kRetrying).dump()));
    QVERIFY(retrying.contains(firestore::kRetryInMs));
    const auto wait = retrying[firestore::kRetryInMs].get<std::int64_t>();
    QVERIFY2(wait >= 100 && wait <= 1000, retrying.dump().c_str());

    // It comes back on the same ports, with a paste written meanwhile.
    if (serverBackend())
        m_server->start();
    // The order differs by backend. The server must run again before it can take a paste, so the
    // listen may already be back by then; with the emulators the paste is written while the relay
    // is still closed. Either way "QmVmb3Jl" must not be told a second time.
    const std::string written = pasteText("QWZ0ZXI=");
    if (!serverBackend())
        m_relay->open();

    // Retrying as often as it takes, then live, with the new paste told once.
    json state;
    // How many retries are announced depends on how long the service stays away, so their number
    // is not checked.
    do {
        state = nextState();
    } while (state[firestore::kState] == json(firestore::kRetrying));
    QCOMPARE(QString::fromStdString(state[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    QCOMPARE(nextResult(), Texts{"QWZ0ZXI="});
    QTest::qWait(1500);
    QCOMPARE(m_changes.size(), m_changesSeen);
    QCOMPARE(m_states.size(), m_statesSeen);
    Q_UNUSED(written);
}

void TestListen::aDeletionWhileAwayIsToldOnResume()
{
    const std::string uid = signInNewUser();
    pasteText("T2xkZXI=");
    const std::string newest = pasteText("TmV3ZXI=");
    startListen(uid);
    QCOMPARE(nextResult(), Texts{"TmV3ZXI="});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));

    // The newest paste is deleted while the listen is away; it comes back resuming from its
    // token, and must not keep the deleted paste.
    goAway();
    if (serverBackend())
        m_server->start();
    deletePaste(newest);
    if (!serverBackend())
        m_relay->open();
    QCOMPARE(nextResult(), Texts{"T2xkZXI="});
    QTest::qWait(1500);
    // Only the results are compared. The states of the reconnection are left unread, as their
    // number varies.
    QCOMPARE(m_changes.size(), m_changesSeen);
}

void TestListen::theSettingsDocumentIsFollowedBesideThePastes()
{
    const std::string uid = signInNewUser();
    startListen(uid, true);
    QCOMPARE(nextResult(), Texts{});
    json fields = nextDocument();
    // The default passed to value() is the opposite of what is expected, so a missing field fails
    // the check as well. The expected values come from the settings document signInNewUser()
    // writes.
    QCOMPARE(fields.value("autoPaste", true), false);
    QCOMPARE(QString::fromStdString(nextState().dump()),
             QString::fromStdString(
                 json({{firestore::kState, firestore::kLive}, {firestore::kQuery, true}}).dump()));

    // Moved by another computer of the account: told at once, the pastes' result not again.
    call(firestore::kChannel, firestore::kUpdateField,
         {{firestore::kPath, "users/" + uid},
          {firestore::kField, "autoPaste"},
          {firestore::kValue, true}});
    fields = nextDocument();
    QCOMPARE(fields.value("autoPaste", false), true);
    // The event carries the whole document and not just the changed field: autoDeleteWhenFull was
    // not touched and must still be there.
    QCOMPARE(fields.value("autoDeleteWhenFull", false), true);
    call(firestore::kChannel, firestore::kUpdateField,
         {{firestore::kPath, "users/" + uid},
          {firestore::kField, "autoDeleteWhenFull"},
          {firestore::kValue, false}});
    QCOMPARE(nextDocument().value("autoDeleteWhenFull", true), false);
    QCOMPARE(m_changes.size(), m_changesSeen);

    // Both targets come back after a lost stream; a switch moved while away is told.
    goAway();
    if (serverBackend())
        m_server->start();
    else
        m_relay->open();
    json state;
    do {
        state = nextState();
    } while (state[firestore::kState] == json(firestore::kRetrying));
    QCOMPARE(QString::fromStdString(state[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    call(firestore::kChannel, firestore::kUpdateField,
         {{firestore::kPath, "users/" + uid},
          {firestore::kField, "autoPaste"},
          {firestore::kValue, false}});
    // autoPaste stood at true before this write, so if the reconnection had reported the unchanged
    // document again, that event would be read here and fail the check.
    QCOMPARE(nextDocument().value("autoPaste", true), false);
    pasteText("UGFzdGVk");
    QCOMPARE(nextResult(), Texts{"UGFzdGVk"});
}

void TestListen::anotherAccountsSettingsDocumentIsRefused()
{
    const std::string other = signInNewUser();
    call(auth::kChannel, auth::kSignOut);
    signInNewUser();
    // A listen on the document alone, without a query. With its only target refused, the listen
    // ends, while beside a pastes query a refused document leaves the listen live.
    call(firestore::kChannel, firestore::kListen, {{firestore::kDocumentPath, "users/" + other}});
    const json state = nextState();
    QCOMPARE(QString::fromStdString(state[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kEnded).dump()));
    QCOMPARE(QString::fromStdString(state[firestore::kCode].dump()),
             QString::fromStdString(json("permission-denied").dump()));
    QVERIFY(m_documents.empty());
}

void TestListen::aSettingsDocumentBeyondTheBoundLeavesThePastes()
{
    if (!serverBackend())
        QSKIP("the emulator sets no bound on an account's listens");
    // A server that gives an account one listen: the stream's second target is one too many.
    LocalServerOptions o;
    o.extraConfig = "[listen]\nlisten_max_per_account = 1\n";
    auto bounded = std::make_unique<LocalServer>(o);
    // From here `bounded` holds the suite's server, still running, until the guard swaps it back.
    // Project id, API key and functions path are not replaced, so both servers must agree on them.
    std::swap(m_server, bounded);
    const int listenPort = m_listenPort;
    m_authPort = m_functionsPort = m_server->port();
    m_listenPort = m_server->listenPort();
    // Runs on every way out, including the early return of a failed check. The plug-in goes first,
    // while its server still runs; the extra server is destroyed after the swap, when `bounded`
    // leaves scope.
    auto restore = qScopeGuard([&] {
        cleanup();
        std::swap(m_server, bounded);
        m_authPort = m_functionsPort = m_server->port();
        m_listenPort = listenPort;
    });
    // The plug-in made before this test was initialised with the old ports, so it has to be built
    // again to reach the new server.
    cleanup();
    init();

    const std::string uid = signInNewUser();
    startListen(uid, true);
    QCOMPARE(nextResult(), Texts{});
    if (!QTest::qWaitFor([&] { return !m_documents.empty(); }, 60000))
        QFAIL("the refusal of the settings document was not told");
    // Refused: told without a document, the pastes' listen live on the same stream.
    QVERIFY2(!m_documents.front().contains(firestore::kId), m_documents.front().dump().c_str());
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    pasteText("Qm91bmQ=");
    QCOMPARE(nextResult(), Texts{"Qm91bmQ="});
    QTest::qWait(1000);
    // The refusal of the second target must not appear as a listen state, neither "ended" nor
    // "retrying".
    QCOMPARE(m_states.size(), m_statesSeen);
}

void TestListen::staysLiveAcrossTokenExpiry()
{
    if (!serverBackend())
        QSKIP("the emulators' ID tokens live an hour");
    // A server whose ID tokens live 6 s, which ends a listen whose token has expired.
    LocalServerOptions o;
    o.tokenLifetimeSeconds = 6;
    auto shortLived = std::make_unique<LocalServer>(o);
    std::swap(m_server, shortLived);
    const int listenPort = m_listenPort;
    m_authPort = m_functionsPort = m_server->port();
    m_listenPort = m_server->listenPort();
    // As with the bounded server, this undoes the swap however the test ends, so that later tests
    // get the suite's server and its ports back.
    auto restore = qScopeGuard([&] {
        cleanup();
        std::swap(m_server, shortLived);
        m_authPort = m_functionsPort = m_server->port();
        m_listenPort = listenPort;
    });
    cleanup();
    init();

    const std::string uid = signInNewUser();
    startListen(uid);
    QCOMPARE(nextResult(), Texts{});
    QCOMPARE(QString::fromStdString(nextState()[firestore::kState].dump()),
             QString::fromStdString(json(firestore::kLive).dump()));
    // Three lifetimes later the same stream state holds: renewed before each expiry, never lost.
    QTest::qWait(18000);
    // 18 s is three times the 6 s lifetime. An expired token would have added a "retrying" or
    // "ended" state, so an unchanged count shows that the listen was never interrupted.
    QCOMPARE(m_states.size(), m_statesSeen);
    pasteText("TGF0ZXI=");
    QCOMPARE(nextResult(), Texts{"TGF0ZXI="});
    QCOMPARE(m_states.size(), m_statesSeen);
}

// Runs on a QCoreApplication, which supplies the event loop that sockets and waits need without
// requiring a display.
QTEST_GUILESS_MAIN(TestListen)
#include "tst_listen.moc"

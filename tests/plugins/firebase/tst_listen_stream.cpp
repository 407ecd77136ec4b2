// The live listen of the Cloud Firestore plug-in, reached through its channels, against a Listen
// stream the test plays: an in-process gRPC server on loopback that records each stream's
// requests and sends what the test gives it, so that what a service may send (resets, existence
// filters, several targets) can be sent exactly. Authentication is a loopback stub that answers
// every request as a sign-in of one verified user.
#include "firebase_plugins.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "stub_http_server.h"

#include <firestore_listen.grpc.pb.h>
#include <grpcpp/grpcpp.h>

#include <QTest>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

using namespace quillory;
using nlohmann::json;
namespace v1 = google::firestore::v1;
namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;

// JSON values compared as their text, which also shows them when they differ.
#define QCOMPARE_JSON(actual, expected)                                                            \
    QCOMPARE(QString::fromStdString(json(actual).dump()),                                          \
             QString::fromStdString(json(expected).dump()))

namespace {

constexpr char kDatabase[] = "projects/demo-quillory/databases/(default)";
const std::string kDocuments = std::string(kDatabase) + "/documents";
const std::string kUser = kDocuments + "/users/u1";

// The Listen service as the test plays it. Each stream reads the targets it is opened with (as
// many as `targetsPerStream`), then sends what the test queues for it until the test ends it
// or the client goes.
class ScriptedListen final : public v1::Firestore::Service
{
public:
    struct Stream
    {
        std::vector<v1::ListenRequest> requests;
        std::deque<v1::ListenResponse> outbox;
        std::optional<grpc::Status> end;
        bool over = false;
    };

    int targetsPerStream = 1;

    grpc::Status
    Listen(grpc::ServerContext *context,
           grpc::ServerReaderWriter<v1::ListenResponse, v1::ListenRequest> *call) override
    {
        std::shared_ptr<Stream> stream = std::make_shared<Stream>();
        for (int i = 0; i < targetsPerStream; ++i) {
            v1::ListenRequest request;
            if (!call->Read(&request))
                return grpc::Status::CANCELLED;
            std::lock_guard lock(m_mutex);
            stream->requests.push_back(request);
        }
        {
            std::lock_guard lock(m_mutex);
            m_streams.push_back(stream);
        }
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
            if (context->IsCancelled())
                break;
            while (!stream->outbox.empty()) {
                v1::ListenResponse response = std::move(stream->outbox.front());
                stream->outbox.pop_front();
                lock.unlock();
                call->Write(response);
                lock.lock();
            }
            if (stream->end) {
                stream->over = true;
                return *stream->end;
            }
        }
        stream->over = true;
        return grpc::Status::CANCELLED;
    }

    std::size_t streams()
    {
        std::lock_guard lock(m_mutex);
        return m_streams.size();
    }
    // The requests stream `i` was opened with.
    std::vector<v1::ListenRequest> requests(std::size_t i)
    {
        std::lock_guard lock(m_mutex);
        return m_streams.at(i)->requests;
    }
    void send(std::size_t i, v1::ListenResponse response)
    {
        std::lock_guard lock(m_mutex);
        m_streams.at(i)->outbox.push_back(std::move(response));
        m_wake.notify_all();
    }
    void end(std::size_t i, grpc::Status status)
    {
        std::lock_guard lock(m_mutex);
        m_streams.at(i)->end = std::move(status);
        m_wake.notify_all();
    }
    bool over(std::size_t i)
    {
        std::lock_guard lock(m_mutex);
        return m_streams.at(i)->over;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::shared_ptr<Stream>> m_streams;
};

// What the service sends.
v1::ListenResponse targetChange(v1::TargetChange::TargetChangeType type, std::vector<int> ids,
                                const std::string &resumeToken = {}, bool readTime = false)
{
    v1::ListenResponse r;
    v1::TargetChange *change = r.mutable_target_change();
    change->set_target_change_type(type);
    for (int id : ids)
        change->add_target_ids(id);
    if (!resumeToken.empty())
        change->set_resume_token(resumeToken);
    if (readTime)
        change->mutable_read_time()->set_seconds(1700000000);
    return r;
}

// The global NO_CHANGE that closes a consistent snapshot.
v1::ListenResponse snapshot(const std::string &resumeToken)
{
    return targetChange(v1::TargetChange::NO_CHANGE, {}, resumeToken, true);
}

v1::ListenResponse paste(const std::string &id, std::int64_t postDate, std::vector<int> ids = {1})
{
    v1::ListenResponse r;
    v1::DocumentChange *change = r.mutable_document_change();
    v1::Document *d = change->mutable_document();
    d->set_name(kUser + "/pastes/" + id);
    (*d->mutable_fields())["postDate"].set_integer_value(postDate);
    for (int t : ids)
        change->add_target_ids(t);
    return r;
}

v1::ListenResponse settings(bool autoPaste, bool autoDeleteWhenFull, int target = 2)
{
    v1::ListenResponse r;
    v1::DocumentChange *change = r.mutable_document_change();
    v1::Document *d = change->mutable_document();
    d->set_name(kUser);
    (*d->mutable_fields())["autoPaste"].set_boolean_value(autoPaste);
    (*d->mutable_fields())["autoDeleteWhenFull"].set_boolean_value(autoDeleteWhenFull);
    (*d->mutable_fields())["storageUsed"].set_integer_value(0);
    change->add_target_ids(target);
    return r;
}

v1::ListenResponse deleted(const std::string &name, std::vector<int> ids)
{
    v1::ListenResponse r;
    r.mutable_document_delete()->set_document(name);
    for (int t : ids)
        r.mutable_document_delete()->add_removed_target_ids(t);
    return r;
}

v1::ListenResponse filter(int target, int count)
{
    v1::ListenResponse r;
    r.mutable_filter()->set_target_id(target);
    r.mutable_filter()->set_count(count);
    return r;
}

} // namespace

class TestListenStream : public QObject
{
    Q_OBJECT

    ScriptedListen m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;
    std::unique_ptr<testsupport::StubHttpServer> m_auth;
    std::unique_ptr<engine::Messenger> m_messenger;
    std::vector<json> m_changes;
    std::vector<json> m_documents;
    std::vector<json> m_states;
    std::size_t m_streamsBefore = 0;

    json call(const char *channel, const char *method, json args = json::object())
    {
        std::optional<engine::MethodResponse> answer;
        m_messenger->invokeMethod(channel, method, std::move(args),
                                  [&](const engine::MethodResponse &r) { answer = r; });
        if (!QTest::qWaitFor([&] { return answer.has_value(); }, 30000))
            throw std::runtime_error(std::string(method) + ": no answer");
        if (!answer->ok)
            throw std::runtime_error(std::string(method) + ": " + answer->code + " " +
                                     answer->message);
        return answer->value;
    }

    // The texts of the last result: the pastes' ids, in the order reported.
    static QStringList ids(const json &change)
    {
        QStringList out;
        for (const json &d : change[firestore::kDocuments])
            out << QString::fromStdString(d[firestore::kId].get<std::string>());
        return out;
    }

    void listenToPastes(json extra = json::object())
    {
        json args = {{firestore::kCollectionPath, "users/u1/pastes"},
                     {firestore::kOrderBy, "postDate"},
                     {firestore::kDescending, true},
                     {firestore::kLimit, 0}};
        args.update(extra);
        call(firestore::kChannel, firestore::kListen, args);
    }

    // Waits for the next stream the client opens; its index.
    std::size_t nextStream()
    {
        const std::size_t want = m_streamsBefore + 1;
        if (!QTest::qWaitFor([&] { return m_service.streams() >= want; }, 60000))
            throw std::runtime_error("the client opened no stream");
        m_streamsBefore = want;
        return want - 1;
    }

    // The target a stream's request adds.
    v1::Target target(std::size_t stream, std::size_t request = 0)
    {
        return m_service.requests(stream).at(request).add_target();
    }

private slots:
    void initTestCase()
    {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &m_port);
        builder.RegisterService(&m_service);
        m_server = builder.BuildAndStart();
        QVERIFY(m_server && m_port > 0);
    }

    void cleanupTestCase()
    {
        m_messenger.reset();
        m_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    }

    void init()
    {
        m_changes.clear();
        m_documents.clear();
        m_states.clear();
        m_service.targetsPerStream = 1;
        m_auth = std::make_unique<testsupport::StubHttpServer>();
        // One answer for every request: a sign-in and the account's lookup alike.
        m_auth->answer =
            json{{"idToken", "id-token"}, {"refreshToken", "refresh-token"},
                 {"localId", "u1"},       {"email", "a@example.com"},
                 {"expiresIn", "3600"},   {"users", {{{"localId", "u1"}, {"emailVerified", true}}}}}
                .dump()
                .c_str();
        m_messenger = std::make_unique<engine::Messenger>();
        firebase::registerFirebasePlugins(m_messenger.get());
        m_messenger->setMethodHandler(
            firestore::kEventsChannel,
            [this](const std::string &method, const json &args, engine::MethodReply reply) {
                if (method == firestore::kListenChanged)
                    m_changes.push_back(args);
                else if (method == firestore::kListenDocument)
                    // null for a document refused
                    m_documents.push_back(args.value(firestore::kDocument, json()));
                else if (method == firestore::kListenState)
                    m_states.push_back(args);
                reply.success();
            });
        const QString authOrigin = m_auth->base().section('/', 0, 2);
        call(core::kChannel, core::kInitializeApp,
             {{core::kApiKey, "test-key"},
              {core::kProjectId, "demo-quillory"},
              {core::kServiceOrigin, authOrigin.toStdString()},
              {core::kListenOrigin, "http://127.0.0.1:" + std::to_string(m_port)}});
        call(auth::kChannel, auth::kSignInWithEmailAndPassword,
             {{auth::kEmail, "a@example.com"}, {auth::kPassword, "secret"}});
    }

    void cleanup()
    {
        if (m_messenger)
            call(firestore::kChannel, firestore::kStopListen);
        m_messenger.reset();
        // Every stream of the test is over before the next test counts its own.
        for (std::size_t i = 0; i < m_service.streams(); ++i)
            QTRY_VERIFY_WITH_TIMEOUT(m_service.over(i), 30000);
        m_streamsBefore = m_service.streams();
    }

    // A listen that comes back after a lost stream resumes from its token, and whatever left
    // the query meanwhile goes as the service says it: the target reset and sent again, or an
    // existence filter whose count differs from what the client holds, which sends the client
    // back to listening from nothing. In the same stream a snapshot may follow the filter
    // (Firestore sends one); it reports nothing and gives no token to resume from.
    void aResumedListenDropsWhatLeftWhileAway_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("reset") << true;
        QTest::newRow("existence filter") << false;
    }

    void aResumedListenDropsWhatLeftWhileAway()
    {
        QFETCH(bool, reset);
        listenToPastes();
        const std::size_t first = nextStream();
        QVERIFY(target(first).resume_token().empty());
        m_service.send(first, targetChange(v1::TargetChange::ADD, {1}));
        m_service.send(first, paste("a", 100));
        m_service.send(first, paste("b", 200));
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {1}, "token-1"));
        m_service.send(first, snapshot("token-1"));
        QTRY_COMPARE(m_changes.size(), std::size_t(1));
        QCOMPARE(ids(m_changes[0]), (QStringList{"b", "a"}));

        m_service.end(first, grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
        const std::size_t second = nextStream();
        QCOMPARE(target(second).resume_token(), std::string("token-1"));
        QCOMPARE(target(second).expected_count().value(), 2);
        // b was deleted while the client was away.
        if (reset) {
            m_service.send(second, targetChange(v1::TargetChange::RESET, {1}));
            m_service.send(second, paste("a", 100));
            m_service.send(second, targetChange(v1::TargetChange::CURRENT, {1}, "token-2"));
            m_service.send(second, snapshot("token-2"));
        } else {
            m_service.send(second, filter(1, 1));
            m_service.send(second, snapshot("token-2"));
            const std::size_t third = nextStream();
            QVERIFY(target(third).resume_token().empty());
            m_service.send(third, paste("a", 100));
            m_service.send(third, targetChange(v1::TargetChange::CURRENT, {1}, "token-3"));
            m_service.send(third, snapshot("token-3"));
        }
        QTRY_COMPARE(m_changes.size(), std::size_t(2));
        QCOMPARE(ids(m_changes[1]), QStringList{"a"});
        QTest::qWait(300);
        QCOMPARE(m_changes.size(), std::size_t(2));
    }

    // An existence filter on a stream that is current: a count that agrees changes nothing; one
    // that differs sends the client back to listening from nothing at once, and the snapshot
    // that follows the filter on the old stream neither reports the emptied result nor gives a
    // token to resume from (which would leave the result empty for good).
    void aFilterOnACurrentStream_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("agrees") << 1;
        QTest::newRow("differs") << 0;
    }

    void aFilterOnACurrentStream()
    {
        QFETCH(int, count);
        listenToPastes();
        const std::size_t first = nextStream();
        m_service.send(first, paste("a", 100));
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {1}, "token-1"));
        QTRY_COMPARE(m_changes.size(), std::size_t(1));
        m_service.send(first, filter(1, count));
        m_service.send(first, snapshot("token-2"));
        if (count == 1) {
            m_service.send(first, paste("b", 200));
            m_service.send(first, snapshot("token-3"));
            QTRY_COMPARE(m_changes.size(), std::size_t(2));
            QCOMPARE(ids(m_changes[1]), (QStringList{"b", "a"}));
            QCOMPARE(m_service.streams(), first + 1);
            return;
        }
        const std::size_t second = nextStream();
        QVERIFY(target(second).resume_token().empty());
        QCOMPARE(m_changes.size(), std::size_t(1));
        m_service.send(second, paste("a", 100));
        m_service.send(second, targetChange(v1::TargetChange::CURRENT, {1}, "token-3"));
        m_service.send(second, snapshot("token-3"));
        QTest::qWait(300);
        // The same result as before: not told again.
        QCOMPARE(m_changes.size(), std::size_t(1));
    }

    // The pastes and the settings document as two targets of one stream: each result is told on
    // its own event, once per change; "live" once both are current; the document's deletion
    // tells that it does not exist. Resumed, each target has its own token, and a filter on one
    // sends that one alone back to nothing.
    void theSettingsDocumentIsASecondTarget()
    {
        m_service.targetsPerStream = 2;
        listenToPastes({{firestore::kDocumentPath, "users/u1"}});
        const std::size_t first = nextStream();
        QCOMPARE(target(first, 0).target_id(), 1);
        QVERIFY(target(first, 0).has_query());
        QCOMPARE(target(first, 1).target_id(), 2);
        QCOMPARE(target(first, 1).documents().documents_size(), 1);
        QCOMPARE(target(first, 1).documents().documents(0), kUser);
        QCOMPARE(m_service.requests(first).at(1).database(), std::string(kDatabase));

        m_service.send(first, paste("a", 100));
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {1}, "pastes-1"));
        QTRY_COMPARE(m_changes.size(), std::size_t(1));
        QVERIFY(m_states.empty());
        m_service.send(first, settings(false, true));
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {2}, "settings-1"));
        m_service.send(first, snapshot("both-1"));
        QTRY_COMPARE(m_documents.size(), std::size_t(1));
        QCOMPARE_JSON(m_documents[0][firestore::kId], "u1");
        QCOMPARE_JSON(m_documents[0][firestore::kExists], true);
        QCOMPARE_JSON(m_documents[0][firestore::kFields]["autoPaste"], false);
        QTRY_COMPARE(m_states.size(), std::size_t(1));
        QCOMPARE_JSON(m_states[0][firestore::kState], firestore::kLive);
        QCOMPARE_JSON(m_states[0][firestore::kQuery], true);

        // Another computer turns Auto Paste on: the document alone is told.
        m_service.send(first, settings(true, true));
        m_service.send(first, snapshot("both-2"));
        QTRY_COMPARE(m_documents.size(), std::size_t(2));
        QCOMPARE_JSON(m_documents[1][firestore::kFields]["autoPaste"], true);
        QCOMPARE(m_changes.size(), std::size_t(1));

        m_service.end(first, grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
        const std::size_t second = nextStream();
        QCOMPARE(target(second, 0).resume_token(), std::string("both-2"));
        QCOMPARE(target(second, 1).resume_token(), std::string("both-2"));
        m_service.send(second, filter(1, 0));
        const std::size_t third = nextStream();
        QVERIFY(target(third, 0).resume_token().empty());
        QCOMPARE(target(third, 1).resume_token(), std::string("both-2"));
        m_service.send(third, targetChange(v1::TargetChange::CURRENT, {1, 2}, "both-3"));
        m_service.send(third, snapshot("both-3"));
        QTRY_COMPARE(m_changes.size(), std::size_t(2));
        QCOMPARE(ids(m_changes[1]), QStringList{});

        m_service.send(third, deleted(kUser, {2}));
        m_service.send(third, snapshot("both-4"));
        QTRY_COMPARE(m_documents.size(), std::size_t(3));
        QCOMPARE_JSON(m_documents[2], json({{firestore::kId, "u1"}, {firestore::kExists, false}}));
        QTest::qWait(300);
        QCOMPARE(m_documents.size(), std::size_t(3));
        QCOMPARE(m_changes.size(), std::size_t(2));
    }

    // The service refuses the document beside the query (here the account's bound on listens)
    // and keeps the stream: the query goes on alone on it, "live" once it is current, and the
    // module hears that the document is not followed. No stream is opened again for it.
    void aRefusedDocumentLeavesTheQuery()
    {
        m_service.targetsPerStream = 2;
        listenToPastes({{firestore::kDocumentPath, "users/u1"}});
        const std::size_t first = nextStream();
        m_service.send(first, paste("a", 100));
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {1}, "pastes-1"));
        v1::ListenResponse removed = targetChange(v1::TargetChange::REMOVE, {2});
        removed.mutable_target_change()->mutable_cause()->set_code(
            int(grpc::StatusCode::RESOURCE_EXHAUSTED));
        removed.mutable_target_change()->mutable_cause()->set_message("Too many live listens.");
        m_service.send(first, removed);
        QTRY_COMPARE(m_documents.size(), std::size_t(1));
        QCOMPARE_JSON(m_documents[0], json());
        QTRY_COMPARE(m_states.size(), std::size_t(1));
        QCOMPARE_JSON(m_states[0][firestore::kState], firestore::kLive);
        QCOMPARE(m_changes.size(), std::size_t(1));

        m_service.send(first, paste("b", 200));
        m_service.send(first, snapshot("pastes-2"));
        QTRY_COMPARE(m_changes.size(), std::size_t(2));
        QCOMPARE(ids(m_changes[1]), (QStringList{"b", "a"}));
        QCOMPARE(m_service.streams(), first + 1);
        QCOMPARE(m_states.size(), std::size_t(1));
    }

    // The document alone: one target, and the states say the listen holds no query.
    void theSettingsDocumentAlone()
    {
        call(firestore::kChannel, firestore::kListen, {{firestore::kDocumentPath, "users/u1"}});
        const std::size_t first = nextStream();
        QCOMPARE(target(first).target_id(), 2);
        QCOMPARE(target(first).documents().documents(0), kUser);
        m_service.send(first, targetChange(v1::TargetChange::CURRENT, {2}, "settings-1"));
        QTRY_COMPARE(m_documents.size(), std::size_t(1));
        QCOMPARE_JSON(m_documents[0][firestore::kExists], false);
        QTRY_COMPARE(m_states.size(), std::size_t(1));
        QCOMPARE_JSON(m_states[0][firestore::kQuery], false);
        QVERIFY(m_changes.empty());

        m_service.end(first, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
        QTRY_COMPARE(m_states.size(), std::size_t(2));
        QCOMPARE_JSON(m_states[1][firestore::kState], firestore::kEnded);
        QCOMPARE_JSON(m_states[1][firestore::kCode], "permission-denied");
        QCOMPARE_JSON(m_states[1][firestore::kQuery], false);
    }

    void argumentsThatCannotWork_data()
    {
        QTest::addColumn<QString>("args");
        QTest::newRow("neither") << R"({"limit": 1})";
        QTest::newRow("document path of a collection") << R"({"documentPath": "users"})";
        QTest::newRow("collection without order") << R"({"collectionPath": "users/u1/pastes"})";
    }

    void argumentsThatCannotWork()
    {
        QFETCH(QString, args);
        std::optional<engine::MethodResponse> answer;
        m_messenger->invokeMethod(firestore::kChannel, firestore::kListen,
                                  json::parse(args.toStdString()),
                                  [&](const engine::MethodResponse &r) { answer = r; });
        QTRY_VERIFY(answer.has_value());
        QVERIFY(!answer->ok);
        QCOMPARE(answer->code, std::string("invalid-argument"));
    }
};

QTEST_MAIN(TestListenStream)
#include "tst_listen_stream.moc"

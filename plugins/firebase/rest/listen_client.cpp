#include "listen_client.h"

#include "firestore_client.h"
#include "firestore_values.h"

#include <firestore_listen.grpc.pb.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/grpcpp.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace quillory::firebase {

using nlohmann::json;
namespace v1 = google::firestore::v1;
namespace firestore = contract::cloud_firestore;

namespace {

// The targets of a stream: the query and the document.
constexpr int kQueryTarget = 1;
constexpr int kDocumentTarget = 2;

// Firestore's gRPC values to the REST API's typed JSON, which firestore_values reads into plain
// JSON: one reading for both transports.
json restValue(const v1::Value &value);

json restFields(const google::protobuf::Map<std::string, v1::Value> &fields)
{
    json out = json::object();
    for (const auto &[name, value] : fields)
        out[name] = restValue(value);
    return out;
}

json restValue(const v1::Value &value)
{
    switch (value.value_type_case()) {
    case v1::Value::kBooleanValue:
        return {{"booleanValue", value.boolean_value()}};
    case v1::Value::kIntegerValue:
        return {{"integerValue", std::to_string(value.integer_value())}};
    case v1::Value::kDoubleValue: {
        const double d = value.double_value();
        if (std::isnan(d))
            return {{"doubleValue", "NaN"}};
        if (std::isinf(d))
            return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
        return {{"doubleValue", d}};
    }
    case v1::Value::kTimestampValue:
        return {{"timestampValue",
                 google::protobuf::util::TimeUtil::ToString(value.timestamp_value())}};
    case v1::Value::kStringValue:
        return {{"stringValue", value.string_value()}};
    case v1::Value::kBytesValue: {
        const std::string &bytes = value.bytes_value();
        return {{"bytesValue", QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))
                                   .toBase64()
                                   .toStdString()}};
    }
    case v1::Value::kReferenceValue:
        return {{"referenceValue", value.reference_value()}};
    case v1::Value::kArrayValue: {
        json values = json::array();
        for (const v1::Value &item : value.array_value().values())
            values.push_back(restValue(item));
        return {{"arrayValue", {{"values", std::move(values)}}}};
    }
    case v1::Value::kMapValue:
        return {{"mapValue", {{"fields", restFields(value.map_value().fields())}}}};
    case v1::Value::kNullValue:
    case v1::Value::VALUE_TYPE_NOT_SET:
    default:
        return {{"nullValue", nullptr}};
    }
}

// {id, exists, fields} as the REST query answers it.
json documentJson(const v1::Document &document)
{
    const std::string &name = document.name();
    const auto slash = name.rfind('/');
    return {{firestore::kId, slash == std::string::npos ? name : name.substr(slash + 1)},
            {firestore::kExists, true},
            {firestore::kFields, fromFirestoreFields(restFields(document.fields()))}};
}

std::vector<int> idsOf(const google::protobuf::RepeatedField<int32_t> &ids)
{
    return {ids.begin(), ids.end()};
}

// The document target's result: the document, or that there is none.
json documentResult(const std::map<std::string, json> &documents, const std::string &name)
{
    if (const auto it = documents.find(name); it != documents.end())
        return it->second;
    const auto slash = name.rfind('/');
    return {{firestore::kId, slash == std::string::npos ? name : name.substr(slash + 1)},
            {firestore::kExists, false}};
}

// The system's trusted roots as PEM, for TLS to the service.
std::string systemRoots()
{
    QByteArray pem;
    for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates())
        pem += certificate.toPem();
    return pem.toStdString();
}

} // namespace

// The way from gRPC's threads to this client's thread. Cleared when the client goes; a report
// posted before is dropped by Qt with the client's QObject.
struct ListenClient::Mailbox
{
    std::mutex mutex;
    QObject *target = nullptr;

    template <typename F> void post(F &&f)
    {
        std::lock_guard lock(mutex);
        if (target)
            QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::QueuedConnection);
    }
};

class ListenStream;

// The running stream, for cancelling it from this client's thread; cleared when gRPC is done
// with it.
struct ListenClient::StreamHandle
{
    std::mutex mutex;
    ListenStream *stream = nullptr;
};

// Every live listen of the process runs on one completion queue with one thread of ours
// waiting on it. gRPC's callback API would do the same on threads of its own that wake every
// second or so whether or not anything happens; this thread wakes only for the stream's events.
// Like the channels, the queue and its thread last as long as the process.
class ListenQueue
{
public:
    // What a finished operation on the queue calls, with gRPC's `ok`.
    struct Step
    {
        virtual ~Step() = default;
        virtual void finished(bool ok) = 0;
    };

    static grpc::CompletionQueue *get()
    {
        static ListenQueue *queue = new ListenQueue;
        return &queue->m_queue;
    }

private:
    ListenQueue()
        : m_thread([this] {
            void *tag = nullptr;
            bool ok = false;
            while (m_queue.Next(&tag, &ok))
                static_cast<Step *>(tag)->finished(ok);
        })
    {
        m_thread.detach();
    }

    grpc::CompletionQueue m_queue;
    std::thread m_thread;
};

// One Listen call, driven on the queue's thread. It deletes itself once gRPC has finished with
// every operation it started.
class ListenStream final
{
public:
    ListenStream(std::shared_ptr<grpc::Channel> channel,
                 std::shared_ptr<ListenClient::Mailbox> mailbox,
                 std::shared_ptr<ListenClient::StreamHandle> handle, std::uint64_t id,
                 std::function<void(std::uint64_t, std::shared_ptr<v1::ListenResponse>)> onResponse,
                 std::function<void(std::uint64_t, int, std::string)> onDone)
        : m_channel(std::move(channel))
        , m_stub(v1::Firestore::NewStub(m_channel))
        , m_mailbox(std::move(mailbox))
        , m_handle(std::move(handle))
        , m_id(id)
        , m_onResponse(std::move(onResponse))
        , m_onDone(std::move(onDone))
    {}

    // `requests` (one per target) are written in turn, each once the one before has gone.
    void start(const std::string &token, std::vector<v1::ListenRequest> requests)
    {
        m_requests = std::move(requests);
        m_context.AddMetadata("authorization", "Bearer " + token);
        m_context.AddMetadata("google-cloud-resource-prefix", m_requests.front().database());
        {
            std::lock_guard lock(m_handle->mutex);
            m_handle->stream = this;
        }
        std::lock_guard lock(m_mutex);
        m_call = m_stub->PrepareAsyncListen(&m_context, ListenQueue::get());
        begin(m_started);
        m_call->StartCall(&m_started);
    }

    // From any thread: gRPC ends the call, and the queue reports each operation as failed.
    void cancel() { m_context.TryCancel(); }

private:
    struct Op final : ListenQueue::Step
    {
        Op(ListenStream *stream, void (ListenStream::*handler)(bool))
            : stream(stream)
            , handler(handler)
        {}
        void finished(bool ok) override { stream->step(*this, ok); }
        ListenStream *stream;
        void (ListenStream::*handler)(bool);
    };

    // Called with m_mutex held.
    void begin(Op &) { ++m_pending; }

    void step(Op &op, bool ok)
    {
        std::unique_lock lock(m_mutex);
        --m_pending;
        (this->*op.handler)(ok);
        const bool over = m_done && m_pending == 0;
        lock.unlock();
        if (over)
            delete this;
    }

    void onStarted(bool ok)
    {
        if (!ok)
            return finish();
        writeNext();
        read();
    }

    void writeNext()
    {
        if (m_nextWrite >= m_requests.size())
            return;
        begin(m_written);
        m_call->Write(m_requests[m_nextWrite++], &m_written);
    }

    // A write that failed is followed by the read failing: the stream is over.
    void onWritten(bool ok)
    {
        if (ok)
            writeNext();
    }

    void read()
    {
        begin(m_read);
        m_call->Read(&m_response, &m_read);
    }

    void onRead(bool ok)
    {
        if (!ok)
            return finish(); // the server ended the stream, or it broke
        auto response = std::make_shared<v1::ListenResponse>();
        response->Swap(&m_response);
        m_mailbox->post([f = m_onResponse, id = m_id, response] { f(id, response); });
        read();
    }

    void finish()
    {
        begin(m_finished);
        m_call->Finish(&m_status, &m_finished);
    }

    void onFinished(bool)
    {
        {
            std::lock_guard lock(m_handle->mutex);
            if (m_handle->stream == this)
                m_handle->stream = nullptr;
        }
        m_mailbox->post([f = m_onDone, id = m_id, code = static_cast<int>(m_status.error_code()),
                         message = m_status.error_message()] { f(id, code, message); });
        m_done = true;
    }

    std::shared_ptr<grpc::Channel> m_channel;
    std::unique_ptr<v1::Firestore::Stub> m_stub;
    std::shared_ptr<ListenClient::Mailbox> m_mailbox;
    std::shared_ptr<ListenClient::StreamHandle> m_handle;
    std::uint64_t m_id;
    std::function<void(std::uint64_t, std::shared_ptr<v1::ListenResponse>)> m_onResponse;
    std::function<void(std::uint64_t, int, std::string)> m_onDone;
    grpc::ClientContext m_context;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<v1::ListenRequest, v1::ListenResponse>> m_call;
    std::vector<v1::ListenRequest> m_requests;
    std::size_t m_nextWrite = 0;
    v1::ListenResponse m_response;
    grpc::Status m_status;

    // The queue reports the operations of one stream one at a time, but the first can come
    // before start() has returned; the mutex orders them with it.
    std::mutex m_mutex;
    int m_pending = 0;
    bool m_done = false;
    Op m_started{this, &ListenStream::onStarted};
    Op m_written{this, &ListenStream::onWritten};
    Op m_read{this, &ListenStream::onRead};
    Op m_finished{this, &ListenStream::onFinished};
};

ListenClient::ListenClient(AuthClient *auth, Events events)
    : m_auth(auth)
    , m_events(std::move(events))
    , m_mailbox(std::make_shared<Mailbox>())
    , m_random(std::random_device{}())
{
    m_mailbox->target = this;
    m_retryTimer.setSingleShot(true);
    m_renewTimer.setSingleShot(true);
    // Coarse timers: a wait of seconds need not wake the process at the millisecond.
    m_retryTimer.setTimerType(Qt::CoarseTimer);
    m_renewTimer.setTimerType(Qt::CoarseTimer);
    QObject::connect(&m_retryTimer, &QTimer::timeout, this, [this] { connect(false); });
    QObject::connect(&m_renewTimer, &QTimer::timeout, this, [this] {
        // The token is close to its end: the same listen on a new stream with a fresh one. The
        // module hears nothing of it unless the result changed meanwhile.
        if (m_active && m_stream)
            connect(false);
    });
    m_auth->setSessionEndedObserver([this](const std::string &code) {
        if (!m_active)
            return;
        if (code == contract::firebase_auth::kNoCurrentUser)
            return end(code, "The user signed out.");
        end(code, "The session ended: the authentication service refused it.");
    });
}

ListenClient::~ListenClient()
{
    m_auth->setSessionEndedObserver({});
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->target = nullptr;
    }
    cancelStream();
}

void ListenClient::setEndpoints(std::shared_ptr<const Endpoints> endpoints)
{
    m_endpoints = std::move(endpoints);
}

std::optional<Error> ListenClient::listen(const Targets &what)
{
    if (!m_endpoints)
        return noAppError();
    const bool query = !what.collectionPath.isEmpty();
    const bool document = !what.documentPath.isEmpty();
    if (!query && !document)
        return Error{"invalid-argument", "The listen needs a collection or a document."};
    QStringList segments = what.collectionPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (query && (segments.isEmpty() || segments.size() % 2 == 0))
        return Error{"invalid-argument",
                     "\"" + what.collectionPath.toStdString() + "\" is not a collection path."};
    if (query && what.orderBy.isEmpty())
        return Error{"invalid-argument", "The listen needs a field to order by."};
    if (what.limit < 0)
        return Error{"invalid-argument", "The query limit is negative."};
    const QStringList documentSegments =
        what.documentPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (document && (documentSegments.isEmpty() || documentSegments.size() % 2 != 0))
        return Error{"invalid-argument",
                     "\"" + what.documentPath.toStdString() + "\" is not a document path."};
    if (auto target = m_endpoints->listenTarget(); !target.ok())
        return target.error();

    stop();
    m_withQuery = query;
    Active active;
    active.database =
        "projects/" + m_endpoints->options().projectId.toStdString() + "/databases/(default)";
    if (query) {
        active.shape = {what.orderBy.toStdString(), what.descending, what.limit};
        active.collectionId = segments.takeLast().toStdString();
        active.parent = m_endpoints->firestoreName(segments.join(QLatin1Char('/'))).toStdString();
        active.targets[kQueryTarget].id = kQueryTarget;
    }
    if (document) {
        Target &t = active.targets[kDocumentTarget];
        t.id = kDocumentTarget;
        t.documentName =
            m_endpoints->firestoreName(documentSegments.join(QLatin1Char('/'))).toStdString();
    }
    m_active = std::move(active);
    connect(false);
    return std::nullopt;
}

void ListenClient::stop()
{
    ++m_listenGeneration;
    m_active.reset();
    m_retryTimer.stop();
    m_renewTimer.stop();
    cancelStream();
}

void ListenClient::cancelStream()
{
    ++m_streamId; // whatever the old stream still reports is dropped
    if (!m_stream)
        return;
    std::lock_guard lock(m_stream->mutex);
    if (m_stream->stream)
        m_stream->stream->cancel();
    m_stream.reset();
}

void ListenClient::connect(bool forceFreshToken)
{
    if (!m_active)
        return;
    m_retryTimer.stop();
    m_renewTimer.stop();
    if (!m_auth->currentUser())
        return end(contract::firebase_auth::kNoCurrentUser, "Nobody is signed in.");
    const std::uint64_t generation = m_listenGeneration;
    m_auth->getIdToken(forceFreshToken, [this, generation](Result<QString> token) {
        if (generation != m_listenGeneration || !m_active)
            return;
        if (!token.ok()) {
            const std::string &code = token.error().code;
            if (code == contract::firebase_auth::kNoCurrentUser ||
                contract::firebase_auth::endsSession(code))
                return end(code, token.error().message);
            return lost(code, token.error().message);
        }
        openStream(token.value());
    });
}

std::shared_ptr<grpc::Channel> ListenClient::channel(const Endpoints::ListenTarget &target)
{
    const std::string key = (target.tls ? "tls:" : "plain:") + target.address;
    if (m_channel && key == m_channelKey)
        return m_channel;
    // One channel per address for the whole process, never released: a stream's end can come
    // after its client is gone, and gRPC 1.51 aborts when the last reference to a channel drops
    // on its own callback thread (the callback queue is released from within itself). The
    // program uses one or two addresses in its life.
    static std::mutex mutex;
    static auto *channels = new std::map<std::string, std::shared_ptr<grpc::Channel>>();
    std::lock_guard lock(mutex);
    if (const auto it = channels->find(key); it != channels->end()) {
        m_channel = it->second;
        m_channelKey = key;
        return m_channel;
    }
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (target.tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = systemRoots();
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments arguments;
    // A connection that died without a word (a suspend, a network that went away) is noticed
    // by a ping now and then; not more often than servers accept by default (5 minutes).
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 330000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
    // Reconnecting is this client's to pace (backoff with jitter), not the channel's.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    m_channel = grpc::CreateCustomChannel(target.address, credentials, arguments);
    m_channelKey = key;
    (*channels)[key] = m_channel;
    return m_channel;
}

void ListenClient::openStream(const QString &token)
{
    cancelStream();
    auto target = m_endpoints->listenTarget();
    if (!target.ok())
        return end(target.error().code, target.error().message);
    Active &a = *m_active;
    std::vector<v1::ListenRequest> requests;
    for (auto &[id, target] : a.targets) {
        target.current = false;
        target.pendingResumeToken.clear();
        if (target.resumeToken.empty())
            target.documents.clear();

        v1::ListenRequest &request = requests.emplace_back();
        request.set_database(a.database);
        v1::Target *t = request.mutable_add_target();
        t->set_target_id(id);
        if (!target.resumeToken.empty()) {
            t->set_resume_token(target.resumeToken);
            // What the service's count in an existence filter is held against.
            t->mutable_expected_count()->set_value(
                static_cast<std::int32_t>(target.documents.size()));
        }
        if (!target.documentName.empty()) {
            t->mutable_documents()->add_documents(target.documentName);
            continue;
        }
        v1::Target::QueryTarget *query = t->mutable_query();
        query->set_parent(a.parent);
        v1::StructuredQuery *structured = query->mutable_structured_query();
        structured->add_from()->set_collection_id(a.collectionId);
        v1::StructuredQuery::Order *order = structured->add_order_by();
        order->mutable_field()->set_field_path(
            FirestoreClient::quoteFieldPath(QString::fromStdString(a.shape.orderBy)).toStdString());
        order->set_direction(a.shape.descending ? v1::StructuredQuery::DESCENDING
                                                : v1::StructuredQuery::ASCENDING);
        if (a.shape.limit > 0)
            structured->mutable_limit()->set_value(a.shape.limit);
    }

    const std::uint64_t id = ++m_streamId;
    m_stream = std::make_shared<StreamHandle>();
    auto *stream = new ListenStream(
        channel(target.value()), m_mailbox, m_stream, id,
        [this](std::uint64_t stream, std::shared_ptr<v1::ListenResponse> response) {
            onResponse(stream, *response);
        },
        [this](std::uint64_t stream, int status, std::string message) {
            onStreamDone(stream, status, message);
        });
    stream->start(token.toStdString(), std::move(requests));
    scheduleTokenRenewal();
}

void ListenClient::scheduleTokenRenewal()
{
    const auto expiresAt = m_auth->idTokenExpiresAtMs();
    if (!expiresAt)
        return;
    // Just after the auth client would refresh it on its own, so that the next request for a
    // token gives a fresh one; a token that lives shorter than that margin halfway through.
    const std::int64_t left = *expiresAt - m_auth->now();
    const std::int64_t in = left - std::min(AuthClient::kRefreshMarginMs, left / 2) + 1000;
    m_renewTimer.start(static_cast<int>(std::clamp<std::int64_t>(in, 1000, 24LL * 3600 * 1000)));
}

std::vector<ListenClient::Target *> ListenClient::named(const std::vector<int> &ids)
{
    std::vector<Target *> out;
    for (auto &[id, target] : m_active->targets)
        if (ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end())
            out.push_back(&target);
    return out;
}

void ListenClient::onResponse(std::uint64_t stream, const v1::ListenResponse &response)
{
    if (stream != m_streamId || !m_active)
        return;
    Active &a = *m_active;
    switch (response.response_type_case()) {
    case v1::ListenResponse::kTargetChange: {
        const v1::TargetChange &change = response.target_change();
        const std::vector<Target *> targets = named(idsOf(change.target_ids()));
        if (targets.empty())
            return;
        if (!change.resume_token().empty())
            for (Target *t : targets)
                t->pendingResumeToken = change.resume_token();
        switch (change.target_change_type()) {
        case v1::TargetChange::NO_CHANGE:
            // A snapshot of the whole stream: everything before it is consistent.
            if (change.target_ids().empty() && change.has_read_time())
                for (Target *t : targets)
                    if (t->current)
                        snapshot(*t);
            return;
        case v1::TargetChange::CURRENT: {
            for (Target *t : targets)
                t->current = true;
            a.retriedUnauthenticated = false;
            const bool all = std::all_of(a.targets.begin(), a.targets.end(),
                                         [](const auto &t) { return t.second.current; });
            if (all && !a.live) {
                a.live = true;
                a.attempt = 0;
                tellState(firestore::kLive);
            }
            // The state may have ended the listen (a receiver that stopped it).
            if (!m_active || stream != m_streamId)
                return;
            for (Target *t : targets)
                snapshot(*t);
            return;
        }
        case v1::TargetChange::RESET:
            // The service sends the target's whole result again: what is not in it has gone.
            for (Target *t : targets) {
                t->documents.clear();
                t->current = false;
            }
            return;
        case v1::TargetChange::REMOVE: {
            // The service dropped the target, e.g. one the rules refuse.
            const std::string code = change.has_cause()
                                         ? listen::codeFromGrpcStatus(change.cause().code())
                                         : std::string("cancelled");
            const std::string message =
                change.has_cause() ? change.cause().message() : "The service ended the listen.";
            // The document refused beside the query (the rules, the account's bound on
            // listens): the query goes on alone on the same stream, and the module hears that
            // the document is not followed. Listening again for it would only be refused again.
            const bool documentAlone =
                targets.size() == 1 && !targets.front()->documentName.empty();
            if (documentAlone && a.targets.size() > 1 && change.has_cause()) {
                a.targets.erase(kDocumentTarget);
                if (m_events.documentRefused)
                    m_events.documentRefused(code, message);
                if (!m_active || stream != m_streamId)
                    return;
                const bool all = std::all_of(a.targets.begin(), a.targets.end(),
                                             [](const auto &t) { return t.second.current; });
                if (all && !a.live) {
                    a.live = true;
                    a.attempt = 0;
                    tellState(firestore::kLive);
                }
                return;
            }
            cancelStream();
            return lost(code, message);
        }
        case v1::TargetChange::ADD:
        default:
            return;
        }
    }
    case v1::ListenResponse::kDocumentChange: {
        const v1::DocumentChange &change = response.document_change();
        const std::string &name = change.document().name();
        std::optional<json> document;
        try {
            document = documentJson(change.document());
        } catch (const std::exception &) {
            // A value this client cannot read: the document is left out, as the REST
            // query would fail on it; the rest of the result still counts.
        }
        for (const int id : change.target_ids()) {
            const auto it = a.targets.find(id);
            if (it == a.targets.end())
                continue;
            if (document)
                it->second.documents[name] = *document;
            else
                it->second.documents.erase(name);
        }
        for (const int id : change.removed_target_ids())
            if (const auto it = a.targets.find(id); it != a.targets.end())
                it->second.documents.erase(name);
        return;
    }
    case v1::ListenResponse::kDocumentDelete:
        // Gone from every target.
        for (auto &[id, target] : a.targets)
            target.documents.erase(response.document_delete().document());
        return;
    case v1::ListenResponse::kDocumentRemove:
        for (Target *t : named(idsOf(response.document_remove().removed_target_ids())))
            t->documents.erase(response.document_remove().document());
        return;
    case v1::ListenResponse::kFilter: {
        const auto it = a.targets.find(response.filter().target_id());
        if (it == a.targets.end() ||
            static_cast<std::size_t>(response.filter().count()) == it->second.documents.size())
            return;
        // The target's documents drifted from the service's (some left while the stream was
        // away): that target starts again from nothing, the others resume. Its result gate
        // keeps the module from hearing an unchanged result again.
        Target &t = it->second;
        t.resumeToken.clear();
        t.pendingResumeToken.clear();
        t.documents.clear();
        t.current = false;
        cancelStream();
        connect(false);
        return;
    }
    default:
        return;
    }
}

void ListenClient::snapshot(Target &target)
{
    if (!target.pendingResumeToken.empty())
        target.resumeToken = target.pendingResumeToken;
    if (target.documentName.empty()) {
        json result = listen::queryResult(target.documents, m_active->shape);
        if (target.gate.admit(result) && m_events.changed)
            m_events.changed(std::move(result));
        return;
    }
    json result = documentResult(target.documents, target.documentName);
    if (target.gate.admit(result) && m_events.document)
        m_events.document(std::move(result));
}

void ListenClient::onStreamDone(std::uint64_t stream, int status, const std::string &message)
{
    if (stream != m_streamId || !m_active)
        return;
    m_stream.reset();
    const std::string code = listen::codeFromGrpcStatus(status);
    if (code == "unauthenticated" && !m_active->retriedUnauthenticated) {
        // The token ran out or was revoked: once at once with a fresh one.
        m_active->retriedUnauthenticated = true;
        return connect(true);
    }
    lost(code, message.empty() ? "The listen's stream ended." : message);
}

void ListenClient::lost(const std::string &code, const std::string &message)
{
    if (!m_active)
        return;
    if (!listen::isRetryable(code))
        return end(code, message);
    Active &a = *m_active;
    m_renewTimer.stop();
    for (auto &[id, target] : a.targets)
        target.current = false;
    a.live = false;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int64_t delay = listen::retryDelayMs(a.attempt, unit(m_random));
    if (a.attempt < 16)
        ++a.attempt;
    tellState(firestore::kRetrying, code, message, delay);
    m_retryTimer.start(static_cast<int>(delay));
}

void ListenClient::end(const std::string &code, const std::string &message)
{
    stop();
    tellState(firestore::kEnded, code, message);
}

void ListenClient::tellState(const char *state, const std::string &code, const std::string &message,
                             std::int64_t retryInMs)
{
    if (!m_events.state)
        return;
    json j = {{firestore::kState, state}};
    if (!code.empty())
        j[firestore::kCode] = code;
    if (!message.empty())
        j[firestore::kMessage] = message;
    if (retryInMs >= 0)
        j[firestore::kRetryInMs] = retryInMs;
    j[firestore::kQuery] = m_withQuery;
    m_events.state(std::move(j));
}

} // namespace quillory::firebase

#include "services/listen_service.h"

#include "accounts/accounts.h"
#include "services/documents.h"
#include "services/listen_hub.h"
#include "shared/clock.h"
#include "shared/config.h"
#include "shared/encoding.h"
#include "shared/log.h"
#include "storage/store.h"

#include "firestore_listen.pb.h"

#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quillory::server {

namespace v1 = google::firestore::v1;
using json = nlohmann::json;

struct ListenService::Parts
{
    const Config &config;
    Accounts &accounts;
    Store &store;
    Documents &documents;
    ListenHub &hub;
    std::string database;  // projects/{project}/databases/(default)
    std::string usersRoot; // .../documents/users/
};

namespace {

// The most documents one target may ask for.
constexpr int kMaxLimit = 100;

// The size of the Listen port's reads while a connection is quiet (bytes).
constexpr int kListenReadChunk = 256;

void setTimestamp(google::protobuf::Timestamp &t, std::int64_t micros)
{
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    t.set_seconds(seconds);
    t.set_nanos(static_cast<std::int32_t>(rest * 1000));
}

// "2024-05-01T12:00:00.123456Z" (the form rfc3339() writes); nullopt otherwise.
std::optional<std::int64_t> parseRfc3339(const std::string &text)
{
    std::tm tm{};
    int fractionStart = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &fractionStart) != 6) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::int64_t micros = static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000;
    size_t i = static_cast<size_t>(fractionStart);
    if (i < text.size() && text[i] == '.') {
        std::int64_t scale = 100'000;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            micros += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    return micros;
}

// A typed value as the REST documents write it ({"integerValue":"5"}) to its protobuf form.
void toValue(const json &typed, v1::Value &out)
{
    if (!typed.is_object() || typed.size() != 1) {
        out.set_null_value(0);
        return;
    }
    const std::string &kind = typed.begin().key();
    const json &v = typed.begin().value();
    if (kind == "stringValue") {
        out.set_string_value(v.get<std::string>());
    } else if (kind == "integerValue") {
        out.set_integer_value(v.is_string() ? std::stoll(v.get<std::string>())
                                            : v.get<std::int64_t>());
    } else if (kind == "doubleValue") {
        if (v.is_number()) {
            out.set_double_value(v.get<double>());
        } else {
            std::string s = v.get<std::string>();
            out.set_double_value(s == "NaN"        ? std::nan("")
                                 : s == "Infinity" ? HUGE_VAL
                                                   : -HUGE_VAL);
        }
    } else if (kind == "booleanValue") {
        out.set_boolean_value(v.get<bool>());
    } else if (kind == "timestampValue") {
        setTimestamp(*out.mutable_timestamp_value(),
                     parseRfc3339(v.get<std::string>()).value_or(0));
    } else if (kind == "bytesValue") {
        out.set_bytes_value(base64Decode(v.get<std::string>()).value_or(""));
    } else if (kind == "referenceValue") {
        out.set_reference_value(v.get<std::string>());
    } else if (kind == "arrayValue") {
        auto *array = out.mutable_array_value();
        const json values = v.value("values", json::array());
        for (const auto &item : values) {
            toValue(item, *array->add_values());
        }
    } else if (kind == "mapValue") {
        auto *fields = out.mutable_map_value()->mutable_fields();
        const json members = v.value("fields", json::object());
        for (const auto &[name, item] : members.items()) {
            toValue(item, (*fields)[name]);
        }
    } else {
        out.set_null_value(0);
    }
}

// A paste exactly as its REST GET gives it.
void toDocument(const json &doc, v1::Document &out)
{
    out.set_name(doc.value("name", ""));
    auto *fields = out.mutable_fields();
    const json members = doc.value("fields", json::object());
    for (const auto &[name, typed] : members.items()) {
        toValue(typed, (*fields)[name]);
    }
    if (auto t = parseRfc3339(doc.value("createTime", ""))) {
        setTimestamp(*out.mutable_create_time(), *t);
    }
    if (auto t = parseRfc3339(doc.value("updateTime", ""))) {
        setTimestamp(*out.mutable_update_time(), *t);
    }
}

// Opaque to clients: the snapshot's read time. A stream that comes back with one gets the whole
// current result again (see addTarget).
std::string resumeToken(std::int64_t micros)
{
    std::string token = "q1";
    for (int shift = 56; shift >= 0; shift -= 8) {
        token.push_back(static_cast<char>((static_cast<std::uint64_t>(micros) >> shift) & 0xff));
    }
    return token;
}

bool hasUnknownFields(const google::protobuf::Message &m)
{
    return !m.GetReflection()->GetUnknownFields(m).empty();
}

class ListenStream final : public RpcCall, public std::enable_shared_from_this<ListenStream>
{
public:
    ListenStream(std::shared_ptr<ListenService::Parts> parts, std::shared_ptr<RpcStream> stream)
        : parts_(std::move(parts))
        , p_(*parts_)
        , stream_(std::move(stream))
    {}

    // On the transport thread that took the call, before anything else can reach this stream.
    void start(const RpcContext &context)
    {
        std::string header;
        auto found = context.metadata.find("authorization");
        if (found != context.metadata.end()) {
            header = found->second;
        }
        std::weak_ptr<ListenStream> weak = weak_from_this();
        p_.hub.post([weak, header] {
            if (auto me = weak.lock()) {
                me->authorize(header);
            }
        });
    }

    void onMessage(std::string message) override
    {
        auto request = std::make_shared<v1::ListenRequest>();
        if (!request->ParseFromString(message)) {
            return end({kRpcInvalidArgument, "The request could not be parsed."});
        }
        std::weak_ptr<ListenStream> weak = weak_from_this();
        p_.hub.post([weak, request] {
            if (auto me = weak.lock()) {
                me->handle(*request);
                me->stream_->requestNext();
            }
        });
    }

    // The client closed its side.
    void onHalfClose() override { end({kRpcOk, ""}); }
    void onDrained() override {}
    void onCancel() override
    {
        auto me = shared_from_this();
        p_.hub.post([me] { me->close(); });
    }

private:
    struct Target
    {
        int id = 0;
        int limit = 1;
        std::vector<std::string> pasteIds; // the current result, newest first
    };

    // Everything below runs on the hub's thread.

    void authorize(const std::string &header)
    {
        static const std::string scheme = "Bearer ";
        std::string token;
        if (header.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            token = header.substr(scheme.size());
        }
        if (token.empty()) {
            return end(RpcStatus{kRpcUnauthenticated,
                                    "Missing \"authorization: Bearer <ID token>\" metadata."});
        }
        AuthUser user;
        std::int64_t expires = 0;
        if (p_.accounts.authenticateToken(token, user, &expires) != AuthStatus::Ok) {
            return end(RpcStatus{kRpcUnauthenticated,
                                    "Request had invalid authentication credentials."});
        }
        if (!p_.hub.reserve(user.uid, p_.config.listenMaxPerAccount, p_.config.listenMaxTotal)) {
            return end(RpcStatus{kRpcResourceExhausted,
                                    "Too many live listens for this account or on this server."});
        }
        token_ = token;
        uid_ = user.uid;
        units_ = 1;
        std::weak_ptr<ListenStream> weak = shared_from_this();
        watch_ = p_.hub.watch(uid_, [weak] {
            if (auto me = weak.lock()) {
                me->refresh();
            }
        });
        // The stream ends with its token: the client listens again with a fresh one.
        std::int64_t left = std::max<std::int64_t>(0, expires - nowSeconds());
        expiryTimer_ =
            p_.hub.schedule(ListenHub::Clock::now() + std::chrono::seconds(left), [weak] {
                if (auto me = weak.lock()) {
                    me->end(
                        RpcStatus{kRpcUnauthenticated,
                                     "The ID token has expired; listen again with a fresh one."});
                }
            });
        scheduleHeartbeat();
    }

    void scheduleHeartbeat()
    {
        std::weak_ptr<ListenStream> weak = shared_from_this();
        heartbeatTimer_ = p_.hub.schedule(
            ListenHub::Clock::now() + std::chrono::seconds(p_.config.listenHeartbeatSeconds),
            [weak] {
                if (auto me = weak.lock()) {
                    me->heartbeat();
                }
            });
    }

    void heartbeat()
    {
        if (closed_ || isEnding()) {
            return;
        }
        sendSnapshotMarker();
        scheduleHeartbeat();
    }

    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        if (watch_) {
            p_.hub.unwatch(watch_);
        }
        p_.hub.cancel(heartbeatTimer_);
        p_.hub.cancel(expiryTimer_);
        for (; units_ > 0; --units_) {
            p_.hub.release(uid_);
        }
    }

    void handle(const v1::ListenRequest &request)
    {
        if (uid_.empty() || closed_ || isEnding()) {
            return;
        }
        if (request.database() != p_.database) {
            return end(RpcStatus{kRpcInvalidArgument,
                                    "database must be \"" + p_.database + "\"."});
        }
        switch (request.target_change_case()) {
        case v1::ListenRequest::kAddTarget:
            return addTarget(request.add_target());
        case v1::ListenRequest::kRemoveTarget:
            return removeTarget(request.remove_target());
        default:
            return; // labels alone
        }
    }

    void addTarget(const v1::Target &target)
    {
        if (!target.has_query()) {
            return invalid("Only query targets are served here.");
        }
        const auto &query = target.query();
        const std::string own = p_.usersRoot + uid_;
        if (query.parent() != own) {
            if (query.parent().rfind(p_.usersRoot, 0) == 0 || query.parent() == p_.usersRoot) {
                return end(RpcStatus{kRpcPermissionDenied,
                                        "Missing or insufficient permissions."});
            }
            return invalid("query.parent must be \"" + own + "\".");
        }
        int limit = 0;
        if (std::string why = checkShape(query, limit); !why.empty()) {
            return invalid(why);
        }
        int id = target.target_id();
        if (id < 0) {
            return invalid("target_id must be positive.");
        }
        if (id == 0) {
            id = targets_.empty() ? 1 : targets_.rbegin()->first + 1;
        }
        if (targets_.count(id)) {
            return invalid("target_id " + std::to_string(id) +
                           " is already in use on this stream.");
        }
        // The first target rides on the stream's own listen; each further one is a listen of
        // its own within the bounds.
        if (!targets_.empty()) {
            if (!p_.hub.reserve(uid_, p_.config.listenMaxPerAccount, p_.config.listenMaxTotal)) {
                return end(
                    RpcStatus{kRpcResourceExhausted,
                                 "Too many live listens for this account or on this server."});
            }
            ++units_;
        }
        Target &t = targets_[id];
        t.id = id;
        t.limit = limit;

        v1::ListenResponse added;
        added.mutable_target_change()->set_target_change_type(v1::TargetChange::ADD);
        added.mutable_target_change()->add_target_ids(id);
        send(std::move(added));
        // A resume token changes nothing: the whole current result follows, and a client that
        // holds its documents by name finds them unchanged.
        update(t);
        v1::ListenResponse current;
        auto *change = current.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::CURRENT);
        change->add_target_ids(id);
        readMicros_ = nowMicros();
        change->set_resume_token(resumeToken(readMicros_));
        send(std::move(current));
        sendSnapshotMarker();
        if (target.once()) {
            removeTarget(id);
        }
    }

    // Empty when the query is one this server answers; the reason otherwise.
    static std::string checkShape(const v1::Target::QueryTarget &query, int &limit)
    {
        static const char *const kShape =
            "Only the query from [pastes] order by postDate DESCENDING (then __name__ "
            "DESCENDING) with a limit of 1 to 100 is served here";
        if (!query.has_structured_query()) {
            return std::string(kShape) + ": structured_query is missing.";
        }
        const auto &q = query.structured_query();
        if (hasUnknownFields(q)) {
            return std::string(kShape) + ": the query has parts (filters, cursors, offset or "
                                         "projection) that are not served.";
        }
        if (q.from_size() != 1 || q.from(0).collection_id() != "pastes" ||
            q.from(0).all_descendants()) {
            return std::string(kShape) + ": from must name the one collection \"pastes\".";
        }
        bool ordered = q.order_by_size() >= 1 && q.order_by_size() <= 2 &&
                       q.order_by(0).field().field_path() == "postDate" &&
                       q.order_by(0).direction() == v1::StructuredQuery::DESCENDING;
        if (ordered && q.order_by_size() == 2) {
            ordered = q.order_by(1).field().field_path() == "__name__" &&
                      q.order_by(1).direction() == v1::StructuredQuery::DESCENDING;
        }
        if (!ordered) {
            return std::string(kShape) + ": order_by must be postDate DESCENDING.";
        }
        if (!q.has_limit() || q.limit().value() < 1 || q.limit().value() > kMaxLimit) {
            return std::string(kShape) + ": limit must be 1 to 100.";
        }
        limit = q.limit().value();
        return {};
    }

    void removeTarget(int id)
    {
        auto it = targets_.find(id);
        if (it == targets_.end()) {
            return invalid("No target " + std::to_string(id) + " on this stream.");
        }
        targets_.erase(it);
        if (units_ > 1) {
            --units_;
            p_.hub.release(uid_);
        }
        v1::ListenResponse removed;
        removed.mutable_target_change()->set_target_change_type(v1::TargetChange::REMOVE);
        removed.mutable_target_change()->add_target_ids(id);
        send(std::move(removed));
    }

    // A change of the user's pastes or account.
    void refresh()
    {
        if (closed_ || isEnding()) {
            return;
        }
        // A password change or reset, or the account's deletion, ends the token this stream was
        // opened with.
        AuthUser user;
        if (p_.accounts.authenticateToken(token_, user) != AuthStatus::Ok) {
            return end(RpcStatus{kRpcUnauthenticated,
                                    "The ID token is no longer valid."});
        }
        bool changed = false;
        for (auto &[id, target] : targets_) {
            changed = update(target) || changed;
        }
        if (changed) {
            readMicros_ = nowMicros();
            sendSnapshotMarker();
        }
    }

    // Reads the target's result and sends what entered and what left it; true if anything did.
    bool update(Target &t)
    {
        auto pastes = p_.store.pastes(uid_, PasteOrder::PostDate, true, t.limit, 0);
        std::vector<std::string> ids;
        bool changed = false;
        for (const auto &paste : pastes) {
            ids.push_back(paste.id);
            if (std::find(t.pasteIds.begin(), t.pasteIds.end(), paste.id) != t.pasteIds.end()) {
                continue; // pastes never change once written
            }
            v1::ListenResponse r;
            auto *change = r.mutable_document_change();
            toDocument(p_.documents.pasteDocument(uid_, paste), *change->mutable_document());
            change->add_target_ids(t.id);
            send(std::move(r));
            changed = true;
        }
        std::int64_t now = nowMicros();
        for (const auto &old : t.pasteIds) {
            if (std::find(ids.begin(), ids.end(), old) != ids.end()) {
                continue;
            }
            std::string name = p_.usersRoot + uid_ + "/pastes/" + old;
            v1::ListenResponse r;
            if (p_.store.paste(uid_, old)) {
                auto *remove = r.mutable_document_remove(); // still there, out of the limit
                remove->set_document(name);
                remove->add_removed_target_ids(t.id);
                setTimestamp(*remove->mutable_read_time(), now);
            } else {
                auto *gone = r.mutable_document_delete();
                gone->set_document(name);
                gone->add_removed_target_ids(t.id);
                setTimestamp(*gone->mutable_read_time(), now);
            }
            send(std::move(r));
            changed = true;
        }
        t.pasteIds = std::move(ids);
        return changed;
    }

    // The global NO_CHANGE that closes a consistent snapshot (and serves as the heartbeat).
    void sendSnapshotMarker()
    {
        v1::ListenResponse r;
        auto *change = r.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::NO_CHANGE);
        if (readMicros_ > 0) {
            change->set_resume_token(resumeToken(readMicros_));
            setTimestamp(*change->mutable_read_time(), readMicros_);
        }
        send(std::move(r));
    }

    void invalid(const std::string &message)
    {
        end(RpcStatus{kRpcInvalidArgument, message});
    }

    void send(const v1::ListenResponse &response)
    {
        if (!ending_) {
            stream_->send(response.SerializeAsString());
        }
    }

    // Finishes once what is already queued has been written.
    void end(RpcStatus status)
    {
        if (!ending_.exchange(true)) {
            stream_->finish(std::move(status));
            // The transport calls nothing more: the stream's bookkeeping ends here.
            auto me = shared_from_this();
            p_.hub.post([me] { me->close(); });
        }
    }

    bool isEnding() { return ending_; }

    // Shared with the service: the hub may still run a stream's last bookkeeping after the
    // service is gone.
    std::shared_ptr<ListenService::Parts> parts_;
    ListenService::Parts &p_;
    std::shared_ptr<RpcStream> stream_;
    std::atomic<bool> ending_ = false;

    // The hub's thread only.
    std::string token_;
    std::string uid_;
    std::map<int, Target> targets_;
    int units_ = 0;
    bool closed_ = false;
    std::uint64_t watch_ = 0;
    std::uint64_t heartbeatTimer_ = 0;
    std::uint64_t expiryTimer_ = 0;
    std::int64_t readMicros_ = 0;
};

} // namespace

ListenService::ListenService(const Config &config, Accounts &accounts, Store &store,
                             Documents &documents, ListenHub &hub)
    : parts_(std::make_shared<Parts>(Parts{config, accounts, store, documents, hub,
                                           "projects/" + config.projectId + "/databases/(default)",
                                           documents.documentsRoot() + "/users/"}))
{}

ListenService::~ListenService() = default;

std::shared_ptr<RpcCall> ListenService::open(const RpcContext &context,
                                             std::shared_ptr<RpcStream> stream)
{
    if (context.method != "/google.firestore.v1.Firestore/Listen") {
        return nullptr;
    }
    auto call = std::make_shared<ListenStream>(parts_, std::move(stream));
    call->start(context);
    return call;
}

} // namespace quillory::server

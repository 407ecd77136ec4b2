/*
 * Answers the Firestore RPC methods Listen, Write, Commit, BatchGetDocuments and RunQuery from
 * this server's own store. ListenService::open() picks a call object by method name; the transport
 * hands it messages, and the call posts its work to one hub thread chosen from its token, so most
 * of its state needs no lock. A listen first authorizes itself and takes a place within the
 * bounds, then remembers what each target last showed and sends the differences whenever the hub
 * reports a change. The other methods check the token at their first message and serve one request
 * at a time. An end can come from another thread: ending_ stops further sends, released() frees
 * the bounds at once, and closed() cleans up later on the call's thread.
 */
#include "services/listen_service.h"

#include "accounts/accounts.h"
#include "firestore_listen.pb.h"
#include "net/http.h"
#include "services/documents.h"
#include "services/listen_hub.h"
#include "shared/clock.h"
#include "shared/config.h"
#include "shared/encoding.h"
#include "shared/log.h"
#include "storage/store.h"

#include <google/protobuf/reflection.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace quillory::server {

namespace v1 = google::firestore::v1;
using json = nlohmann::json;

// Shared by the service and its calls, so the strings last as long as the last call. The
// references own nothing: the objects behind them must outlive the calls.
struct ListenService::Parts
{
    const Config &config;
    Accounts &accounts;
    Store &store;
    Documents &documents;
    ListenHub &hub;
    std::string database;  // projects/{project}/databases/(default)
    std::string root;      // .../documents
    std::string usersRoot; // .../documents/users/
};

namespace {

// The most documents one query target may ask for.
constexpr int kMaxLimit = 100;

// While a call holds more than this for its peer, it reads no further request and a listen
// holds back its refreshes (one refresh then follows the drain, whatever changed meanwhile).
// Above the transport's low-water mark (rpc_call.h), so that onDrained() always follows.
constexpr std::size_t kHighWater = 1 << 20;

const char *const kDenied = "Missing or insufficient permissions.";
const std::string kMethods = "/google.firestore.v1.Firestore/";

// A protobuf timestamp counts its nanos forward from the second, also before 1970, so a negative
// remainder borrows one second: -1 microsecond becomes -1 second and 999,999,000 nanos.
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
    // %n stores how many characters were read (19 for the full form) and does not count as a
    // conversion, so success is 6 and not 7.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &fractionStart) != 6) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm() reads the fields as UTC, whatever the machine's time zone.
    std::int64_t micros = static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000;
    size_t i = static_cast<size_t>(fractionStart);
    if (i < text.size() && text[i] == '.') {
        // The first digit is worth 100,000 microseconds, so ".5" adds 500,000. After six digits
        // the scale is 0 and further digits add nothing.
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
    // A typed value is an object with exactly one member, whose key is the type. Anything else
    // becomes null instead of failing the whole document.
    if (!typed.is_object() || typed.size() != 1) {
        out.set_null_value(0);
        return;
    }
    const std::string &kind = typed.begin().key();
    const json &v = typed.begin().value();
    if (kind == "stringValue") {
        out.set_string_value(v.get<std::string>());
    } else if (kind == "integerValue") {
        // 64-bit integers travel as decimal strings in this form; a plain JSON number is taken
        // too.
        out.set_integer_value(v.is_string() ? std::stoll(v.get<std::string>())
                                            : v.get<std::int64_t>());
    } else if (kind == "doubleValue") {
        if (v.is_number()) {
            out.set_double_value(v.get<double>());
        } else {
            // JSON has no number for these, so they come as names. A string other than "NaN" or
            // "Infinity" is read as minus infinity.
            std::string s = v.get<std::string>();
            out.set_double_value(s == "NaN"        ? std::nan("")
                                 : s == "Infinity" ? HUGE_VAL
                                                   : -HUGE_VAL);
        }
    } else if (kind == "booleanValue") {
        out.set_boolean_value(v.get<bool>());
    } else if (kind == "timestampValue") {
        // A time that cannot be read becomes 0, the start of 1970, so the value keeps its
        // timestamp type.
        setTimestamp(*out.mutable_timestamp_value(),
                     parseRfc3339(v.get<std::string>()).value_or(0));
    } else if (kind == "bytesValue") {
        out.set_bytes_value(base64Decode(v.get<std::string>()).value_or(""));
    } else if (kind == "referenceValue") {
        out.set_reference_value(v.get<std::string>());
    } else if (kind == "arrayValue") {
        // Asking for the mutable array already sets the value's type, so an array without "values"
        // still goes out as an empty array and not as an unset value. The map below works the same
        // way.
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
    // A missing or unreadable time leaves the field unset; it is not replaced by a made-up one.
    // The same holds for the update time.
    if (auto t = parseRfc3339(doc.value("createTime", ""))) {
        setTimestamp(*out.mutable_create_time(), *t);
    }
    if (auto t = parseRfc3339(doc.value("updateTime", ""))) {
        setTimestamp(*out.mutable_update_time(), *t);
    }
}

// Opaque to clients: the snapshot's read time. A target that comes back with one is reset and
// gets its whole current result again (see ListenCall::addTarget).
std::string resumeToken(std::int64_t micros)
{
    // The two-character prefix and the number as 8 bytes, highest first, make 10 bytes: 258 ends
    // in the bytes 1 and 2. The Write stream passes a counter here instead of a time.
    std::string token = "q1";
    for (int shift = 56; shift >= 0; shift -= 8) {
        token.push_back(static_cast<char>((static_cast<std::uint64_t>(micros) >> shift) & 0xff));
    }
    return token;
}

bool hasUnknownFields(const google::protobuf::Message &m)
{
    // The parser keeps fields that the generated classes do not declare, and this finds them. It
    // looks at the one message it is given and not at those nested inside, so a caller has to ask
    // again for each level it cares about.
    return !m.GetReflection()->GetUnknownFields(m).empty();
}

// A protobuf value in the REST form the documents' code reads ({"integerValue":"5"}); false when
// it is not one this server stores.
bool fromValue(const v1::Value &value, json &out, int depth = 0)
{
    // The outermost value has depth 0, so up to 20 levels of nesting below it pass and the next is
    // refused. This bounds the recursion through arrays and maps.
    if (depth > 20 || hasUnknownFields(value)) {
        return false;
    }
    switch (value.value_type_case()) {
    case v1::Value::kNullValue:
        out = {{"nullValue", nullptr}};
        return true;
    case v1::Value::kBooleanValue:
        out = {{"booleanValue", value.boolean_value()}};
        return true;
    case v1::Value::kIntegerValue:
        // Written as a string because many JSON readers hold numbers as doubles, which lose
        // exactness above 2^53. toValue() reads it back.
        out = {{"integerValue", std::to_string(value.integer_value())}};
        return true;
    case v1::Value::kDoubleValue: {
        double d = value.double_value();
        if (std::isnan(d)) {
            out = {{"doubleValue", "NaN"}};
        } else if (std::isinf(d)) {
            out = {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
        } else {
            out = {{"doubleValue", d}};
        }
        return true;
    }
    case v1::Value::kTimestampValue: {
        const auto &t = value.timestamp_value();
        // Stored times are in microseconds, so finer digits are cut off: 1 second and 1,999 nanos
        // becomes 1,000,001 microseconds.
        out = {{"timestampValue", rfc3339(t.seconds() * 1'000'000 + t.nanos() / 1000)}};
        return true;
    }
    case v1::Value::kStringValue:
        out = {{"stringValue", value.string_value()}};
        return true;
    case v1::Value::kBytesValue:
        out = {{"bytesValue", base64Encode(value.bytes_value())}};
        return true;
    case v1::Value::kReferenceValue:
        out = {{"referenceValue", value.reference_value()}};
        return true;
    case v1::Value::kArrayValue: {
        json values = json::array();
        for (const auto &item : value.array_value().values()) {
            json v;
            // One element that cannot be stored refuses the whole value, so no array is kept with
            // a part missing.
            if (!fromValue(item, v, depth + 1)) {
                return false;
            }
            values.push_back(std::move(v));
        }
        out = {{"arrayValue", {{"values", values}}}};
        return true;
    }
    case v1::Value::kMapValue: {
        json fields = json::object();
        for (const auto &[name, item] : value.map_value().fields()) {
            if (!fromValue(item, fields[name], depth + 1)) {
                return false;
            }
        }
        out = {{"mapValue", {{"fields", fields}}}};
        return true;
    }
    // No type set at all, or one that has no case above.
    default:
        return false;
    }
}

RpcStatus denied()
{
    return {kRpcPermissionDenied, kDenied};
}

// A refusal of the documents' code (a REST answer) as the same gRPC status.
RpcStatus statusOf(const HttpError &error)
{
    static const std::map<std::string, int> codes = {
        {"INVALID_ARGUMENT", kRpcInvalidArgument},
        {"NOT_FOUND", kRpcNotFound},
        {"ALREADY_EXISTS", kRpcAlreadyExists},
        {"PERMISSION_DENIED", kRpcPermissionDenied},
        {"UNAUTHENTICATED", kRpcUnauthenticated},
        {"FAILED_PRECONDITION", kRpcFailedPrecondition},
        {"RESOURCE_EXHAUSTED", kRpcResourceExhausted},
        {"UNAVAILABLE", kRpcUnavailable},
        {"ABORTED", kRpcAborted}};
    // With exceptions turned off, an unreadable body gives a discarded value, which is not an
    // object. The result is then an internal error with an empty message and no exception out of
    // this error path.
    json body = json::parse(error.response.body, nullptr, false);
    const json e = body.is_object() ? body.value("error", json::object()) : json::object();
    std::string status = e.is_object() ? e.value("status", "") : "";
    std::string message = e.is_object() ? e.value("message", "") : "";
    auto found = codes.find(status);
    // A status name that is not in the table counts as internal.
    return {found != codes.end() ? found->second : kRpcInternal, message};
}

// What a document name names, for the owner rule.
struct DocPath
{
    enum Kind
    {
        Foreign, // not a document of this database
        User,    // users/{uid}
        Paste,   // users/{uid}/pastes/{pasteId}
        Other,   // any other document
    } kind = Foreign;
    std::string uid;
    std::string pasteId;
};

DocPath parseDocPath(const ListenService::Parts &p, const std::string &name)
{
    // The kind stays Foreign until every check on the form has passed, so each early return below
    // means "not a document here". With the root in front, "/users/u1/pastes/p1" splits into four
    // segments and gives a Paste with uid "u1" and pasteId "p1".
    DocPath path;
    const std::string prefix = p.root + "/";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return path;
    }
    std::vector<std::string> segments;
    size_t start = prefix.size();
    while (true) {
        size_t slash = name.find('/', start);
        // For the last segment slash is npos; the length is then still larger than what remains,
        // and substr() takes the rest of the name.
        segments.push_back(name.substr(start, slash - start));
        if (segments.back().empty()) {
            return path; // an empty segment names nothing
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // Names alternate between collection and document, so a document has an even count: "users/u1"
    // has two, "users/u1/pastes" has three.
    if (segments.size() % 2 != 0) {
        return path; // a collection, not a document
    }
    path.kind = DocPath::Other;
    if (segments[0] == "users" && segments.size() == 2) {
        path.kind = DocPath::User;
        path.uid = segments[1];
    } else if (segments[0] == "users" && segments.size() == 4 && segments[2] == "pastes") {
        path.kind = DocPath::Paste;
        path.uid = segments[1];
        path.pasteId = segments[3];
    }
    return path;
}

std::string bearerToken(const RpcContext &context)
{
    // The scheme is compared without regard to case, so "bearer abc" gives "abc". An absent
    // header, another scheme or nothing after the scheme gives an empty string, which
    // authenticate() treats as no token and not as a wrong one.
    static const std::string scheme = "Bearer ";
    auto found = context.metadata.find("authorization");
    if (found == context.metadata.end()) {
        return {};
    }
    const std::string &header = found->second;
    if (header.size() > scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), header.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        })) {
        return header.substr(scheme.size());
    }
    return {};
}

// The account an ID token names, read without checking it: it only picks the hub's thread, so
// that an account's calls run in order on one thread; the token is checked there.
std::string claimedUid(const std::string &token)
{
    // The token is expected as three parts joined by dots, with the claims in the middle one.
    // Where that does not hold, the token itself becomes the key, so calls with the same token
    // still share a thread.
    size_t first = token.find('.');
    // Without a first dot the search starts at npos and finds nothing, so both checks below stay
    // valid.
    size_t second = token.find('.', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return token;
    }
    auto payload = base64UrlDecode(std::string_view(token).substr(first + 1, second - first - 1));
    if (!payload) {
        return token;
    }
    json claims = json::parse(*payload, nullptr, false);
    if (claims.is_object() && claims.value("user_id", json()).is_string()) {
        return claims["user_id"].get<std::string>();
    }
    if (claims.is_object() && claims.value("sub", json()).is_string()) {
        return claims["sub"].get<std::string>();
    }
    return token;
}

// None and Invalid are kept apart because they end differently: an invalid token ends the call,
// while a caller without one gets as far as the permission checks.
struct Caller
{
    enum State
    {
        None,    // no token: the rules' request.auth == null
        Invalid, // a token that does not hold
        Ok,
    } state = None;
    AuthUser user;
    // In seconds since 1970, compared with nowSeconds().
    std::int64_t expires = 0;
};

Caller authenticate(ListenService::Parts &p, const std::string &token)
{
    Caller caller;
    if (token.empty()) {
        return caller;
    }
    // Any answer other than Ok counts as Invalid. For an empty token the user stays empty, and so
    // does the uid that the owner checks compare with.
    caller.state =
        p.accounts.authenticateToken(token, caller.user, &caller.expires) == AuthStatus::Ok
            ? Caller::Ok
            : Caller::Invalid;
    return caller;
}

const RpcStatus kInvalidToken{kRpcUnauthenticated,
                              "Request had invalid authentication credentials."};

// What every call of the service shares: its stream, its thread on the hub, and its end.
class Call : public RpcCall, public std::enable_shared_from_this<Call>
{
public:
    Call(std::shared_ptr<ListenService::Parts> parts, std::shared_ptr<RpcStream> stream,
         std::string token)
        : parts_(std::move(parts))
        , p_(*parts_)
        , stream_(std::move(stream))
        , token_(std::move(token))
        , shard_(p_.hub.shardOf(claimedUid(token_)))
    {}

    void onHalfClose() override {}
    void onDrained() override {}
    // The peer is gone, so there is no status to send. A call that has already ended may come
    // through here too, so released() and closed() have to bear a second run.
    void onCancel() override
    {
        ending_ = true;
        released();
        auto me = shared_from_this();
        // Holds a strong pointer, unlike post(): the transport may drop its own right after this,
        // and closed() must still run to undo the watch and the timers.
        p_.hub.post(shard_, [me] { me->closed(); });
    }

protected:
    // Runs `task` on the call's thread while the call lives.
    template <typename Fn> void post(Fn task)
    {
        // A queued task does not keep the call alive. While it runs, `me` does, which makes the
        // bare `this` in the tasks valid. The task still runs after the call has ended if the
        // object exists, so tasks with effects check ending_ themselves.
        std::weak_ptr<Call> weak = weak_from_this();
        p_.hub.post(shard_, [weak, task = std::move(task)]() mutable {
            if (auto me = weak.lock()) {
                task();
            }
        });
    }

    void send(const google::protobuf::Message &message)
    {
        if (!ending_) {
            stream_->send(message.SerializeAsString());
        }
    }

    // Ends the call once what is already queued has been written. Any thread.
    void end(RpcStatus status)
    {
        // The first end wins. A later one, from an expiring token for instance, changes neither
        // the status nor the bounds.
        if (ending_.exchange(true)) {
            return;
        }
        // What the call holds is free before its peer can learn of the end; the transport calls
        // nothing more.
        released();
        stream_->finish(std::move(status));
        // The strong pointer carries the call to its own thread, where closed() can touch the
        // state that has no lock.
        auto me = shared_from_this();
        p_.hub.post(shard_, [me] { me->closed(); });
    }

    // Asks for the next request unless the peer is far behind in reading (onDrained asks then).
    void readOn()
    {
        // Requests are read one at a time: the next is asked for after the last one was served. A
        // peer that sends much and reads little is thus held back by its own unread answers. The
        // wait ends in onDrained().
        if (stream_->pending() >= kHighWater) {
            readWaits_ = true;
            return;
        }
        stream_->requestNext();
    }
    // Reads and clears the flag in one step, so one drain leads to one read.
    bool takeReadWait() { return readWaits_.exchange(false); }

    // Once, on any thread, when the call ends: what must not wait for the call's thread.
    virtual void released() {}
    // Once, on the call's thread, after the call ended.
    virtual void closed() {}

    // Members are initialised in this order: p_ refers into parts_, and shard_ is computed from p_
    // and token_. Moving one of them up or down would read another before it is set.
    std::shared_ptr<ListenService::Parts> parts_;
    ListenService::Parts &p_;
    std::shared_ptr<RpcStream> stream_;
    const std::string token_;
    const int shard_;
    std::atomic<bool> ending_ = false;
    std::atomic<bool> readWaits_ = false;
};

// The Listen stream. Its targets are queries over the caller's newest pastes and the caller's
// own documents; a target the caller may not read, or one this server does not serve, is
// removed with its cause while the stream goes on. The stream itself ends only for what is its
// own: a token that does not hold (or stops holding), the bounds, a request that cannot be read.
class ListenCall final : public Call
{
public:
    using Call::Call;

    // On the transport thread that took the call, before anything else can reach it.
    void start()
    {
        // Posted before the transport has the call, so this task is ahead of every message in the
        // thread's queue and handle() finds uid_ set. It cannot move into the constructor, where
        // weak_from_this() is still empty.
        post([this] { authorize(); });
    }

    void onMessage(std::string message) override
    {
        // Parsed on the transport's thread, so an unreadable request ends the stream without
        // waiting for the hub. The pointer is shared because a hub task is a std::function, which
        // must be copyable.
        auto request = std::make_shared<v1::ListenRequest>();
        if (!request->ParseFromString(message)) {
            return end({kRpcInvalidArgument, "The request could not be parsed."});
        }
        post([this, request] {
            handle(*request);
            // Asks for more only after this request was handled, which keeps requests in order and
            // holds at most one of them in the queue.
            readOn();
        });
    }

    // The client closed its side: nothing more to listen for.
    void onHalfClose() override { end({kRpcOk, ""}); }

    void onDrained() override
    {
        post([this] {
            // The two waits are independent: a full stream may have held back a read, a refresh or
            // both.
            if (takeReadWait()) {
                stream_->requestNext();
            }
            if (refreshWaits_) {
                // Cleared before the refresh, which sets it again if the stream is still too full.
                refreshWaits_ = false;
                refresh();
            }
        });
    }

private:
    // What the client was last told about one document. exists starts as false, so a document that
    // is there is sent at the first update.
    struct Doc
    {
        std::string name;
        std::string pasteId; // empty: the user document
        bool exists = false;
        // Used for the user document alone; a paste does not change, so its existence says enough.
        std::int64_t updateMicros = 0;
    };
    // The state the client holds for a target. update() compares it with the store, sends the
    // difference and then stores the new state here.
    struct Target
    {
        int id = 0;
        bool query = true;
        int limit = 1;
        std::vector<std::string> pasteIds; // a query's current result, newest first
        std::vector<Doc> docs;             // a documents target's documents
    };

    // Everything below runs on the call's thread.

    void authorize()
    {
        Caller caller = authenticate(p_, token_);
        // Only a wrong token ends the stream. Without a token the stream stays open, and
        // addTarget() refuses its targets one by one.
        if (caller.state == Caller::Invalid) {
            return end(kInvalidToken);
        }
        // Set before the first reservation and left alone afterwards, so each release goes back to
        // the same account and pool the listen was taken from.
        uid_ = caller.user.uid;
        verified_ = caller.state == Caller::Ok && caller.user.emailVerified;
        if (!reserveUnit()) {
            return end({kRpcResourceExhausted,
                        "Too many live listens for this account or on this server."});
        }
        if (caller.state == Caller::Ok) {
            std::weak_ptr<Call> weak = weak_from_this();
            // The hub keeps this callback until unwatch(). A strong pointer in it would keep the
            // call alive through its own watch, so it holds a weak one and locks it for the length
            // of the run.
            watch_ = p_.hub.watch(uid_, shard_, [this, weak] {
                if (auto me = weak.lock()) {
                    refresh();
                }
            });
            // The stream ends with its token: the client listens again with a fresh one.
            std::int64_t left = std::max<std::int64_t>(0, caller.expires - nowSeconds());
            // A token that expires at 1000 when it is now 940 leaves 60 seconds. One already past
            // its time gives 0, and the stream ends as soon as the thread reaches the timer.
            expiryTimer_ = p_.hub.schedule(
                shard_, ListenHub::Clock::now() + std::chrono::seconds(left), [this, weak] {
                    if (auto me = weak.lock()) {
                        end({kRpcUnauthenticated,
                             "The ID token has expired; listen again with a fresh one."});
                    }
                });
        }
        // closed() is posted behind this task on the same thread, so it finds the ids of the watch
        // and both timers however early the stream ends.
        scheduleHeartbeat();
    }

    bool reserveUnit()
    {
        // The check and the reservation share one lock with released(), which may run on another
        // thread. A listen taken after released() had run would not be given back by anyone.
        std::lock_guard lock(unitsMutex_);
        if (released_ || !p_.hub.reserve(uid_, verified_, p_.config.listenMaxPerAccount,
                                         p_.config.listenMaxTotal)) {
            return false;
        }
        ++units_;
        return true;
    }

    void releaseUnit()
    {
        std::lock_guard lock(unitsMutex_);
        // After released() the listens have already gone back; a second release would take one
        // from another stream's count.
        if (!released_ && units_ > 0) {
            --units_;
            p_.hub.release(uid_, verified_);
        }
    }

    // Any thread, at once when the stream ends: its listens are free for the next stream.
    void released() override
    {
        // Setting the flag and emptying the count under one lock makes a second call harmless: it
        // finds units_ at 0 and gives nothing back.
        std::lock_guard lock(unitsMutex_);
        released_ = true;
        for (; units_ > 0; --units_) {
            p_.hub.release(uid_, verified_);
        }
    }

    void closed() override
    {
        // end() and onCancel() each post a closed(), so a second one has to do nothing.
        if (closed_) {
            return;
        }
        closed_ = true;
        if (watch_) {
            p_.hub.unwatch(watch_);
        }
        // A timer that was not set has id 0, which the hub ignores.
        p_.hub.cancel(heartbeatTimer_);
        p_.hub.cancel(expiryTimer_);
    }

    void scheduleHeartbeat()
    {
        std::weak_ptr<Call> weak = weak_from_this();
        heartbeatTimer_ = p_.hub.schedule(
            shard_,
            ListenHub::Clock::now() + std::chrono::seconds(p_.config.listenHeartbeatSeconds),
            [this, weak] {
                // Cancelling does not stop a timer that the hub thread has already taken into its
                // current batch, so the flags are checked again. Timers fire once, and the chain
                // ends here when it is not renewed.
                if (auto me = weak.lock(); me && !closed_ && !ending_) {
                    sendSnapshotMarker();
                    scheduleHeartbeat();
                }
            });
    }

    void handle(const v1::ListenRequest &request)
    {
        // A request can have been queued before the stream ended.
        if (closed_ || ending_) {
            return;
        }
        // Checked on every request of the stream, also on those that remove a target or carry
        // labels alone.
        if (request.database() != p_.database) {
            return end({kRpcInvalidArgument, "database must be \"" + p_.database + "\"."});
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

    // The id a target asked for, or the lowest free one for 0; 0 when the stream must end.
    int targetId(int asked)
    {
        if (asked < 0) {
            end({kRpcInvalidArgument, "target_id must be positive."});
            return 0;
        }
        if (asked > 0) {
            // Two targets under one id could not be told apart in the answers, so the stream ends
            // and the target is not just refused.
            if (targets_.count(asked)) {
                end({kRpcInvalidArgument,
                     "target_id " + std::to_string(asked) + " is already in use on this stream."});
                return 0;
            }
            return asked;
        }
        if (targets_.empty()) {
            return 1;
        }
        // One above the highest id in use: with 1 and 5 taken it is 6. Gaps are looked for only
        // when the highest id is already INT_MAX.
        if (targets_.rbegin()->first < INT_MAX) {
            return targets_.rbegin()->first + 1;
        }
        // The map is sorted, so the first id that differs from the count is free: with 1, 2 and
        // INT_MAX taken the result is 3.
        int id = 1;
        for (const auto &[taken, target] : targets_) {
            if (taken != id) {
                break;
            }
            ++id;
        }
        return id;
    }

    void addTarget(const v1::Target &target)
    {
        int id = targetId(target.target_id());
        // targetId() has already ended the stream.
        if (id == 0) {
            return;
        }
        if (uid_.empty()) {
            return refuse(id, denied()); // the rules refuse every read without a token
        }
        // Built aside and put into targets_ only after the checks and the reservation, so a
        // refused target leaves no state and holds no listen.
        Target t;
        t.id = id;
        RpcStatus why;
        if (target.has_query()) {
            why = checkQuery(target.query(), t);
        } else if (target.has_documents()) {
            why = checkDocuments(target.documents(), t);
        } else {
            why = {kRpcInvalidArgument, "A target needs a query or documents."};
        }
        if (why.code != kRpcOk) {
            return refuse(id, why);
        }
        // The first target rides on the stream's own listen; each further one is a listen of
        // its own within the bounds.
        if (!targets_.empty() && !reserveUnit()) {
            return refuse(id, {kRpcResourceExhausted,
                               "Too many live listens for this account or on this server."});
        }
        // The client is told in a fixed order: ADD, RESET for a resumed target, the documents,
        // CURRENT, then the snapshot marker. CURRENT says that the documents before it are the
        // whole result, so nothing of the first result may follow it. The reference stays valid
        // because a std::map does not move its elements.
        Target &added = targets_.emplace(id, std::move(t)).first->second;
        sendTargetChange(v1::TargetChange::ADD, id);
        // A resumed target is reset and its whole current state follows: what left it while the
        // client was away is then gone from the client's view of it too.
        if (!target.resume_token().empty() || target.has_read_time()) {
            sendTargetChange(v1::TargetChange::RESET, id);
        }
        // The new target remembers nothing yet, so the difference that update() sends is the
        // complete result.
        update(added);
        // Set before both messages below, so CURRENT and the marker carry the same read time and
        // token.
        readMicros_ = nowMicros();
        v1::ListenResponse current;
        auto *change = current.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::CURRENT);
        change->add_target_ids(id);
        change->set_resume_token(resumeToken(readMicros_));
        send(current);
        sendSnapshotMarker();
        // A one-time target leaves after its first full result. removeTarget() tells the client
        // and gives back the listen it took, if it took one.
        if (target.once()) {
            removeTarget(id);
        }
    }

    RpcStatus checkQuery(const v1::Target::QueryTarget &query, Target &t)
    {
        // The parent must be the caller's own user document. Another path within this database is
        // a matter of permission and is denied; a path outside it is an invalid argument.
        const std::string own = p_.usersRoot + uid_;
        if (query.parent() != own) {
            // rfind() from position 0 tests for a prefix.
            if (query.parent() == p_.root || query.parent().rfind(p_.root + "/", 0) == 0) {
                return denied();
            }
            return {kRpcInvalidArgument,
                    "query.parent must be a document of \"" + p_.database + "\"."};
        }
        return checkShape(query, t.limit);
    }

    RpcStatus checkDocuments(const v1::Target::DocumentsTarget &documents, Target &t)
    {
        if (documents.documents_size() == 0 || hasUnknownFields(documents)) {
            return {kRpcInvalidArgument, "A documents target names one or more documents."};
        }
        t.query = false;
        for (const auto &name : documents.documents()) {
            DocPath path = parseDocPath(p_, name);
            if (path.kind == DocPath::Foreign) {
                return {kRpcInvalidArgument,
                        "\"" + name + "\" is not a document of \"" + p_.database + "\"."};
            }
            // A single document the caller may not read refuses the whole target; the documents
            // beside it are not served without it.
            if (path.kind == DocPath::Other || path.uid != uid_) {
                return denied();
            }
            // For the user document pasteId is empty, which is how updateDocuments() tells the two
            // kinds apart.
            t.docs.push_back({name, path.pasteId});
        }
        return {};
    }

    // Ok when the query is one this server answers; the reason otherwise.
    static RpcStatus checkShape(const v1::Target::QueryTarget &query, int &limit)
    {
        static const char *const kShape =
            "Only the query from [pastes] order by postDate DESCENDING (then __name__ "
            "DESCENDING) with a limit of 1 to 100 is served here";
        auto invalid = [](const std::string &why) {
            return RpcStatus{kRpcInvalidArgument, kShape + why};
        };
        if (!query.has_structured_query()) {
            return invalid(": structured_query is missing.");
        }
        const auto &q = query.structured_query();
        // Parts of a query that the generated class does not declare turn up as unknown fields.
        // Refusing them keeps a client from getting an answer that silently left out its filter.
        if (hasUnknownFields(q) || q.offset() != 0) {
            return invalid(": the query has parts (filters, cursors, offset or projection) that "
                           "are not served.");
        }
        if (q.from_size() != 1 || q.from(0).collection_id() != "pastes" ||
            q.from(0).all_descendants()) {
            return invalid(": from must name the one collection \"pastes\".");
        }
        // The first order is required and the second may be left out. Size is tested first, so
        // order_by(0) is read only when it is there.
        bool ordered = q.order_by_size() >= 1 && q.order_by_size() <= 2 &&
                       q.order_by(0).field().field_path() == "postDate" &&
                       q.order_by(0).direction() == v1::StructuredQuery::DESCENDING;
        if (ordered && q.order_by_size() == 2) {
            ordered = q.order_by(1).field().field_path() == "__name__" &&
                      q.order_by(1).direction() == v1::StructuredQuery::DESCENDING;
        }
        if (!ordered) {
            return invalid(": order_by must be postDate DESCENDING.");
        }
        // A limit of 1 or 100 passes; 0, 101 or none at all is refused.
        if (!q.has_limit() || q.limit().value() < 1 || q.limit().value() > kMaxLimit) {
            return invalid(": limit must be 1 to 100.");
        }
        limit = q.limit().value();
        return {};
    }

    // A target removed with its cause; the stream goes on.
    void refuse(int id, const RpcStatus &why)
    {
        // The id is not in targets_ at this point, so there is no listen to give back, and the
        // client may use the same id again.
        v1::ListenResponse r;
        auto *change = r.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::REMOVE);
        change->add_target_ids(id);
        change->mutable_cause()->set_code(why.code);
        change->mutable_cause()->set_message(why.message);
        send(r);
    }

    void removeTarget(int id)
    {
        auto it = targets_.find(id);
        if (it == targets_.end()) {
            return; // already gone: refused, or removed by the server
        }
        targets_.erase(it);
        // The stream keeps one listen for itself. With three targets it holds three; removing them
        // one by one leaves two, one and then still one. The next target added to the empty stream
        // rides on that one.
        if (!targets_.empty()) {
            releaseUnit();
        }
        sendTargetChange(v1::TargetChange::REMOVE, id);
    }

    void sendTargetChange(v1::TargetChange::TargetChangeType type, int id)
    {
        v1::ListenResponse r;
        r.mutable_target_change()->set_target_change_type(type);
        r.mutable_target_change()->add_target_ids(id);
        send(r);
    }

    // A change of the user's pastes or account.
    void refresh()
    {
        // A run that the hub had queued can arrive after the end.
        if (closed_ || ending_) {
            return;
        }
        // Leaves the targets' remembered state as it was, so the refresh after the drain finds
        // everything that changed in between and sends it once.
        if (stream_->pending() >= kHighWater) {
            refreshWaits_ = true; // one refresh follows the drain
            return;
        }
        // A password change or reset, or the account's deletion, ends the token this stream was
        // opened with.
        AuthUser user;
        if (p_.accounts.authenticateToken(token_, user) != AuthStatus::Ok) {
            return end({kRpcUnauthenticated, "The ID token is no longer valid."});
        }
        bool changed = false;
        for (auto &[id, target] : targets_) {
            // update() stands on the left so that it runs for every target; the other way round,
            // the first change would skip the rest.
            changed = update(target) || changed;
        }
        // Without a change there is nothing to close, and the last read time stays in use. One
        // marker covers the changes of all targets in this pass.
        if (changed) {
            readMicros_ = nowMicros();
            sendSnapshotMarker();
        }
    }

    // Sends what entered, changed and left the target since it was last read; true if anything
    // did.
    bool update(Target &t) { return t.query ? updateQuery(t) : updateDocuments(t); }

    bool updateQuery(Target &t)
    {
        // The ids first: only the pastes new to the result are read whole.
        std::vector<std::string> ids = p_.store.newestPasteIds(uid_, t.limit);
        // With a limit of 3 and [c, b, a] held, a new paste d makes the ids [d, c, b]: d is sent,
        // c and b are skipped, and a is reported as gone from the target although it still exists.
        bool changed = false;
        for (const auto &id : ids) {
            if (std::find(t.pasteIds.begin(), t.pasteIds.end(), id) != t.pasteIds.end()) {
                continue; // pastes never change once written
            }
            // A paste deleted since its id was read gives nothing here. Its id is still kept
            // below, so the next update reports it as gone.
            if (auto paste = p_.store.paste(uid_, id)) {
                sendDocument(p_.documents.pasteDocument(uid_, *paste), t.id);
                changed = true;
            }
        }
        for (const auto &old : t.pasteIds) {
            if (std::find(ids.begin(), ids.end(), old) == ids.end()) {
                // Whether the paste still exists decides between "left this query" and "deleted".
                sendGone(p_.usersRoot + uid_ + "/pastes/" + old, t.id,
                         p_.store.hasPaste(uid_, old));
                changed = true;
            }
        }
        // Replaced only after both comparisons, which need the old list.
        t.pasteIds = std::move(ids);
        return changed;
    }

    bool updateDocuments(Target &t)
    {
        bool changed = false;
        for (auto &doc : t.docs) {
            if (doc.pasteId.empty()) {
                if (auto user = p_.store.userDoc(uid_)) {
                    // Sent when the client does not have it yet or when its update time differs
                    // from the one last sent.
                    if (!doc.exists || user->updateMicros != doc.updateMicros) {
                        sendDocument(p_.documents.userDocument(uid_, *user), t.id);
                        doc.exists = changed = true;
                        doc.updateMicros = user->updateMicros;
                    }
                } else if (doc.exists) {
                    sendGone(doc.name, t.id, false);
                    doc.exists = false;
                    changed = true;
                }
            } else if (doc.exists) {
                if (!p_.store.hasPaste(uid_, doc.pasteId)) { // pastes never change once written
                    sendGone(doc.name, t.id, false);
                    doc.exists = false;
                    changed = true;
                }
            } else if (auto paste = p_.store.paste(uid_, doc.pasteId)) {
                // Not known to the client so far: it is new, or the target named it before it was
                // written.
                sendDocument(p_.documents.pasteDocument(uid_, *paste), t.id);
                doc.exists = changed = true;
            }
        }
        return changed;
    }

    void sendDocument(const json &document, int id)
    {
        v1::ListenResponse r;
        // One message per target: a document that two targets show is sent twice, each time with
        // one target id.
        auto *change = r.mutable_document_change();
        toDocument(document, *change->mutable_document());
        change->add_target_ids(id);
        send(r);
    }

    // A document that left the target: still there (out of a query's limit), or deleted.
    void sendGone(const std::string &name, int id, bool stillThere)
    {
        v1::ListenResponse r;
        // A remove tells the client that the document no longer belongs to the target; a delete
        // tells it that the document itself is gone.
        if (stillThere) {
            auto *remove = r.mutable_document_remove();
            remove->set_document(name);
            remove->add_removed_target_ids(id);
            setTimestamp(*remove->mutable_read_time(), nowMicros());
        } else {
            auto *gone = r.mutable_document_delete();
            gone->set_document(name);
            gone->add_removed_target_ids(id);
            setTimestamp(*gone->mutable_read_time(), nowMicros());
        }
        send(r);
    }

    // The global NO_CHANGE that closes a consistent snapshot (and serves as the heartbeat).
    void sendSnapshotMarker()
    {
        // No target id is set, which in this protocol means the change speaks for the whole
        // stream.
        v1::ListenResponse r;
        auto *change = r.mutable_target_change();
        change->set_target_change_type(v1::TargetChange::NO_CHANGE);
        // Until the first target has been read there is no read time to give, so an early
        // heartbeat goes out without a token. Later heartbeats repeat the time of the last
        // snapshot.
        if (readMicros_ > 0) {
            change->set_resume_token(resumeToken(readMicros_));
            setTimestamp(*change->mutable_read_time(), readMicros_);
        }
        send(r);
    }

    // Any thread, under unitsMutex_.
    std::mutex unitsMutex_;
    // How many listens the stream holds in the hub: one from authorize() on, and one more for each
    // target beyond the first.
    int units_ = 0;
    bool released_ = false;

    // The call's thread only.
    std::string uid_; // empty without a token
    bool verified_ = false;
    std::map<int, Target> targets_;
    bool closed_ = false;
    bool refreshWaits_ = false;
    // 0 here and in the two timers means "not set"; the hub numbers its watches and timers from 1.
    std::uint64_t watch_ = 0;
    std::uint64_t heartbeatTimer_ = 0;
    std::uint64_t expiryTimer_ = 0;
    std::int64_t readMicros_ = 0;
};

// The reads and writes beside the Listen stream, answered as the REST routes answer them, under
// the same rules (services/documents.h): Write (a stream of commits), Commit, BatchGetDocuments
// and RunQuery. Each request is served whole on the call's thread.
class RequestCall final : public Call
{
public:
    // Write alone takes more than one request per call; the other methods end after their first
    // answer.
    enum Method
    {
        Write,
        Commit,
        BatchGet,
        RunQuery,
    };

    RequestCall(std::shared_ptr<ListenService::Parts> parts, std::shared_ptr<RpcStream> stream,
                std::string token, Method method)
        : Call(std::move(parts), std::move(stream), std::move(token))
        , method_(method)
    {}

    void onMessage(std::string message) override
    {
        // Shared so that a copy of the task does not copy the message.
        auto bytes = std::make_shared<std::string>(std::move(message));
        post([this, bytes] {
            // The call may have ended while this message waited in the queue.
            if (ending_) {
                return;
            }
            // The token is checked at the first message, here on the call's thread, and the result
            // serves the rest of the call. checked_ tells "not yet checked" from "checked, and
            // there was no token", since both have the state None.
            if (caller_.state == Caller::None && !checked_) {
                caller_ = authenticate(p_, token_);
                checked_ = true;
            }
            if (caller_.state == Caller::Invalid) {
                return end(kInvalidToken);
            }
            RpcStatus status;
            try {
                // The code behind the REST routes refuses by throwing HttpError; it becomes a
                // status here, so the same refusal reads alike on both sides.
                status = serve(*bytes);
            } catch (const HttpError &e) {
                status = statusOf(e);
            }
            if (method_ != Write || status.code != kRpcOk) {
                return end(status); // one request, one answer; a refused write ends the stream
            }
            readOn();
        });
    }

    void onHalfClose() override
    {
        // Posted, not ended at once as in ListenCall: a client often closes its side right after
        // its request, and that request is ahead in the queue and must be answered first. If it
        // has already ended the call, this end does nothing.
        post([this] { end({kRpcOk, ""}); });
    }

    void onDrained() override
    {
        post([this] {
            if (takeReadWait()) {
                stream_->requestNext();
            }
        });
    }

private:
    RpcStatus serve(const std::string &bytes)
    {
        switch (method_) {
        // Each branch sends its own answers and returns the status; onMessage() decides whether
        // the call goes on.
        case Write:
            return write(bytes);
        case Commit:
            return commit(bytes);
        case BatchGet:
            return batchGet(bytes);
        case RunQuery:
            return runQuery(bytes);
        }
        return {kRpcInternal, "unknown method"};
    }

    static RpcStatus unreadable()
    {
        return {kRpcInvalidArgument, "The request could not be parsed."};
    }

    RpcStatus checkDatabase(const std::string &database) const
    {
        if (database != p_.database) {
            return {kRpcInvalidArgument, "database must be \"" + p_.database + "\"."};
        }
        return {};
    }

    RpcStatus write(const std::string &bytes)
    {
        v1::WriteRequest request;
        if (!request.ParseFromString(bytes)) {
            return unreadable();
        }
        // The database is named by the first request and checked there. opened_ is set only after
        // the checks, and a refusal ends the stream anyway.
        if (!opened_) {
            // The first request opens the stream; its answer names it.
            if (auto why = checkDatabase(request.database()); why.code != kRpcOk) {
                return why;
            }
            // A stream_id asks to continue an earlier stream, and this server keeps none.
            if (!request.stream_id().empty()) {
                return {kRpcInvalidArgument, "Unknown stream_id " + request.stream_id() + "."};
            }
            opened_ = true;
            v1::WriteResponse opened;
            opened.set_stream_id("w" + std::to_string(nowMicros()));
            // The token holds a count, not a time: the opening takes 1 and the first commit after
            // it takes 2.
            opened.set_stream_token(resumeToken(++commits_));
            if (request.writes_size() == 0) {
                send(opened);
                return {};
            }
        }
        if (request.writes_size() == 0) {
            return {}; // an acknowledgement of earlier answers
        }
        v1::WriteResponse answer;
        // apply() fills the results and the commit time directly into the answer, which is dropped
        // unsent if it refuses.
        RpcStatus why =
            apply(request.writes(), *answer.mutable_write_results(), *answer.mutable_commit_time());
        if (why.code != kRpcOk) {
            return why;
        }
        // Counted after success, so a refused commit uses up no number.
        answer.set_stream_token(resumeToken(++commits_));
        send(answer);
        return {};
    }

    RpcStatus commit(const std::string &bytes)
    {
        v1::CommitRequest request;
        if (!request.ParseFromString(bytes)) {
            return unreadable();
        }
        if (auto why = checkDatabase(request.database()); why.code != kRpcOk) {
            return why;
        }
        if (!request.transaction().empty()) {
            return {kRpcInvalidArgument, "Transactions are not served here."};
        }
        v1::CommitResponse answer;
        RpcStatus why =
            apply(request.writes(), *answer.mutable_write_results(), *answer.mutable_commit_time());
        // The status goes back in both cases and ends the call; the answer goes ahead of it only
        // on success.
        if (why.code == kRpcOk) {
            send(answer);
        }
        return why;
    }

    // One commit: every write must be of the caller's own settings document, which the rules
    // let its owner create and then change in part; anything else is refused before any write.
    RpcStatus apply(const google::protobuf::RepeatedPtrField<v1::Write> &writes,
                    google::protobuf::RepeatedPtrField<v1::WriteResult> &results,
                    google::protobuf::Timestamp &commitTime)
    {
        // The writes are collected first and handed over together below, so a refusal of the last
        // one leaves the earlier ones unwritten too.
        std::vector<Documents::UserWrite> userWrites;
        for (const auto &w : writes) {
            // The name sits in a different place for each kind of write. If no kind is set, the
            // name is empty, which parseDocPath() calls Foreign.
            std::string name = w.has_update()      ? w.update().name()
                               : w.has_transform() ? w.transform().document()
                                                   : w.delete_();
            DocPath path = parseDocPath(p_, name);
            if (path.kind == DocPath::Foreign) {
                return {kRpcInvalidArgument,
                        "\"" + name + "\" is not a document of \"" + p_.database + "\"."};
            }
            // Each condition alone is enough to refuse. The uid is compared with the one from the
            // checked token, not with the one read to pick the thread.
            if (caller_.state != Caller::Ok || path.kind != DocPath::User ||
                path.uid != caller_.user.uid || !w.has_update() || w.update_transforms_size() > 0 ||
                hasUnknownFields(w)) {
                return denied(); // pastes, other documents, deletes and transforms
            }
            Documents::UserWrite uw;
            for (const auto &[field, value] : w.update().fields()) {
                json typed;
                std::string why;
                // The checks run from left to right: the value must convert before its typed form
                // can be normalised.
                if (field.empty() || !fromValue(value, typed) || !normaliseTypedValue(typed, why)) {
                    return {kRpcInvalidArgument,
                            "Invalid value at 'document.fields[\"" + field + "\"]'."};
                }
                uw.fields[field] = std::move(typed);
            }
            if (w.has_update_mask()) {
                // Kept apart from the list of paths, because a mask that is present but empty is
                // not the same as no mask.
                uw.hasMask = true;
                uw.mask.assign(w.update_mask().field_paths().begin(),
                               w.update_mask().field_paths().end());
            }
            if (w.has_current_document()) {
                if (w.current_document().has_update_time()) {
                    return {kRpcInvalidArgument,
                            "currentDocument.updateTime is not supported by this server."};
                }
                // Left unset when the request says nothing about existence, so three cases remain:
                // must exist, must not exist, and either.
                if (w.current_document().condition_type_case() == v1::Precondition::kExists) {
                    uw.mustExist = w.current_document().exists();
                }
            }
            userWrites.push_back(std::move(uw));
        }
        // Stands as the commit time of a commit without writes; otherwise the time of the stored
        // document replaces it.
        std::int64_t when = nowMicros();
        if (!userWrites.empty()) {
            // One call for the whole list. If it throws HttpError, onMessage() turns that into the
            // status and no answer is sent.
            UserDoc written = p_.documents.writeUser(caller_.user.uid, userWrites);
            when = written.updateMicros;
        }
        // One result per write, in the order of the request and all with the same time, since they
        // make up one commit.
        for (size_t i = 0; i < userWrites.size(); ++i) {
            setTimestamp(*results.Add()->mutable_update_time(), when);
        }
        setTimestamp(commitTime, when);
        return {};
    }

    RpcStatus batchGet(const std::string &bytes)
    {
        v1::BatchGetDocumentsRequest request;
        if (!request.ParseFromString(bytes)) {
            return unreadable();
        }
        if (auto why = checkDatabase(request.database()); why.code != kRpcOk) {
            return why;
        }
        // Options this server does not know would change the answer, so they are refused instead
        // of ignored.
        if (hasUnknownFields(request)) {
            return {kRpcInvalidArgument, "Masks, transactions and read times are not served here."};
        }
        // The rules judge every document before any is read.
        std::vector<DocPath> paths;
        for (const auto &name : request.documents()) {
            DocPath path = parseDocPath(p_, name);
            if (path.kind == DocPath::Foreign) {
                return {kRpcInvalidArgument,
                        "\"" + name + "\" is not a document of \"" + p_.database + "\"."};
            }
            if (caller_.state != Caller::Ok || path.kind == DocPath::Other ||
                path.uid != caller_.user.uid) {
                return denied();
            }
            // Filled in the order of the request, one path per name; the loop below pairs them by
            // index.
            paths.push_back(path);
        }
        // Taken once, so the answers share one read time.
        std::int64_t readMicros = nowMicros();
        for (int i = 0; i < request.documents_size(); ++i) {
            const DocPath &path = paths[static_cast<size_t>(i)];
            std::optional<json> found;
            if (path.kind == DocPath::User) {
                if (auto user = p_.store.userDoc(path.uid)) {
                    found = p_.documents.userDocument(path.uid, *user);
                }
            } else if (auto paste = p_.store.paste(path.uid, path.pasteId)) {
                found = p_.documents.pasteDocument(path.uid, *paste);
            }
            v1::BatchGetDocumentsResponse answer;
            // A document that does not exist is an answer of its own, with the name as the client
            // wrote it, and not an error.
            if (found) {
                toDocument(*found, *answer.mutable_found());
            } else {
                answer.set_missing(request.documents(i));
            }
            setTimestamp(*answer.mutable_read_time(), readMicros);
            // One message per document, in the order asked for.
            send(answer);
        }
        return {};
    }

    RpcStatus runQuery(const std::string &bytes)
    {
        v1::RunQueryRequest request;
        if (!request.ParseFromString(bytes)) {
            return unreadable();
        }
        // Without a valid token the query is refused whatever its parent; the parent then only
        // decides which of the two refusals is given.
        if (caller_.state != Caller::Ok || request.parent() != p_.usersRoot + caller_.user.uid) {
            if (request.parent() == p_.root || request.parent().rfind(p_.root + "/", 0) == 0) {
                return denied();
            }
            return {kRpcInvalidArgument, "parent must be a document of \"" + p_.database + "\"."};
        }
        if (hasUnknownFields(request) || !request.has_structured_query()) {
            return {kRpcInvalidArgument,
                    "Only a structured query, outside transactions, is served here."};
        }
        const auto &q = request.structured_query();
        // hasUnknownFields() sees one level, so the query, its collections, its orders and their
        // fields are each asked.
        bool unknown = hasUnknownFields(q);
        for (const auto &from : q.from()) {
            unknown = unknown || hasUnknownFields(from);
        }
        for (const auto &order : q.order_by()) {
            unknown = unknown || hasUnknownFields(order) || hasUnknownFields(order.field());
        }
        if (unknown) {
            return {kRpcInvalidArgument, "The query has parts (filters, cursors or projection) "
                                         "that are not served here."};
        }
        std::string text;
        // Turns the query into its JSON form, so queryPastes() can judge and run it as JSON; a
        // refusal it throws as HttpError reaches the client through onMessage().
        if (!google::protobuf::util::MessageToJsonString(q, &text).ok()) {
            return unreadable();
        }
        std::vector<json> found = p_.documents.queryPastes(caller_.user.uid, json::parse(text));
        // Taken after the query ran and shared by all its answers.
        std::int64_t readMicros = nowMicros();
        for (const auto &doc : found) {
            v1::RunQueryResponse answer;
            toDocument(doc, *answer.mutable_document());
            setTimestamp(*answer.mutable_read_time(), readMicros);
            send(answer);
        }
        // An empty result still sends one message with just the read time, so the client learns
        // when the query was read.
        if (found.empty()) {
            v1::RunQueryResponse answer;
            setTimestamp(*answer.mutable_read_time(), readMicros);
            send(answer);
        }
        return {};
    }

    const Method method_;
    // The call's thread only.
    Caller caller_;
    bool checked_ = false;
    bool opened_ = false;
    // The last number given out in a stream token of this Write stream.
    std::int64_t commits_ = 0;
};

} // namespace

ListenService::ListenService(const Config &config, Accounts &accounts, Store &store,
                             Documents &documents, ListenHub &hub)
    : parts_(std::make_shared<Parts>(Parts{config, accounts, store, documents, hub,
                                           "projects/" + config.projectId + "/databases/(default)",
                                           documents.documentsRoot(),
                                           documents.documentsRoot() + "/users/"}))
{}

ListenService::~ListenService() = default;

std::shared_ptr<RpcCall> ListenService::open(const RpcContext &context,
                                             std::shared_ptr<RpcStream> stream)
{
    // A null result tells the transport that the method is not served; it then answers
    // UNIMPLEMENTED.
    if (context.method.rfind(kMethods, 0) != 0) {
        return nullptr;
    }
    std::string method = context.method.substr(kMethods.size());
    std::string token = bearerToken(context);
    if (method == "Listen") {
        auto call = std::make_shared<ListenCall>(parts_, std::move(stream), std::move(token));
        // Called once the shared pointer exists, which start() needs, and before the call is
        // handed back. The other calls have no such step, because they check the token at their
        // first message.
        call->start();
        return call;
    }
    static const std::map<std::string, RequestCall::Method> methods = {
        {"Write", RequestCall::Write},
        {"Commit", RequestCall::Commit},
        {"BatchGetDocuments", RequestCall::BatchGet},
        {"RunQuery", RequestCall::RunQuery}};
    auto found = methods.find(method);
    if (found == methods.end()) {
        return nullptr;
    }
    return std::make_shared<RequestCall>(parts_, std::move(stream), std::move(token),
                                         found->second);
}

} // namespace quillory::server

/*
 * Answers the method calls of four channels (core, Authentication, Cloud Firestore, Storage) by
 * passing them to REST clients and turning their results into replies. The channels of one
 * messenger share one Platform, found through a map of weak pointers and kept alive by the channel
 * handlers. A call goes from the messenger through the lambda set in publish() to one of the
 * handle functions, which compares the method name, reads the JSON arguments and starts the client
 * operation; the reply is often sent later, from a completion callback. Initialising the app
 * through the core channel gives all clients the same endpoints. Listen changes and download
 * progress travel the other way, as method calls on events channels.
 */
#include "firebase_plugins.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "rest/auth_client.h"
#include "rest/firebase_app.h"
#include "rest/firestore_client.h"
#include "rest/listen_client.h"
#include "rest/storage_client.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <map>
#include <memory>

namespace quillory::firebase {

namespace {

using engine::Messenger;
using engine::MethodReply;
using nlohmann::json;
namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;
namespace storage = contract::firebase_storage;

// The default app and its three service clients, shared by the four channels of one messenger.
// The channels' handlers own it; it goes away with the last of them.
struct Platform
{
    // The clients take pointers to `network` and `auth`, and members are built in the order they
    // are declared, not in the order of this list. So `network` must stay declared before `auth`,
    // and `auth` before the clients that point to it; destruction then runs in reverse and the
    // clients go first.
    Platform(Messenger *messenger, Clock clock)
        : messenger(messenger)
        , auth(&network, std::move(clock))
        , firestore(&network, &auth)
        , storage(&network, &auth)
        , listen(&auth, listenEvents(messenger))
    {}

    // The live listen tells the module on its events channel.
    static ListenClient::Events listenEvents(Messenger *messenger)
    {
        // Each callback below gets its own copy of this lambda, which holds the bare messenger
        // pointer. It is static code working on the parameter, because it runs while the Platform
        // is still being built.
        auto tell = [messenger](const char *method, json args) {
            if (messenger)
                messenger->invokeMethod(firestore::kEventsChannel, method, std::move(args),
                                        [](const engine::MethodResponse &) {});
        };
        // The callbacks are matched to the fields of Events by position. The first three take a
        // single JSON value each, so swapping two of them would still compile and send data under
        // the wrong method name.
        return {
            [tell](json documents) {
                tell(firestore::kListenChanged, {{firestore::kDocuments, std::move(documents)}});
            },
            [tell](json state) { tell(firestore::kListenState, std::move(state)); },
            [tell](json document) {
                tell(firestore::kListenDocument, {{firestore::kDocument, std::move(document)}});
            },
            [tell](const std::string &code, const std::string &message) {
                // A document event and its failure use the same method name; the receiver tells
                // them apart by the keys, the document alone or a code with a message.
                tell(firestore::kListenDocument,
                     {{firestore::kCode, code}, {firestore::kMessage, message}});
            }};
    }

    Messenger *messenger;
    QNetworkAccessManager network;
    AuthClient auth;
    FirestoreClient firestore;
    StorageClient storage;
    ListenClient listen;
    // Null until initializeApp succeeds, then set for the life of the Platform. It doubles as the
    // mark that the app exists.
    std::shared_ptr<const Endpoints> endpoints;
};

// The map holds weak pointers so that it does not keep a Platform alive by itself. It has no lock,
// so registrations must not run on several threads at once.
std::map<Messenger *, std::weak_ptr<Platform>> &platforms()
{
    static std::map<Messenger *, std::weak_ptr<Platform>> map;
    return map;
}

// Returns the live Platform of the messenger or makes one. The clock is used only when one is
// made; for an existing Platform it is dropped.
std::shared_ptr<Platform> platformFor(Messenger *messenger, Clock clock = {})
{
    auto &map = platforms();
    // Looking up an unknown messenger inserts an empty weak pointer, and one whose Platform is
    // gone is expired; lock() gives null for both, and the entry is filled below.
    if (auto existing = map[messenger].lock())
        return existing;
    auto platform = std::make_shared<Platform>(messenger, std::move(clock));
    map[messenger] = platform;
    return platform;
}

void fail(const MethodReply &reply, const Error &error)
{
    reply.error(error.code, error.message);
}

// Gives a null QString when the arguments are not an object, the key is missing or the value is
// not a string. Callers therefore cannot tell a missing argument from an empty one.
QString stringArg(const json &args, const char *key)
{
    if (!args.is_object())
        return {};
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// No user becomes JSON null, so the key is present in the reply whether or not somebody is signed
// in.
json userJson(const std::optional<UserInfo> &user)
{
    return user ? user->toJson() : json(nullptr);
}

void notImplemented(const MethodReply &reply, const std::string &method)
{
    reply.error(contract::kNotImplemented, "The method " + method + " is not implemented.");
}

void handleCore(Platform &p, const std::string &method, const json &args, const MethodReply &reply)
{
    if (method != core::kInitializeApp)
        return notImplemented(reply, method);
    const AppOptions options = AppOptions::fromJson(args);
    // Initialising again with equal options succeeds and changes nothing, so the module may repeat
    // the call; different options are refused and the first ones stay.
    if (p.endpoints) {
        if (p.endpoints->options() == options)
            return reply.success({{core::kCurrentUser, userJson(p.auth.currentUser())}});
        return reply.error(core::kDuplicateApp, "A Firebase App named \"[DEFAULT]\" already exists "
                                                "with different options.");
    }
    auto endpoints = std::make_shared<const Endpoints>(options);
    // Validation comes before anything is stored, so a refused attempt leaves the app
    // uninitialised and a later call with good options can still succeed.
    if (const std::string problem = endpoints->validate(); !problem.empty())
        return reply.error(core::kInvalidArgument, problem);
    p.endpoints = endpoints;
    p.auth.setEndpoints(endpoints);
    p.firestore.setEndpoints(endpoints);
    p.storage.setEndpoints(endpoints);
    p.listen.setEndpoints(endpoints);
    reply.success({{core::kCurrentUser, userJson(p.auth.currentUser())}});
}

void handleAuth(Platform &p, const std::string &method, const json &args, const MethodReply &reply)
{
    // Completion callbacks hold a copy of the reply, since the operation may finish after this
    // function has returned.
    auto userDone = [reply](Result<UserInfo> result) {
        if (!result.ok())
            return fail(reply, result.error());
        reply.success({{auth::kUser, result.value().toJson()}});
    };
    // For operations that report only success or an error: the user is read when the operation
    // completes, not when it was asked for.
    auto plainDone = [reply, &p](std::optional<Error> error) {
        if (error)
            return fail(reply, *error);
        reply.success({{auth::kUser, userJson(p.auth.currentUser())}});
    };
    if (method == auth::kCurrentUserMethod)
        return reply.success({{auth::kUser, userJson(p.auth.currentUser())}});
    if (method == auth::kSignInWithEmailAndPassword)
        return p.auth.signInWithEmailAndPassword(stringArg(args, auth::kEmail),
                                                 stringArg(args, auth::kPassword), userDone);
    if (method == auth::kCreateUserWithEmailAndPassword)
        return p.auth.createUserWithEmailAndPassword(stringArg(args, auth::kEmail),
                                                     stringArg(args, auth::kPassword), userDone);
    if (method == auth::kSendEmailVerification)
        return p.auth.sendEmailVerification(plainDone);
    if (method == auth::kSendPasswordResetEmail)
        return p.auth.sendPasswordResetEmail(stringArg(args, auth::kEmail), plainDone);
    if (method == auth::kSignOut) {
        p.auth.signOut();
        return reply.success({{auth::kUser, nullptr}});
    }
    if (method == auth::kReload)
        return p.auth.reload(userDone);
    if (method == auth::kRestoreSession) {
        const QString email = stringArg(args, auth::kEmail);
        // An empty or missing email is passed on as absent rather than as an empty string.
        return p.auth.restoreSession(
            stringArg(args, auth::kRefreshToken), stringArg(args, auth::kUid),
            email.isEmpty() ? std::nullopt : std::optional(email), userDone);
    }
    if (method == auth::kSessionToken) {
        // The refresh token goes out under the same key by which restoreSession takes it back;
        // null stands for no token.
        const auto token = p.auth.refreshToken();
        return reply.success(
            {{auth::kRefreshToken, token ? json(token->toStdString()) : json(nullptr)}});
    }
    if (method == auth::kGetIdToken) {
        // The object check must come first, because value() of the JSON library throws on anything
        // but an object.
        const bool force = args.is_object() && args.value(auth::kForceRefresh, false);
        return p.auth.getIdToken(force, [reply, &p](Result<QString> token) {
            if (!token.ok())
                return reply.error(token.error().code, token.error().message);
            reply.success({{auth::kToken, token.value().toStdString()},
                           {auth::kUser, userJson(p.auth.currentUser())}});
        });
    }
    notImplemented(reply, method);
}

void handleFirestore(Platform &p, const std::string &method, const json &args,
                     const MethodReply &reply)
{
    auto plainDone = [reply](std::optional<Error> error) {
        if (error)
            return fail(reply, *error);
        reply.success();
    };
    // Empty for methods that carry no path; only the document methods below use it.
    const QString path = stringArg(args, firestore::kPath);
    if (method == firestore::kClearPersistence) {
        // Nothing is cached on this side, so there is nothing to clear; like the SDKs it still
        // needs an initialised app.
        if (!p.endpoints)
            return fail(reply, noAppError());
        return reply.success();
    }
    if (method == firestore::kGetDocument)
        return p.firestore.getDocument(path, [reply](Result<Document> result) {
            if (!result.ok())
                return fail(reply, result.error());
            reply.success(result.value().toJson());
        });
    if (method == firestore::kSetDocument)
        return p.firestore.setDocument(path, args.value(firestore::kFields, json::object()),
                                       plainDone);
    if (method == firestore::kUpdateField)
        return p.firestore.updateField(path, stringArg(args, firestore::kField),
                                       args.value(firestore::kValue, json()), plainDone);
    if (method == firestore::kListen) {
        // Both values are fetched as JSON first so that their types can be checked; a missing one
        // falls back to 0 or false and passes the check.
        const json limit = args.is_object() ? args.value(firestore::kLimit, json(0)) : json(0);
        const json descending =
            args.is_object() ? args.value(firestore::kDescending, json(false)) : json(false);
        if (!limit.is_number_integer() || !descending.is_boolean())
            return reply.error(
                contract::kBadArguments,
                "listen takes {collectionPath?, orderBy?, descending?, limit?, documentPath?}.");
        ListenClient::Targets what;
        what.collectionPath = stringArg(args, firestore::kCollectionPath);
        what.orderBy = stringArg(args, firestore::kOrderBy);
        what.descending = descending.get<bool>();
        what.limit = limit.get<int>();
        what.documentPath = stringArg(args, firestore::kDocumentPath);
        // An error returned here is the direct answer to the call. Success carries no documents:
        // those arrive later through the callbacks made in listenEvents().
        if (auto error = p.listen.listen(what))
            return fail(reply, *error);
        return reply.success();
    }
    if (method == firestore::kStopListen) {
        p.listen.stop();
        return reply.success();
    }
    if (method == firestore::kQueryOrderedLimited) {
        const int limit = args.value(firestore::kLimit, 0);
        return p.firestore.queryOrderedLimited(
            stringArg(args, firestore::kCollectionPath), stringArg(args, firestore::kOrderBy),
            args.value(firestore::kDescending, false), limit,
            [reply](Result<std::vector<Document>> result) {
                if (!result.ok())
                    return fail(reply, result.error());
                json documents = json::array();
                for (const Document &d : result.value())
                    documents.push_back(d.toJson());
                reply.success({{firestore::kDocuments, std::move(documents)}});
            });
    }
    notImplemented(reply, method);
}

void handleStorage(Platform &p, const std::string &method, const json &args,
                   const MethodReply &reply)
{
    // A download is named by its target file: the same string starts it, marks its progress events
    // and cancels it.
    if (method == storage::kCancelDownload)
        return reply.success(p.storage.cancelDownload(stringArg(args, storage::kFile)));
    if (method != storage::kDownloadToFile)
        return notImplemented(reply, method);
    const QString file = stringArg(args, storage::kFile);
    // The module hears how far the download has come on its events channel, at most every
    // 50 ms and always at the end: each report is a message and a redraw of the transfer row on
    // the UI thread the download is read on, and one for every piece that arrived cost a
    // download more than half of its rate.
    struct Told
    {
        // Invalid until the first report is sent, which is why the first one is never held back.
        QElapsedTimer since;
        qint64 received = 0;
        qint64 total = -1;
        // True while the newest numbers have been stored but not sent.
        bool withheld = false;
    };
    auto told = std::make_shared<Told>();
    auto tell = [messenger = p.messenger, file = file.toStdString()](qint64 received,
                                                                     qint64 total) {
        messenger->invokeMethod(
            storage::kEventsChannel, storage::kProgress,
            {{storage::kFile, file}, {storage::kReceived, received}, {storage::kTotal, total}},
            [](const engine::MethodResponse &) {});
    };
    auto progress = [told, tell](qint64 received, qint64 total) {
        told->received = received;
        told->total = total;
        // With reports at 0, 20, 60 and 100 ms, the first is sent, the second withheld, the third
        // sent and the timer restarted, and the fourth withheld, being only 40 ms later. A report
        // with received equal to total goes out at once.
        told->withheld = told->since.isValid() && told->since.elapsed() < 50 && received != total;
        if (told->withheld)
            return;
        told->since.start();
        tell(received, total);
    };
    StorageClient::Decryption decryption;
    // Text that is not a key leaves `decryption.key` empty, just as a missing key does.
    if (const QString key = stringArg(args, storage::kFileKey); !key.isEmpty())
        decryption.key = contract::file_crypto::keyFromText(key);
    // A missing or non-boolean flag leaves the default of Decryption in place.
    if (args.is_object() && args.contains(storage::kEncrypted) &&
        args[storage::kEncrypted].is_boolean())
        decryption.encrypted = args[storage::kEncrypted].get<bool>();
    p.storage.downloadToFile(
        stringArg(args, storage::kPath), file,
        [reply, told, tell](std::optional<Error> error) {
            // Sends the last withheld numbers before the reply, on failure too, so the module has
            // the final count when the result arrives. This matters when the total stays -1, since
            // received then never equals it.
            if (told->withheld)
                tell(told->received, told->total);
            if (error)
                return fail(reply, *error);
            reply.success();
        },
        p.messenger ? StorageClient::Progress(progress) : StorageClient::Progress(), decryption);
}

using Handler = void (*)(Platform &, const std::string &, const json &, const MethodReply &);

// The lambda's shared pointer is what owns the Platform, so it lives as long as one of its channel
// handlers does. A null messenger registers nothing and creates no Platform.
void publish(Messenger *messenger, const char *channel, Handler handler, Clock clock = {})
{
    if (!messenger)
        return;
    auto platform = platformFor(messenger, std::move(clock));
    messenger->setMethodHandler(channel, [platform, handler](const std::string &method,
                                                             const json &args, MethodReply reply) {
        handler(*platform, method, args, reply);
    });
}

} // namespace

void registerCloudFirestorePlugin(engine::Messenger *messenger)
{
    publish(messenger, firestore::kChannel, &handleFirestore);
}

void registerFirebaseAuthPlugin(engine::Messenger *messenger)
{
    publish(messenger, auth::kChannel, &handleAuth);
}

void registerFirebaseCorePlugin(engine::Messenger *messenger)
{
    publish(messenger, core::kChannel, &handleCore);
}

void registerFirebaseStoragePlugin(engine::Messenger *messenger)
{
    publish(messenger, storage::kChannel, &handleStorage);
}

void registerFirebasePlugins(engine::Messenger *messenger, std::function<std::int64_t()> clock)
{
    // The clock only takes effect when the messenger has no Firebase app yet.
    publish(messenger, firestore::kChannel, &handleFirestore, clock);
    // These calls find the Platform made just above, already held by the Firestore handler. Moving
    // one of them before it would create the Platform with an empty clock, and the given clock
    // would be ignored.
    registerFirebaseAuthPlugin(messenger);
    registerFirebaseCorePlugin(messenger);
    registerFirebaseStoragePlugin(messenger);
}

} // namespace quillory::firebase

// The registration order of the host (Cloud Firestore, Authentication, core, Storage) does not
// matter here: the first of them creates the shared app.
void CloudFirestorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::firebase::registerCloudFirestorePlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

void FirebaseAuthPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::firebase::registerFirebaseAuthPlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

void FirebaseCorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::firebase::registerFirebaseCorePlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

void FirebaseStoragePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::firebase::registerFirebaseStoragePlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

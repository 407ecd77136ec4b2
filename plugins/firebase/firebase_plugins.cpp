#include "firebase_plugins.h"

#include "quillory/engine/messenger.h"
#include "rest/auth_client.h"
#include "rest/firebase_app.h"
#include "rest/firestore_client.h"
#include "rest/storage_client.h"

#include <QNetworkAccessManager>

#include <map>
#include <memory>

namespace quillory::firebase {

namespace {

using engine::Messenger;
using engine::MethodReply;
using nlohmann::json;

// The default app and its three service clients, shared by the four channels of one messenger.
// The channels' handlers own it; it goes away with the last of them.
struct Platform
{
    explicit Platform(Clock clock)
        : auth(&network, std::move(clock))
        , firestore(&network, &auth)
        , storage(&network, &auth)
    {}

    QNetworkAccessManager network;
    AuthClient auth;
    FirestoreClient firestore;
    StorageClient storage;
    std::shared_ptr<const Endpoints> endpoints;
};

std::map<Messenger *, std::weak_ptr<Platform>> &platforms()
{
    static std::map<Messenger *, std::weak_ptr<Platform>> map;
    return map;
}

std::shared_ptr<Platform> platformFor(Messenger *messenger, Clock clock = {})
{
    auto &map = platforms();
    if (auto existing = map[messenger].lock())
        return existing;
    auto platform = std::make_shared<Platform>(std::move(clock));
    map[messenger] = platform;
    return platform;
}

void fail(const MethodReply &reply, const RestError &error)
{
    reply.error(error.code, error.message);
}

QString stringArg(const json &args, const char *key)
{
    if (!args.is_object())
        return {};
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

json userJson(const std::optional<UserInfo> &user)
{
    return user ? user->toJson() : json(nullptr);
}

void notImplemented(const MethodReply &reply, const std::string &method)
{
    reply.error("not-implemented", "The method " + method + " is not implemented.");
}

void handleCore(Platform &p, const std::string &method, const json &args, const MethodReply &reply)
{
    if (method != "initializeApp")
        return notImplemented(reply, method);
    const AppOptions options = AppOptions::fromJson(args);
    if (p.endpoints) {
        if (p.endpoints->options() == options)
            return reply.success({{"currentUser", userJson(p.auth.currentUser())}});
        return reply.error("duplicate-app", "A Firebase App named \"[DEFAULT]\" already exists "
                                            "with different options.");
    }
    auto endpoints = std::make_shared<const Endpoints>(options);
    if (const std::string problem = endpoints->validate(); !problem.empty())
        return reply.error("invalid-argument", problem);
    p.endpoints = endpoints;
    p.auth.setEndpoints(endpoints);
    p.firestore.setEndpoints(endpoints);
    p.storage.setEndpoints(endpoints);
    reply.success({{"currentUser", userJson(p.auth.currentUser())}});
}

void handleAuth(Platform &p, const std::string &method, const json &args, const MethodReply &reply)
{
    auto userDone = [reply](Outcome<UserInfo> result) {
        if (!result.ok())
            return fail(reply, result.error());
        reply.success({{"user", result.value().toJson()}});
    };
    auto plainDone = [reply, &p](std::optional<RestError> error) {
        if (error)
            return fail(reply, *error);
        reply.success({{"user", userJson(p.auth.currentUser())}});
    };
    if (method == "currentUser")
        return reply.success({{"user", userJson(p.auth.currentUser())}});
    if (method == "signInWithEmailAndPassword")
        return p.auth.signInWithEmailAndPassword(stringArg(args, "email"),
                                                 stringArg(args, "password"), userDone);
    if (method == "createUserWithEmailAndPassword")
        return p.auth.createUserWithEmailAndPassword(stringArg(args, "email"),
                                                     stringArg(args, "password"), userDone);
    if (method == "sendEmailVerification")
        return p.auth.sendEmailVerification(plainDone);
    if (method == "sendPasswordResetEmail")
        return p.auth.sendPasswordResetEmail(stringArg(args, "email"), plainDone);
    if (method == "signOut") {
        p.auth.signOut();
        return reply.success({{"user", nullptr}});
    }
    if (method == "reload")
        return p.auth.reload(userDone);
    if (method == "getIdToken") {
        const bool force = args.is_object() && args.value("forceRefresh", false);
        return p.auth.getIdToken(force, [reply, &p](Outcome<QString> token) {
            if (!token.ok())
                return reply.error(token.error().code, token.error().message);
            reply.success(
                {{"token", token.value().toStdString()}, {"user", userJson(p.auth.currentUser())}});
        });
    }
    notImplemented(reply, method);
}

void handleFirestore(Platform &p, const std::string &method, const json &args,
                     const MethodReply &reply)
{
    auto plainDone = [reply](std::optional<RestError> error) {
        if (error)
            return fail(reply, *error);
        reply.success();
    };
    const QString path = stringArg(args, "path");
    if (method == "clearPersistence") {
        // Nothing is cached on this side, so there is nothing to clear; like the SDKs it still
        // needs an initialised app.
        if (!p.endpoints)
            return reply.error("no-app", "No Firebase App '[DEFAULT]' has been created - call "
                                         "initializeApp() first.");
        return reply.success();
    }
    if (method == "getDocument")
        return p.firestore.getDocument(path, [reply](Outcome<Document> result) {
            if (!result.ok())
                return fail(reply, result.error());
            reply.success(result.value().toJson());
        });
    if (method == "setDocument")
        return p.firestore.setDocument(path, args.value("fields", json::object()), plainDone);
    if (method == "updateField")
        return p.firestore.updateField(path, stringArg(args, "field"), args.value("value", json()),
                                       plainDone);
    if (method == "queryOrderedLimited") {
        const int limit = args.value("limit", 0);
        return p.firestore.queryOrderedLimited(
            stringArg(args, "collectionPath"), stringArg(args, "orderBy"),
            args.value("descending", false), limit, [reply](Outcome<std::vector<Document>> result) {
                if (!result.ok())
                    return fail(reply, result.error());
                json documents = json::array();
                for (const Document &d : result.value())
                    documents.push_back(d.toJson());
                reply.success({{"documents", std::move(documents)}});
            });
    }
    notImplemented(reply, method);
}

void handleStorage(Platform &p, const std::string &method, const json &args,
                   const MethodReply &reply)
{
    if (method != "downloadToFile")
        return notImplemented(reply, method);
    p.storage.downloadToFile(stringArg(args, "path"), stringArg(args, "file"),
                             [reply](std::optional<RestError> error) {
                                 if (error)
                                     return fail(reply, *error);
                                 reply.success();
                             });
}

using Handler = void (*)(Platform &, const std::string &, const json &, const MethodReply &);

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
    publish(messenger, kFirestoreChannel, &handleFirestore);
}

void registerFirebaseAuthPlugin(engine::Messenger *messenger)
{
    publish(messenger, kAuthChannel, &handleAuth);
}

void registerFirebaseCorePlugin(engine::Messenger *messenger)
{
    publish(messenger, kCoreChannel, &handleCore);
}

void registerFirebaseStoragePlugin(engine::Messenger *messenger)
{
    publish(messenger, kStorageChannel, &handleStorage);
}

void registerFirebasePlugins(engine::Messenger *messenger, std::function<std::int64_t()> clock)
{
    // The clock only takes effect when the messenger has no Firebase app yet.
    publish(messenger, kFirestoreChannel, &handleFirestore, clock);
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

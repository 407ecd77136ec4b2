#include "cloud/firebase_services.h"

#include "cloud/cloud_state.h"
#include "cloud/transfers.h"
#include "module_context.h"
#include "platform/plugin_call.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillory {

namespace {

using engine::MethodResponse;
using nlohmann::json;

namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;
namespace storage = contract::firebase_storage;

// Sends one request and hands its reply to `done`, which must be set because it is called
// unchecked. The generation is taken when the request leaves, so that the reply can be matched
// with the messenger it was sent through.
void call(const char *channel, const std::string &method, json arguments,
          std::function<void(const MethodResponse &)> done)
{
    // A refusal that ends the session may come from any service that needed a fresh ID token.
    auto watched = [done = std::move(done), generation = CloudState::current().firebaseGeneration](
                       const MethodResponse &r) {
        // A late refusal must not end a newer session: a request sent in generation 3 and refused
        // in generation 4 still reaches `done`, but the user stays. The session is ended before
        // `done` runs, so `done` already finds nobody signed in.
        if (!r.ok && auth::endsSession(r.code) &&
            generation == CloudState::current().firebaseGeneration)
            reportSessionEnded(r.code);
        done(r);
    };
    // Without a messenger, the answer of a messenger without the channel.
    callPlugin(
        channel, method, std::move(arguments), std::move(watched),
        MethodResponse::failure(engine::kErrorChannelNotFound,
                                "No messenger is set for the channel " + std::string(channel)));
}

FirebaseError errorOf(const MethodResponse &r)
{
    return FirebaseError(r.code, r.message);
}

AuthError authErrorOf(const MethodResponse &r)
{
    return AuthError(r.code, r.message);
}

// Reports success as an absent error and drops the reply's value. An empty callback is allowed and
// means that the caller does not want the outcome.
void reportPlain(const ErrorCallback &done, const MethodResponse &r)
{
    if (!done)
        return;
    if (r.ok)
        done(std::nullopt);
    else
        done(errorOf(r));
}

// A user counts only with a text uid; null, a non-object or a missing uid gives nothing, which
// callers read as "nobody signed in". An e-mail or verified flag that is missing or of the wrong
// type leaves that field at its default instead of rejecting the user.
std::optional<AuthUser> userFromJson(const json &j)
{
    if (!j.is_object() || !j.contains(auth::kUid) || !j.at(auth::kUid).is_string())
        return std::nullopt;
    AuthUser user;
    user.uid = QString::fromStdString(j.at(auth::kUid).get<std::string>());
    if (const auto email = j.find(auth::kEmail); email != j.end() && email->is_string())
        user.email = QString::fromStdString(email->get<std::string>());
    if (const auto v = j.find(auth::kEmailVerified); v != j.end() && v->is_boolean())
        user.emailVerified = v->get<bool>();
    return user;
}

// Anything but an object gives a default snapshot, so one odd entry does not stop a list. value()
// fills in only missing keys: an id or exists flag that is present must have the right type, or
// the JSON library throws.
DocumentSnapshot snapshotFromJson(const json &j)
{
    DocumentSnapshot snapshot;
    if (!j.is_object())
        return snapshot;
    snapshot.id = QString::fromStdString(j.value(firestore::kId, std::string()));
    snapshot.exists = j.value(firestore::kExists, false);
    if (const auto fields = j.find(firestore::kFields); fields != j.end() && fields->is_object())
        snapshot.fields = *fields;
    return snapshot;
}

std::string str(const QString &s)
{
    return s.toStdString();
}

} // namespace

// The user as the plug-in last reported it, kept in the module context.
namespace {

// Tells whoever follows the account, later, so that whoever asked for the change sees its own
// answer first.
void announceUserChange()
{
    // With no follower set now, nothing is queued, and one set later does not hear of this change.
    if (!CloudState::current().userChanged)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            // Checked again because the follower may have been removed while the call waited in
            // the event queue. It runs with the state of that later moment, so after two quick
            // changes both calls see the second user.
            if (CloudState::current().userChanged)
                CloudState::current().userChanged();
        },
        Qt::QueuedConnection);
}

} // namespace

// Replaces the remembered user; JSON null means signed out. Only a different uid is announced:
// when a reload turns emailVerified from false to true for the same uid, the new flag is stored
// but userChanged is not called.
void remember(const json &user)
{
    CloudState &cloud = CloudState::current();
    std::optional<AuthUser> now = userFromJson(user);
    // Must be worked out before `now` is moved into the state below. Nobody signed in compares as
    // an empty uid.
    const bool changed =
        (now ? now->uid : QString()) != (cloud.currentUser ? cloud.currentUser->uid : QString());
    cloud.currentUser = std::move(now);
    if (changed)
        announceUserChange();
}

void reportSessionEnded(const std::string &code)
{
    CloudState &state = CloudState::current();
    // Only a session that was going: a refusal while nobody is signed in (a kept session checked
    // at launch) is the launch sequence's to tell.
    if (!state.currentUser)
        return;
    // Clearing the user first makes the report happen once per session: if two requests under way
    // are both refused, the second finds no user and returns above. sessionEnded is then called at
    // once, while userChanged waits for the event loop.
    state.currentUser.reset();
    announceUserChange();
    if (state.sessionEnded)
        state.sessionEnded(code);
}

// The stamp that requests take along; setMessenger() raises it, so a reply with an older stamp
// belongs to an earlier messenger and must not touch the remembered user.
unsigned generation()
{
    return CloudState::current().firebaseGeneration;
}

// All options are sent, unset ones as empty texts, so the plug-in finds every key present.
json FirebaseOptions::toJson() const
{
    return {{core::kApiKey, str(apiKey)},
            {core::kAppId, str(appId)},
            {core::kMessagingSenderId, str(messagingSenderId)},
            {core::kProjectId, str(projectId)},
            {core::kAuthDomain, str(authDomain)},
            {core::kDatabaseUrl, str(databaseURL)},
            {core::kStorageBucket, str(storageBucket)},
            {core::kServiceOrigin, str(serviceOrigin)},
            {core::kAuthEmulatorHost, str(authEmulatorHost)},
            {core::kFirestoreEmulatorHost, str(firestoreEmulatorHost)},
            {core::kStorageEmulatorHost, str(storageEmulatorHost)},
            {core::kListenOrigin, str(listenOrigin)}};
}

// The what() text reads "[code] message". It is built from both strings before they are moved into
// contract::Error, which relies on std::runtime_error being the earlier base in the class: bases
// are built in the order declared there, whatever the order of this list.
FirebaseError::FirebaseError(std::string code, std::string message)
    : std::runtime_error("[" + code + "] " + message)
    , contract::Error{std::move(code), std::move(message)}
{}

// Takes the what() text as given, for errors whose wording differs from "[code] message"; code and
// message are still kept for callers that examine them.
FirebaseError::FirebaseError(std::string code, std::string message, const std::string &what)
    : std::runtime_error(what)
    , contract::Error{std::move(code), std::move(message)}
{}

// Switches all services to another messenger, or to none when null. Raising the generation cuts
// off replies still on their way from the previous one, and the user is forgotten because it was
// that plug-in's report. Event handlers belong to the messenger they were set on, so
// onListenEvents() has to be called again after a switch.
void FirebaseServices::setMessenger(engine::Messenger *messenger)
{
    ModuleContext &context = ModuleContext::current();
    context.messenger = messenger;
    ++CloudState::current().firebaseGeneration;
    remember(nullptr);
    if (!messenger)
        return;
    // How far the downloads have come, for the screens' transfer list.
    messenger->setMethodHandler(
        storage::kEventsChannel,
        [](const std::string &method, const json &args, engine::MethodReply reply) {
            if (method != storage::kProgress || !args.is_object())
                return reply.error(contract::kNotImplemented, "No such event: " + method);
            Transfers &transfers = Transfers::instance();
            // The local file path is what ties an event to its transfer, the same key that
            // downloadToFile() sends. A missing count is taken as 0 received, and a missing total
            // is passed on as -1.
            const QString file = QString::fromStdString(args.value(storage::kFile, std::string()));
            transfers.progress(transfers.idFor(file), args.value(storage::kReceived, qint64(0)),
                               args.value(storage::kTotal, qint64(-1)));
            reply.success();
        });
}

engine::Messenger *FirebaseServices::messenger()
{
    return ModuleContext::current().messenger;
}

void FirebaseApp::initializeApp(const FirebaseOptions &options, ErrorCallback done)
{
    call(core::kChannel, core::kInitializeApp, options.toJson(),
         [done = std::move(done), generation = generation()](const MethodResponse &r) {
             // The user is stored before `done` runs, so `done` can already ask currentUser(). A
             // successful reply without a user means signed out; a failed one leaves the
             // remembered user alone. Inside the lambda the captured number hides the function of
             // the same name, hence the qualified call.
             if (r.ok && generation == quillory::generation() && r.value.is_object())
                 remember(r.value.value(core::kCurrentUser, json()));
             reportPlain(done, r);
         });
}

const FirebaseAuth &FirebaseAuth::instance()
{
    static const FirebaseAuth auth;
    return auth;
}

// Answers from memory without asking the plug-in, so it is as fresh as the last reply that carried
// a user. The caller gets a copy, which later replies do not change.
std::optional<AuthUser> FirebaseAuth::currentUser() const
{
    return CloudState::current().currentUser;
}

namespace {

// Every answer of the Authentication channel carries the user as the plug-in now sees it.
void authCall(const std::string &method, json arguments,
              std::function<void(const MethodResponse &)> done)
{
    // This callback runs inside the watcher of call(). For a refusal that ends the session the
    // user is therefore already gone, and remember(nullptr) below finds no change and announces
    // nothing twice.
    call(auth::kChannel, method, std::move(arguments),
         [done = std::move(done), generation = generation()](const MethodResponse &r) {
             if (generation == quillory::generation()) {
                 // A reply without the user key leaves the remembered user as it is, while the key
                 // with null signs out; contains() keeps the two apart.
                 if (r.ok && r.value.is_object() && r.value.contains(auth::kUser))
                     remember(r.value.at(auth::kUser));
                 // The plug-in has ended the session: the user must sign in again.
                 else if (!r.ok && (auth::endsSession(r.code) || r.code == auth::kNoCurrentUser))
                     remember(nullptr);
             }
             done(r);
         });
}

// Gives the callback either the user or an AuthError. A successful reply without a readable user
// becomes an "internal-error", so that callers never receive success without a user.
void reportUser(const FirebaseAuth::UserCallback &done, const MethodResponse &r)
{
    if (!done)
        return;
    if (!r.ok)
        return done(authErrorOf(r));
    const auto user =
        userFromJson(r.value.is_object() ? r.value.value(auth::kUser, json()) : json());
    if (!user)
        return done(AuthError("internal-error", "The authentication plug-in gave no user."));
    done(*user);
}

void reportAuthPlain(const FirebaseAuth::AuthErrorCallback &done, const MethodResponse &r)
{
    if (!done)
        return;
    if (r.ok)
        done(std::nullopt);
    else
        done(authErrorOf(r));
}

} // namespace

void FirebaseAuth::signInWithEmailAndPassword(const QString &email, const QString &password,
                                              UserCallback done) const
{
    authCall(auth::kSignInWithEmailAndPassword,
             {{auth::kEmail, str(email)}, {auth::kPassword, str(password)}},
             [done = std::move(done)](const MethodResponse &r) { reportUser(done, r); });
}

void FirebaseAuth::createUserWithEmailAndPassword(const QString &email, const QString &password,
                                                  UserCallback done) const
{
    authCall(auth::kCreateUserWithEmailAndPassword,
             {{auth::kEmail, str(email)}, {auth::kPassword, str(password)}},
             [done = std::move(done)](const MethodResponse &r) { reportUser(done, r); });
}

// No user is named in the arguments: the plug-in acts for the session it holds itself.
void FirebaseAuth::sendEmailVerification(AuthErrorCallback done) const
{
    authCall(auth::kSendEmailVerification, json::object(),
             [done = std::move(done)](const MethodResponse &r) { reportAuthPlain(done, r); });
}

void FirebaseAuth::sendPasswordResetEmail(const QString &email, AuthErrorCallback done) const
{
    authCall(auth::kSendPasswordResetEmail, {{auth::kEmail, str(email)}},
             [done = std::move(done)](const MethodResponse &r) { reportAuthPlain(done, r); });
}

// Nothing is cleared here. The remembered user goes when the reply carries the user key without a
// user, or when a refusal shows that there is no session; after another failure, such as a lost
// connection, it stays.
void FirebaseAuth::signOut(AuthErrorCallback done) const
{
    authCall(auth::kSignOut, json::object(),
             [done = std::move(done)](const MethodResponse &r) { reportAuthPlain(done, r); });
}

// Fetches the account anew, for instance to learn that the e-mail has been verified. The
// remembered user is refreshed even if `done` is empty.
void FirebaseAuth::reload(UserCallback done) const
{
    authCall(auth::kReload, json::object(),
             [done = std::move(done)](const MethodResponse &r) { reportUser(done, r); });
}

// Resumes a kept session from its refresh token. Success and a refusal that ends the session are
// reported at once; any other failure leaves open whether the session is still good, so the kept
// user is looked up before the failure is reported.
void FirebaseAuth::restoreSession(const QString &refreshToken, const QString &uid,
                                  const QString &email, UserCallback done) const
{
    authCall(auth::kRestoreSession,
             {{auth::kRefreshToken, str(refreshToken)},
              {auth::kUid, str(uid)},
              {auth::kEmail, str(email)}},
             [done = std::move(done)](const MethodResponse &r) {
                 // The second reply is used only for its effect in authCall(), which stores the
                 // user. `done` still gets the first failure, so a caller may receive an error
                 // while currentUser() holds a user. `r` is captured by value because the
                 // reference does not outlive this callback.
                 if (r.ok || auth::endsSession(r.code))
                     return reportUser(done, r);
                 // Not answered: the plug-in keeps the session; learn the user it keeps.
                 authCall(auth::kCurrentUserMethod, json::object(),
                          [done, r](const MethodResponse &) { reportUser(done, r); });
             });
}

// Uses call() directly, so a successful reply leaves the remembered user untouched. A failure and
// a reply without a token both give an empty text, which the caller cannot tell apart. `done` must
// be set.
void FirebaseAuth::sessionToken(std::function<void(QString)> done) const
{
    call(auth::kChannel, auth::kSessionToken, json::object(),
         [done = std::move(done)](const MethodResponse &r) {
             std::string token;
             if (r.ok && r.value.is_object() && r.value.contains(auth::kRefreshToken) &&
                 r.value.at(auth::kRefreshToken).is_string())
                 token = r.value.at(auth::kRefreshToken).get<std::string>();
             done(QString::fromStdString(token));
         });
}

// Without a forced refresh the plug-in may hand back a token it still holds, which spares a round
// trip. Success without a text token is reported as an "internal-error".
void FirebaseAuth::getIdToken(TokenCallback done) const
{
    authCall(auth::kGetIdToken, {{auth::kForceRefresh, false}},
             [done = std::move(done)](const MethodResponse &r) {
                 if (!done)
                     return;
                 if (!r.ok)
                     return done(authErrorOf(r));
                 if (!r.value.is_object() || !r.value.contains(auth::kToken) ||
                     !r.value.at(auth::kToken).is_string())
                     return done(AuthError("internal-error", "The authentication plug-in gave "
                                                             "no token."));
                 done(QString::fromStdString(r.value.at(auth::kToken).get<std::string>()));
             });
}

// Forces a refresh so that the server has to confirm the session. The reply itself is dropped: the
// outcome shows only through the watchers in call() and authCall(), which end the session on a
// matching refusal and change nothing on, say, a network failure.
void FirebaseAuth::checkSession() const
{
    authCall(auth::kGetIdToken, {{auth::kForceRefresh, true}}, [](const MethodResponse &) {});
}

const FirebaseFirestore &FirebaseFirestore::instance()
{
    static const FirebaseFirestore firestore;
    return firestore;
}

void FirebaseFirestore::clearPersistence(ErrorCallback done) const
{
    call(firestore::kChannel, firestore::kClearPersistence, json::object(),
         [done = std::move(done)](const MethodResponse &r) { reportPlain(done, r); });
}

// A document that does not exist is not an error here: callers must look at `exists` in the
// snapshot before they use its fields.
void FirebaseFirestore::getDocument(const QString &path, DocumentCallback done) const
{
    call(firestore::kChannel, firestore::kGetDocument, {{firestore::kPath, str(path)}},
         [done = std::move(done)](const MethodResponse &r) {
             if (!done)
                 return;
             if (!r.ok)
                 return done(errorOf(r));
             done(snapshotFromJson(r.value));
         });
}

void FirebaseFirestore::setDocument(const QString &path, const json &fields,
                                    ErrorCallback done) const
{
    call(firestore::kChannel, firestore::kSetDocument,
         {{firestore::kPath, str(path)}, {firestore::kFields, fields}},
         [done = std::move(done)](const MethodResponse &r) { reportPlain(done, r); });
}

void FirebaseFirestore::updateField(const QString &path, const QString &field, const json &value,
                                    ErrorCallback done) const
{
    call(firestore::kChannel, firestore::kUpdateField,
         {{firestore::kPath, str(path)},
          {firestore::kField, str(field)},
          {firestore::kValue, value}},
         [done = std::move(done)](const MethodResponse &r) { reportPlain(done, r); });
}

// Gives the documents in the order of the reply; nothing is sorted or cut to `limit` here. A
// successful reply without a document array counts as an empty result.
void FirebaseFirestore::queryOrderedLimited(const QString &collectionPath,
                                            const QString &orderByField, bool descending, int limit,
                                            QueryCallback done) const
{
    call(firestore::kChannel, firestore::kQueryOrderedLimited,
         {{firestore::kCollectionPath, str(collectionPath)},
          {firestore::kOrderBy, str(orderByField)},
          {firestore::kDescending, descending},
          {firestore::kLimit, limit}},
         [done = std::move(done)](const MethodResponse &r) {
             if (!done)
                 return;
             if (!r.ok)
                 return done(errorOf(r));
             std::vector<DocumentSnapshot> documents;
             if (r.value.is_object()) {
                 if (const auto list = r.value.find(firestore::kDocuments);
                     list != r.value.end() && list->is_array()) {
                     // Entries are converted one for one, so an array of three with a null in it
                     // still gives three snapshots, one of them a default one.
                     for (const json &d : *list)
                         documents.push_back(snapshotFromJson(d));
                 }
             }
             done(std::move(documents));
         });
}

void FirebaseFirestore::listen(const QString &collectionPath, const QString &orderByField,
                               bool descending, int limit, ErrorCallback done,
                               const QString &documentPath) const
{
    json args = json::object();
    if (!collectionPath.isEmpty()) {
        args[firestore::kCollectionPath] = str(collectionPath);
        args[firestore::kOrderBy] = str(orderByField);
        args[firestore::kDescending] = descending;
        args[firestore::kLimit] = limit;
    }
    if (!documentPath.isEmpty())
        args[firestore::kDocumentPath] = str(documentPath);
    call(firestore::kChannel, firestore::kListen, std::move(args),
         [done = std::move(done)](const MethodResponse &r) { reportPlain(done, r); });
}

// Fire and forget: the handlers set by onListenEvents() stay registered, ready for another
// listen().
void FirebaseFirestore::stopListen() const
{
    call(firestore::kChannel, firestore::kStopListen, nullptr, [](const MethodResponse &) {});
}

void FirebaseFirestore::onListenEvents(std::function<void(std::vector<DocumentSnapshot>)> changed,
                                       std::function<void(const ListenState &)> state,
                                       std::function<void(const DocumentSnapshot &)> document,
                                       std::function<void(const ListenState &)> documentRefused)
{
    engine::Messenger *messenger = ModuleContext::current().messenger;
    if (!messenger)
        return;
    messenger->setMethodHandler(
        firestore::kEventsChannel,
        [changed = std::move(changed), state = std::move(state), document = std::move(document),
         documentRefused = std::move(documentRefused)](const std::string &method, const json &args,
                                                       engine::MethodReply reply) {
            if (!args.is_object())
                return reply.error(contract::kBadArguments, "An event needs its arguments");
            if (method == firestore::kListenChanged) {
                std::vector<DocumentSnapshot> documents;
                if (const auto list = args.find(firestore::kDocuments);
                    list != args.end() && list->is_array())
                    for (const json &d : *list)
                        documents.push_back(snapshotFromJson(d));
                reply.success();
                if (changed)
                    changed(std::move(documents));
                return;
            }
            if (method == firestore::kListenDocument && !args.contains(firestore::kDocument)) {
                ListenState refusal;
                refusal.kind = ListenState::Kind::Ended;
                refusal.code = args.value(firestore::kCode, std::string());
                refusal.message = args.value(firestore::kMessage, std::string());
                reply.success();
                if (documentRefused)
                    documentRefused(refusal);
                return;
            }
            if (method == firestore::kListenDocument) {
                const auto d = args.find(firestore::kDocument);
                if (d == args.end() || !d->is_object())
                    return reply.error(contract::kBadArguments, "listenDocument needs {document}");
                DocumentSnapshot snapshot = snapshotFromJson(*d);
                reply.success();
                if (document)
                    document(snapshot);
                return;
            }
            if (method == firestore::kListenState) {
                const std::string kind = args.value(firestore::kState, std::string());
                ListenState report;
                if (kind == firestore::kLive)
                    report.kind = ListenState::Kind::Live;
                else if (kind == firestore::kRetrying)
                    report.kind = ListenState::Kind::Retrying;
                else if (kind == firestore::kEnded)
                    report.kind = ListenState::Kind::Ended;
                else
                    return reply.error(contract::kBadArguments, "No such listen state: " + kind);
                if (const auto code = args.find(firestore::kCode);
                    code != args.end() && code->is_string())
                    report.code = code->get<std::string>();
                if (const auto message = args.find(firestore::kMessage);
                    message != args.end() && message->is_string())
                    report.message = message->get<std::string>();
                report.query = args.value(firestore::kQuery, true);
                reply.success();
                if (state)
                    state(report);
                return;
            }
            reply.error(contract::kNotImplemented, "No such event: " + method);
        });
}

const FirebaseStorage &FirebaseStorage::instance()
{
    static const FirebaseStorage storage;
    return storage;
}

// The local path also identifies the download: progress events and cancelDownload() refer to it,
// so the same spelling must be used throughout.
void FirebaseStorage::downloadToFile(const QString &objectPath, const QString &localFilePath,
                                     ErrorCallback done, const Decryption &decryption) const
{
    nlohmann::json args = {{storage::kPath, str(objectPath)}, {storage::kFile, str(localFilePath)}};
    // Key and flag are sent independently. An encrypted object whose key is absent goes out with
    // the flag alone, so the plug-in can tell it from a plain object, for which neither is sent.
    if (decryption.key)
        args[storage::kFileKey] = str(contract::file_crypto::keyToText(*decryption.key));
    if (decryption.encrypted)
        args[storage::kEncrypted] = true;
    call(storage::kChannel, storage::kDownloadToFile, args,
         [done = std::move(done)](const MethodResponse &r) { reportPlain(done, r); });
}

} // namespace quillory

namespace quillory {

// Names the download by the local path given to downloadToFile(). The reply is dropped, so the
// caller does not learn here whether such a download was running.
void FirebaseStorage::cancelDownload(const QString &localFilePath) const
{
    call(storage::kChannel, storage::kCancelDownload, {{storage::kFile, str(localFilePath)}},
         [](const MethodResponse &) {});
}

} // namespace quillory

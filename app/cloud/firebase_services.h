// The module's side of Firebase: small facades that turn each call into a message on the
// Firebase plug-ins' channels and bring the answer back on the UI thread. The module shares no
// memory with the plug-ins; everything crosses as JSON.
#pragma once

#include "quillory/contract/file_crypto.h"
#include "quillory/contract/result.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillory {

namespace engine {
class Messenger;
}

// The project's options. The entry point fills them from the build (firebase_build_options.h);
// tests fill their own. An empty serviceOrigin means Google's hosts. An emulator host
// ("127.0.0.1:9099") sends that one service to a local emulator over plain HTTP instead.
struct FirebaseOptions
{
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString authDomain;
    QString databaseURL;
    QString storageBucket;
    QString serviceOrigin;
    QString authEmulatorHost;
    QString firestoreEmulatorHost;
    QString storageEmulatorHost;
    // Where the live listen is served ("http://HOST:PORT" on loopback, or "https://HOST:PORT");
    // empty: the Firestore emulator host when set, else Google's.
    QString listenOrigin;

    nlohmann::json toJson() const;
    bool operator==(const FirebaseOptions &) const = default;
};

// A failed Firebase operation: the channel's error, a code in the SDKs' form ("not-found",
// "channel-not-found", ...) and a message a person can read, with what() = "[code] message" for
// the console.
class FirebaseError : public std::runtime_error, public contract::Error
{
public:
    FirebaseError(std::string code, std::string message);

protected:
    FirebaseError(std::string code, std::string message, const std::string &what);
};

// A failure of Firebase Authentication, with the SDKs' codes: "email-already-in-use",
// "weak-password", "wrong-password", "invalid-credential", "user-not-found", "invalid-email",
// "too-many-requests", "network-request-failed", "user-disabled", "user-token-expired", ...
class AuthError : public FirebaseError
{
public:
    using FirebaseError::FirebaseError;
};

// A value or the error that took its place: the channel contract's result type, whose errors
// here are FirebaseErrors.
template <typename T, typename E = FirebaseError> using Result = contract::Result<T, E>;

// Completion of an operation that gives nothing back: no value on success.
using ErrorCallback = std::function<void(std::optional<FirebaseError>)>;

// Where the facades send their messages: the module context's messenger. The module entry sets
// the engine's messenger; tests set a standalone one wired to the real plug-ins. Setting it
// forgets the cached current user. The facades below keep no state of their own.
class FirebaseServices
{
public:
    FirebaseServices() = delete;
    static void setMessenger(engine::Messenger *messenger);
    static engine::Messenger *messenger();
};

// A service refused the running session with `code` (one that ends it): the signed-in user is
// forgotten and CloudState::sessionEnded is told. Nothing happens while nobody is signed in.
void reportSessionEnded(const std::string &code);

class FirebaseApp
{
public:
    FirebaseApp() = delete;
    // Initialises the default app. A second call with the same options completes at once; with
    // other options it fails ("duplicate-app"). An origin that is not HTTPS on a host other than
    // loopback is refused.
    static void initializeApp(const FirebaseOptions &options, ErrorCallback done);
};

struct AuthUser
{
    QString uid;
    std::optional<QString> email;
    bool emailVerified = false;

    bool operator==(const AuthUser &) const = default;
};

class FirebaseAuth
{
public:
    using UserCallback = std::function<void(Result<AuthUser, AuthError>)>;
    using TokenCallback = std::function<void(Result<QString, AuthError>)>;
    using AuthErrorCallback = std::function<void(std::optional<AuthError>)>;

    static const FirebaseAuth &instance();

    // Synchronous: the user as the plug-in last reported it (after initialisation, sign-in,
    // account creation, reload, sign-out).
    std::optional<AuthUser> currentUser() const;

    void signInWithEmailAndPassword(const QString &email, const QString &password,
                                    UserCallback done) const;
    // The new user is signed in afterwards.
    void createUserWithEmailAndPassword(const QString &email, const QString &password,
                                        UserCallback done) const;
    // To the current user.
    void sendEmailVerification(AuthErrorCallback done) const;
    void sendPasswordResetEmail(const QString &email, AuthErrorCallback done) const;
    void signOut(AuthErrorCallback done) const;
    // Reads the current user's account again (the verified flag changes outside the program).
    void reload(UserCallback done) const;
    // The current user's ID token; the plug-in refreshes it when less than five minutes are left.
    void getIdToken(TokenCallback done) const;
    // Asks the service for a new ID token now, after a service refused the one it had: a session
    // that the service no longer takes (password changed, account deleted) ends here, and
    // reportSessionEnded is told.
    void checkSession() const;
    // Resumes a session kept from an earlier run (see SignInSession). When the service cannot be
    // reached, the error comes back and the user stays signed in as kept, for later calls.
    void restoreSession(const QString &refreshToken, const QString &uid, const QString &email,
                        UserCallback done) const;
    // The current session's refresh token; empty without a session.
    void sessionToken(std::function<void(QString)> done) const;

private:
    FirebaseAuth() = default;
};

struct DocumentSnapshot
{
    QString id;
    bool exists = false;
    // Plain JSON: integers stay number_integer, doubles number_float, timestamps are strings.
    // An empty object when the document does not exist.
    nlohmann::json fields = nlohmann::json::object();
};

class FirebaseFirestore
{
public:
    using DocumentCallback = std::function<void(Result<DocumentSnapshot>)>;
    using QueryCallback = std::function<void(Result<std::vector<DocumentSnapshot>>)>;

    static const FirebaseFirestore &instance();

    // This client keeps no local cache; it succeeds once the app is initialised.
    void clearPersistence(ErrorCallback done) const;
    // Paths are "users/<uid>" or "users/<uid>/pastes/<pasteId>".
    void getDocument(const QString &path, DocumentCallback done) const;
    // Replaces every field; creates the document when it does not exist.
    void setDocument(const QString &path, const nlohmann::json &fields, ErrorCallback done) const;
    // Changes one top-level field of an existing document; "not-found" when there is none.
    void updateField(const QString &path, const QString &field, const nlohmann::json &value,
                     ErrorCallback done) const;
    // The documents of a collection ordered by one field, at most `limit` of them.
    void queryOrderedLimited(const QString &collectionPath, const QString &orderByField,
                             bool descending, int limit, QueryCallback done) const;

    // One live listen of such a query (a second call replaces the first): its documents come to
    // the receiver set by onListenEvents each time they change. With a documentPath the same
    // stream also follows that document (its receiver gets it each time it changes); with an
    // empty collectionPath the document alone. `done` (optional) gets the error when the listen
    // could not be started.
    void listen(const QString &collectionPath, const QString &orderByField, bool descending,
                int limit, ErrorCallback done = {}, const QString &documentPath = {}) const;
    void stopListen() const;

    // The listen's state as the plug-in reports it.
    struct ListenState
    {
        enum class Kind
        {
            // Current with the service.
            Live,
            // Lost for now; the plug-in tries again by itself.
            Retrying,
            // Over: it will not come back by itself (code says why).
            Ended
        };
        Kind kind = Kind::Live;
        std::string code;
        std::string message;
        // The listen this is about holds a query (not only a document).
        bool query = false;
    };
    // One set of receivers per module context.
    // `documentRefused` gets a state of kind Ended (code, message) when the service refused the
    // document beside the query, which goes on without it.
    static void onListenEvents(std::function<void(std::vector<DocumentSnapshot>)> changed,
                               std::function<void(const ListenState &)> state,
                               std::function<void(const DocumentSnapshot &)> document = {},
                               std::function<void(const ListenState &)> documentRefused = {});

private:
    FirebaseFirestore() = default;
};

// How a downloaded object is opened (FirebaseStorage::downloadToFile).
struct FileDecryption
{
    std::optional<contract::file_crypto::Key> key;
    // The paste document has a sealed name: its object is a container.
    bool encrypted = false;
};

class FirebaseStorage
{
public:
    static const FirebaseStorage &instance();

    // Downloads the object at `objectPath` (e.g. "users/<uid>/pastes/<id>/a.pdf") into
    // `localFilePath`, creating or replacing it. The bytes go to a temporary file that is renamed
    // only when the download is complete, so a failure never leaves a partial file there.
    // When `decryption.encrypted` says the paste was sealed, the object is opened as a container
    // with `decryption.key` on the way, and one that does not open fails with the code
    // "data-damaged" and leaves nothing; otherwise it is a clear file and is written as it is.
    using Decryption = FileDecryption;
    void downloadToFile(const QString &objectPath, const QString &localFilePath, ErrorCallback done,
                        const Decryption &decryption = {}) const;
    // Stops the download into `localFilePath`; its own callback then gets the code "canceled".
    void cancelDownload(const QString &localFilePath) const;

private:
    FirebaseStorage() = default;
};

} // namespace quillory

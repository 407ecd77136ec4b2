/*
 * Saves the signed-in user's refresh token, uid and email as one JSON entry in the protected store
 * and hands them back to FirebaseAuth at a later start. The class has no state of its own: it
 * works on that entry and on FirebaseAuth's current user, and each store or sign-in step continues
 * in a callback. A restore reads the entry, parses it and passes it to restoreSession; an
 * unreadable or refused entry goes through forget before the outcome is reported.
 */
#include "sign_in_session.h"

#include "cloud/encrypt.h"
#include "cloud/firebase_services.h"
#include "module_context.h"
#include "quillory/contract/channels.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillory {

namespace {

// Shared by keep and restore. If the token or uid key changes, an entry written under the old one
// counts as unreadable and is removed.
constexpr char kToken[] = "refreshToken";
constexpr char kUid[] = "uid";
constexpr char kEmail[] = "email";

QString storeName()
{
    return QString::fromLatin1(SignInSession::kStoreName);
}

void printLine(const QString &line)
{
    ModuleContext::current().printLine(line);
}

} // namespace

void SignInSession::keep(std::function<void(std::optional<QString>)> done)
{
    FirebaseAuth::instance().sessionToken([done = std::move(done)](const QString &token) {
        // Read only once the token has arrived, so a user who has signed out by then is not kept.
        const auto user = FirebaseAuth::instance().currentUser();
        if (token.isEmpty() || !user) {
            if (done)
                done(QStringLiteral("nobody is signed in"));
            return;
        }
        const QJsonObject kept{
            {kToken, token}, {kUid, user->uid}, {kEmail, user->email.value_or(QString())}};
        Encrypt::protectedStore()->write(
            storeName(), QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact)),
            [done](std::optional<QString> error) {
                if (error)
                    printLine(QStringLiteral("The sign-in session could not be kept: ") + *error);
                if (done)
                    done(error);
            });
    });
}

void SignInSession::forget(std::function<void()> done)
{
    Encrypt::protectedStore()->remove(storeName(), [done = std::move(done)](
                                                       std::optional<QString> error) {
        // A failed removal is only logged: `done` runs either way and is not told.
        if (error)
            printLine(QStringLiteral("The kept sign-in session could not be removed: ") + *error);
        if (done)
            done();
    });
}

// `done` is called without a check here, unlike in keep and forget, so it must hold a function.
void SignInSession::restore(std::function<void(Restored)> done)
{
    Encrypt::protectedStore()->read(storeName(), [done = std::move(done)](
                                                     SecretStore::ReadResult read) {
        using Status = SecretStore::ReadResult::Status;
        // A missing, empty or unreachable entry ends as None, and only the unreachable store is
        // logged.
        if (read.status != Status::Found || read.value.isEmpty()) {
            if (read.status == Status::Unreachable)
                printLine(QStringLiteral("The protected store cannot be reached (%1); signing in "
                                         "as usual")
                              .arg(read.error));
            return done({});
        }
        // Text that is not a JSON object gives an empty object here, so it fails the check below
        // just as missing fields do.
        const QJsonObject kept = QJsonDocument::fromJson(read.value.toUtf8()).object();
        const QString token = kept.value(kToken).toString();
        const QString uid = kept.value(kUid).toString();
        if (token.isEmpty() || uid.isEmpty()) {
            printLine(QStringLiteral("The kept sign-in session is unreadable; forgetting it"));
            return forget([done] { done({}); });
        }
        FirebaseAuth::instance().restoreSession(
            token, uid, kept.value(kEmail).toString(), [done](Result<AuthUser, AuthError> result) {
                if (result.ok())
                    return done({Outcome::Restored, {}});
                const AuthError &error = result.error();
                // Codes that do not end the session leave the entry in the store, so the next
                // start can try it again.
                if (!contract::firebase_auth::endsSession(error.code)) {
                    printLine(QStringLiteral("The kept sign-in session could not be checked: ") +
                              QString::fromUtf8(error.what()));
                    // Without a user the session is of no use; with one, go on as kept.
                    if (!FirebaseAuth::instance().currentUser())
                        return done({});
                    return done({Outcome::Unconfirmed, {}});
                }
                printLine(QStringLiteral("The kept sign-in session was refused: ") +
                          QString::fromUtf8(error.what()));
                // The text is made now because `error` refers into `result`, which may be gone
                // when the removal reports back.
                forget([done, reason = refusalText(error.code)] {
                    done({Outcome::Refused, reason});
                });
            });
    });
}

QString SignInSession::refusalText(const std::string &code)
{
    if (code == "user-not-found")
        return QStringLiteral("Signed out: this account no longer exists");
    if (code == "user-disabled")
        return QStringLiteral("Signed out: this account has been disabled");
    // The fallback for every code not named above.
    return QStringLiteral("Signed out: the password was changed or the sign-in has expired. "
                          "Please log in again");
}

} // namespace quillory

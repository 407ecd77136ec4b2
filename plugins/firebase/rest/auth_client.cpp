/*
 * Signs one user in through Identity Toolkit and Secure Token and keeps the resulting session,
 * with its tokens, in memory. Requests leave through post() or refresh(), and answers come back
 * later as callbacks carrying a value or an Error with an SDK code. Calls that act for the
 * signed-in user first go through getIdToken(), which may trade the refresh token for a new ID
 * token. Late answers are dropped by two guards: m_alive for a destroyed client and m_generation
 * for a session that has changed since. setEndpoints() has to come first, or requests are refused
 * with the no-app error.
 */
#include "auth_client.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QUrlQuery>

#include <map>
#include <utility>

namespace quillory::firebase {

namespace {

struct AuthCode
{
    const char *code;
    const char *message;
};

// Identity Toolkit and Secure Token error keys, in the SDKs' terms.
const std::map<std::string, AuthCode> &authCodes()
{
    // Built on first use and then shared. lookup() and restoreSession() fetch USER_NOT_FOUND and
    // INVALID_ID_TOKEN with at(), which throws when a key is absent, so those two rows have to
    // stay.
    static const std::map<std::string, AuthCode> codes = {
        {"EMAIL_EXISTS",
         {"email-already-in-use", "The email address is already in use by another account."}},
        {"WEAK_PASSWORD", {"weak-password", "Password should be at least 6 characters."}},
        {"INVALID_EMAIL", {"invalid-email", "The email address is badly formatted."}},
        {"MISSING_EMAIL", {"missing-email", "An email address must be provided."}},
        {"MISSING_PASSWORD", {"missing-password", "A non-empty password must be provided."}},
        {"INVALID_PASSWORD",
         {"wrong-password", "The password is invalid or the user does not have a password."}},
        {"EMAIL_NOT_FOUND",
         {"user-not-found", "There is no user record corresponding to this identifier. The user "
                            "may have been deleted."}},
        {"USER_NOT_FOUND",
         {"user-not-found", "There is no user record corresponding to this identifier. The user "
                            "may have been deleted."}},
        {"INVALID_LOGIN_CREDENTIALS",
         {"invalid-credential", "The supplied auth credential is incorrect, malformed or has "
                                "expired."}},
        {"USER_DISABLED",
         {"user-disabled", "The user account has been disabled by an administrator."}},
        {"TOO_MANY_ATTEMPTS_TRY_LATER",
         {"too-many-requests", "We have blocked all requests from this device due to unusual "
                               "activity. Try again later."}},
        {"OPERATION_NOT_ALLOWED",
         {"operation-not-allowed", "This sign-in method is disabled for this project."}},
        {"INVALID_ID_TOKEN",
         {"invalid-user-token", "This user's credential isn't valid for this project. The user "
                                "must sign in again."}},
        {"TOKEN_EXPIRED",
         {"user-token-expired", "The user's credential is no longer valid. The user must sign in "
                                "again."}},
        {"INVALID_REFRESH_TOKEN",
         {"user-token-expired", "The user's credential is no longer valid. The user must sign in "
                                "again."}},
        {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN",
         {"requires-recent-login", "This operation is sensitive and requires recent "
                                   "authentication. Log in again before retrying this request."}},
        {"INVALID_OOB_CODE",
         {"invalid-action-code", "The action code is invalid. This can happen if the code is "
                                 "malformed, expired, or has already been used."}},
        {"EXPIRED_OOB_CODE", {"expired-action-code", "The action code has expired."}},
        {"INVALID_API_KEY",
         {"invalid-api-key",
          "Your API key is invalid, please check you have copied it correctly."}},
        {"RESET_PASSWORD_EXCEED_LIMIT",
         {"too-many-requests", "Too many password reset requests. Try again later."}},
        {"QUOTA_EXCEEDED",
         {"quota-exceeded", "The project's quota for this operation has been "
                            "exceeded."}},
    };
    return codes;
}

using contract::firebase_auth::endsSession;

// A missing key, a null or a value of another type gives nothing, whereas an empty string counts
// as present. The type is tested because get<std::string>() throws on anything else.
std::optional<std::string> stringAt(const nlohmann::json &j, const char *key)
{
    if (!j.is_object())
        return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// "3600" on the wire; a number is accepted too.
std::int64_t secondsAt(const nlohmann::json &j, const char *key)
{
    // A missing or unreadable lifetime counts as one hour. A readable one is taken as it is: 300
    // seconds or less already lies within kRefreshMarginMs, so the next getIdToken() refreshes
    // straight away.
    if (!j.is_object() || !j.contains(key))
        return 3600;
    const auto &v = j.at(key);
    if (v.is_number())
        return v.get<std::int64_t>();
    if (v.is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(v.get<std::string>()).toLongLong(&ok);
        if (ok)
            return n;
    }
    return 3600;
}

const char kNoUserMessage[] = "No user is currently signed in.";

} // namespace

nlohmann::json UserInfo::toJson() const
{
    namespace auth = contract::firebase_auth;
    return {{auth::kUid, uid.toStdString()},
            {auth::kEmail, email ? nlohmann::json(email->toStdString()) : nlohmann::json(nullptr)},
            {auth::kEmailVerified, emailVerified}};
}

AuthClient::AuthClient(QNetworkAccessManager *network, Clock clock)
    : m_network(network)
    , m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

// Destruction also releases m_alive, so the weak_ptr held by a pending request expires and its
// answer is dropped without touching this object. The done callback of such a request is then
// never called.
AuthClient::~AuthClient()
{
    *m_alive = false;
}

void AuthClient::setEndpoints(std::shared_ptr<const Endpoints> endpoints)
{
    m_endpoints = std::move(endpoints);
}

std::optional<UserInfo> AuthClient::currentUser() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->user;
}

std::optional<Error> AuthClient::noApp() const
{
    // An empty result means the request can go ahead. Callers hand the error to done before they
    // return, so a callback can run while the original call is still on the stack.
    if (m_endpoints)
        return std::nullopt;
    return noAppError();
}

// Tries the most specific reading first: no answer at all, a known error key, text that mentions
// an API key, HTTP status 429, and lastly internal-error with the status. Testing 429 earlier
// would hide a key such as QUOTA_EXCEEDED that arrived with that status.
Error AuthClient::errorFromAnswer(const HttpAnswer &answer)
{
    if (!answer.answered())
        return {"network-request-failed",
                "A network error (such as timeout, interrupted connection or unreachable host) "
                "has occurred: " +
                    answer.errorString.toStdString()};
    const GoogleError google = googleError(answer.body);
    // "WEAK_PASSWORD : Password should be at least 6 characters"
    std::string key = google.message;
    std::string detail;
    // The detail is copied before the key is cut. In the example, key ends as WEAK_PASSWORD and
    // detail holds the sentence, since sep + 3 skips the separator. Without a separator the whole
    // message is the key.
    if (const auto sep = key.find(" : "); sep != std::string::npos) {
        detail = key.substr(sep + 3);
        key.erase(sep);
    }
    if (const auto it = authCodes().find(key); it != authCodes().end())
        return {it->second.code, detail.empty() ? it->second.message : detail};
    if (google.message.find("API key") != std::string::npos)
        return {"invalid-api-key", google.message};
    if (answer.status == 429)
        return {"too-many-requests",
                google.message.empty() ? "Too many requests. Try again later." : google.message};
    return {"internal-error", "The authentication service answered " +
                                  std::to_string(answer.status) +
                                  (google.message.empty() ? "." : ": " + google.message)};
}

void AuthClient::post(const QString &method, const nlohmann::json &body,
                      std::function<void(Result<nlohmann::json>)> done)
{
    // m_endpoints has to be set by now, which is why the public calls go through noApp() first. On
    // success done gets a JSON object, so callers needn't test for one.
    const QNetworkRequest request = jsonRequest(m_endpoints->identityToolkit(method));
    sendRequest(m_network, request, "POST", QByteArray::fromStdString(body.dump()),
                [alive = std::weak_ptr<bool>(m_alive), done = std::move(done)](HttpAnswer answer) {
                    // Has to come first: callbacks made in this class capture a plain this, which
                    // may be used only while the client exists.
                    if (alive.expired())
                        return;
                    if (!answer.success()) {
                        done(errorFromAnswer(answer));
                        return;
                    }
                    nlohmann::json j = parseJson(answer.body);
                    if (!j.is_object()) {
                        done(Error{"internal-error",
                                   "The authentication service sent an unreadable answer."});
                        return;
                    }
                    done(std::move(j));
                });
}

// Turns a sign-in or sign-up answer into the current session. A given emailVerified finishes at
// once; nullopt costs a second request through lookup(). The new session stays a local value until
// finish(), so missing tokens or a failed lookup leave an earlier session in place.
void AuthClient::startSession(const nlohmann::json &answer, std::optional<bool> emailVerified,
                              UserDone done)
{
    const auto idToken = stringAt(answer, "idToken");
    const auto refreshToken = stringAt(answer, "refreshToken");
    const auto localId = stringAt(answer, "localId");
    if (!idToken || !refreshToken || !localId) {
        done(Error{"internal-error", "The authentication service's answer lacks the tokens."});
        return;
    }
    Session session;
    session.user.uid = QString::fromStdString(*localId);
    if (const auto email = stringAt(answer, "email"))
        session.user.email = QString::fromStdString(*email);
    session.idToken = QString::fromStdString(*idToken);
    session.refreshToken = QString::fromStdString(*refreshToken);
    // Seconds become milliseconds: a lifetime of 3600 sets the expiry 3,600,000 ms after the
    // answer's arrival.
    session.expiresAtMs = m_clock() + secondsAt(answer, "expiresIn") * 1000;

    auto finish = [this](Session s, UserDone done) {
        // After this bump, refresh and reload answers still on their way for the previous session
        // fail their generation check and can't write to the new one.
        ++m_generation;
        m_refreshWaiters.clear();
        m_session = std::move(s);
        done(m_session->user);
    };
    if (emailVerified) {
        session.user.emailVerified = *emailVerified;
        finish(std::move(session), std::move(done));
        return;
    }
    // The sign-in answer does not say whether the address is verified; the account does.
    const QString token = session.idToken;
    // The token is a separate copy because session is moved into the lambda within the same call.
    // The lambda is mutable so that it can complete session and then move it on to finish().
    lookup(token, [this, session = std::move(session), finish,
                   done = std::move(done)](Result<nlohmann::json> result) mutable {
        if (!result.ok()) {
            done(result.error());
            return;
        }
        const nlohmann::json &account = result.value();
        // Without a boolean here the flag keeps its default of false, so an unclear answer counts
        // as unverified.
        if (const auto it = account.find("emailVerified"); it != account.end() && it->is_boolean())
            session.user.emailVerified = it->get<bool>();
        if (const auto email = stringAt(account, "email"))
            session.user.email = QString::fromStdString(*email);
        finish(std::move(session), std::move(done));
    });
}

void AuthClient::lookup(const QString &idToken, std::function<void(Result<nlohmann::json>)> done)
{
    post("lookup", {{"idToken", idToken.toStdString()}},
         [done = std::move(done)](Result<nlohmann::json> result) {
             if (!result.ok()) {
                 done(result.error());
                 return;
             }
             const nlohmann::json &j = result.value();
             const auto users = j.find("users");
             // The order matters: front() is undefined on an empty array, so empty() is tested
             // before it. Callers can rely on getting an object, the first entry of the array.
             if (users == j.end() || !users->is_array() || users->empty() ||
                 !users->front().is_object()) {
                 done(Error{"user-not-found", authCodes().at("USER_NOT_FOUND").message});
                 return;
             }
             done(users->front());
         });
}

void AuthClient::signInWithEmailAndPassword(const QString &email, const QString &password,
                                            UserDone done)
{
    if (auto error = noApp())
        return done(*error);
    // returnSecureToken asks for the ID and refresh tokens, without which startSession() fails.
    // The nullopt below makes it look up whether the address is verified.
    post("signInWithPassword",
         {{"email", email.toStdString()},
          {"password", password.toStdString()},
          {"returnSecureToken", true}},
         [this, done = std::move(done)](Result<nlohmann::json> result) mutable {
             if (!result.ok())
                 return done(result.error());
             startSession(result.value(), std::nullopt, std::move(done));
         });
}

void AuthClient::createUserWithEmailAndPassword(const QString &email, const QString &password,
                                                UserDone done)
{
    if (auto error = noApp())
        return done(*error);
    post("signUp",
         {{"email", email.toStdString()},
          {"password", password.toStdString()},
          {"returnSecureToken", true}},
         [this, done = std::move(done)](Result<nlohmann::json> result) mutable {
             if (!result.ok())
                 return done(result.error());
             // A new account's address has not been verified yet.
             startSession(result.value(), false, std::move(done));
         });
}

void AuthClient::sendEmailVerification(Done done)
{
    getIdToken(false, [this, done = std::move(done)](Result<QString> token) {
        if (!token.ok())
            return done(token.error());
        post("sendOobCode",
             {{"requestType", "VERIFY_EMAIL"}, {"idToken", token.value().toStdString()}},
             [done](Result<nlohmann::json> result) {
                 done(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
             });
    });
}

void AuthClient::sendPasswordResetEmail(const QString &email, Done done)
{
    if (auto error = noApp())
        return done(*error);
    post("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email.toStdString()}},
         [done = std::move(done)](Result<nlohmann::json> result) {
             done(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
         });
}

void AuthClient::signOut()
{
    // State is cleared before the callbacks run, so a waiter or the observer finds nobody signed
    // in. Waiters are answered here because the new generation makes refresh() ignore the reply
    // still on its way. hadSession keeps a second sign-out from reporting another end.
    const bool hadSession = m_session.has_value();
    ++m_generation;
    m_session.reset();
    const auto waiters = std::move(m_refreshWaiters);
    m_refreshWaiters.clear();
    for (const auto &waiter : waiters)
        waiter(Error{contract::firebase_auth::kNoCurrentUser, kNoUserMessage});
    if (hadSession)
        tellSessionEnded(contract::firebase_auth::kNoCurrentUser);
}

void AuthClient::tellSessionEnded(const std::string &code)
{
    if (m_sessionEnded)
        m_sessionEnded(code);
}

void AuthClient::reload(UserDone done)
{
    getIdToken(false, [this, done = std::move(done)](Result<QString> token) mutable {
        if (!token.ok())
            return done(token.error());
        // Taken when the lookup starts, so that a sign-out or another sign-in during that request
        // is noticed when its answer arrives.
        const std::uint64_t generation = m_generation;
        lookup(token.value(),
               [this, generation, done = std::move(done)](Result<nlohmann::json> result) {
                   // Tested before the result, so that a refusal of an old session's token can't
                   // end a newer session. It also ensures that m_session exists for the writes
                   // below.
                   if (generation != m_generation || !m_session)
                       return done(Error{contract::firebase_auth::kNoCurrentUser, kNoUserMessage});
                   if (!result.ok()) {
                       if (endsSession(result.error().code)) {
                           // Ended by the service: the observer hears its code, not a sign-out.
                           const SessionEnded observer = std::exchange(m_sessionEnded, {});
                           // With the observer taken out, this clears the session and answers
                           // waiting callers without reporting a sign-out. The observer is then
                           // put back and called once.
                           signOut();
                           m_sessionEnded = observer;
                           tellSessionEnded(result.error().code);
                       }
                       return done(result.error());
                   }
                   const nlohmann::json &account = result.value();
                   if (const auto it = account.find("emailVerified");
                       it != account.end() && it->is_boolean())
                       m_session->user.emailVerified = it->get<bool>();
                   if (const auto email = stringAt(account, "email"))
                       m_session->user.email = QString::fromStdString(*email);
                   done(m_session->user);
               });
    });
}

void AuthClient::restoreSession(const QString &refreshToken, const QString &uid,
                                const std::optional<QString> &email, UserDone done)
{
    if (auto error = noApp())
        return done(*error);
    // Refused before signOut(), so unusable kept values leave a current session alone.
    if (refreshToken.isEmpty() || uid.isEmpty())
        return done(Error{"invalid-user-token", authCodes().at("INVALID_ID_TOKEN").message});
    // Besides ending an open session, which its observer hears about, this bumps the generation so
    // that late answers for it can't touch the restored one.
    signOut();
    Session session;
    session.user.uid = uid;
    session.user.email = email;
    // Only a verified sign-in is ever kept; the lookup below reads the account's own flag.
    session.user.emailVerified = true;
    session.refreshToken = refreshToken;
    session.expiresAtMs = 0; // the first token request refreshes
    // Installed before reload() because getIdToken() needs a session. With expiresAtMs at 0 the
    // time left is negative, so the refresh token is exchanged first and the account is read with
    // the new ID token.
    m_session = std::move(session);
    reload(std::move(done));
}

std::optional<std::int64_t> AuthClient::idTokenExpiresAtMs() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->expiresAtMs;
}

std::optional<QString> AuthClient::refreshToken() const
{
    if (!m_session)
        return std::nullopt;
    // Can change during a session, since refresh() stores the one the service sends back; a copy
    // kept across runs has to be renewed then.
    return m_session->refreshToken;
}

void AuthClient::getIdToken(bool forceRefresh, TokenDone done)
{
    if (auto error = noApp())
        return done(*error);
    if (!m_session)
        return done(Error{contract::firebase_auth::kNoCurrentUser, kNoUserMessage});
    // The margin is 300,000 ms: with 300,001 ms left the stored token is returned at once, with
    // exactly 300,000 it is refreshed. A one-hour token is thus served from memory for about 55
    // minutes.
    if (!forceRefresh && m_session->expiresAtMs - m_clock() > kRefreshMarginMs)
        return done(m_session->idToken);
    m_refreshWaiters.push_back(std::move(done));
    // Only the caller that finds the list empty starts a request; later ones, forced or not, wait
    // for its result.
    if (m_refreshWaiters.size() == 1)
        refresh();
}

void AuthClient::refresh()
{
    QNetworkRequest request(m_endpoints->secureToken());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    // This endpoint is sent a form, not JSON, so a +, & or = inside the token has to be
    // percent-encoded or it would be read as form syntax.
    const QByteArray body = "grant_type=refresh_token&refresh_token=" +
                            QUrl::toPercentEncoding(m_session->refreshToken);
    const std::uint64_t generation = m_generation;
    sendRequest(m_network, request, "POST", body,
                [this, alive = std::weak_ptr<bool>(m_alive), generation](HttpAnswer answer) {
                    if (alive.expired() || generation != m_generation || !m_session)
                        return; // signed out or in again meanwhile; those waiters were answered
                    if (!answer.success())
                        return finishRefresh(errorFromAnswer(answer));
                    const nlohmann::json j = parseJson(answer.body);
                    const auto idToken = stringAt(j, "id_token");
                    const auto refreshToken = stringAt(j, "refresh_token");
                    // Both tokens are checked before either is stored, so a partial answer changes
                    // neither.
                    if (!idToken || !refreshToken)
                        return finishRefresh(Error{"internal-error",
                                                   "The token service's answer lacks the tokens."});
                    m_session->idToken = QString::fromStdString(*idToken);
                    m_session->refreshToken = QString::fromStdString(*refreshToken);
                    m_session->expiresAtMs = m_clock() + secondsAt(j, "expires_in") * 1000;
                    finishRefresh(std::nullopt);
                });
}

void AuthClient::finishRefresh(std::optional<Error> error)
{
    // Emptied before the loop, so that a waiter asking for a token again starts a new refresh
    // instead of joining the finished one.
    const auto waiters = std::move(m_refreshWaiters);
    m_refreshWaiters.clear();
    // Only codes accepted by endsSession() drop the session; after other errors it stays, and a
    // later getIdToken() can try again. The outcome is remembered because m_session is already
    // reset when the observer is told.
    const bool ended = error && endsSession(error->code) && m_session;
    if (ended) {
        ++m_generation;
        m_session.reset();
    }
    // A waiter may sign out; hand every one the token as it was refreshed.
    const QString token = m_session ? m_session->idToken : QString();
    for (const auto &waiter : waiters) {
        if (error)
            waiter(*error);
        else
            waiter(token);
    }
    if (ended)
        tellSessionEnded(error->code);
}

} // namespace quillory::firebase

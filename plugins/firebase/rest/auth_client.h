// Firebase Authentication over Identity Toolkit v1 and Secure Token v1: one signed-in user kept in
// memory with its ID token, refresh token and the token's expiry.
#pragma once

#include "firebase_app.h"
#include "rest_support.h"

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace quillory::firebase {

struct UserInfo
{
    QString uid;
    std::optional<QString> email;
    bool emailVerified = false;

    // {"uid":…, "email":… or null, "emailVerified":…}
    nlohmann::json toJson() const;
};

// Milliseconds since the Unix epoch; injectable so that token expiry can be tested without waiting.
using Clock = std::function<std::int64_t()>;

class AuthClient
{
public:
    // A token with less than this left is refreshed before it is handed out.
    static constexpr std::int64_t kRefreshMarginMs = 5 * 60 * 1000;

    AuthClient(QNetworkAccessManager *network, Clock clock = {});
    ~AuthClient();

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    std::optional<UserInfo> currentUser() const;

    using UserDone = std::function<void(Result<UserInfo>)>;
    using TokenDone = std::function<void(Result<QString>)>;

    void signInWithEmailAndPassword(const QString &email, const QString &password, UserDone done);
    void createUserWithEmailAndPassword(const QString &email, const QString &password,
                                        UserDone done);
    void sendEmailVerification(Done done);
    void sendPasswordResetEmail(const QString &email, Done done);
    void signOut();
    void reload(UserDone done);
    // The current user's ID token, refreshed first when it has less than five minutes left (or
    // always with `forceRefresh`). Concurrent callers share one refresh.
    void getIdToken(bool forceRefresh, TokenDone done);
    // Resumes a session kept from an earlier run: the refresh token is exchanged for an ID token
    // and the account read again. A refusal ends the session; a failure to reach the service
    // keeps it (with the user as given) for the next call to try again.
    void restoreSession(const QString &refreshToken, const QString &uid,
                        const std::optional<QString> &email, UserDone done);
    // The current session's refresh token, to keep it across runs.
    std::optional<QString> refreshToken() const;
    // When the current ID token expires (milliseconds on this client's clock), or nothing when
    // nobody is signed in.
    std::optional<std::int64_t> idTokenExpiresAtMs() const;
    std::int64_t now() const { return m_clock(); }

    // Called with the code that ended it each time a session ends: "no-current-user" on sign-out,
    // or the service's code when it refused the session. One observer; empty to remove it.
    using SessionEnded = std::function<void(const std::string &code)>;
    void setSessionEndedObserver(SessionEnded observer) { m_sessionEnded = std::move(observer); }

    // Turns an Identity Toolkit / Secure Token error answer into the SDKs' code and message.
    static Error errorFromAnswer(const HttpAnswer &answer);

private:
    struct Session
    {
        UserInfo user;
        QString idToken;
        QString refreshToken;
        std::int64_t expiresAtMs = 0;
    };

    void post(const QString &method, const nlohmann::json &body,
              std::function<void(Result<nlohmann::json>)> done);
    void startSession(const nlohmann::json &answer, std::optional<bool> emailVerified,
                      UserDone done);
    void lookup(const QString &idToken, std::function<void(Result<nlohmann::json>)> done);
    void refresh();
    void finishRefresh(std::optional<Error> error);
    std::optional<Error> noApp() const;
    void tellSessionEnded(const std::string &code);

    QNetworkAccessManager *m_network;
    Clock m_clock;
    std::shared_ptr<const Endpoints> m_endpoints;
    std::optional<Session> m_session;
    // Bumped whenever the signed-in user changes, so an answer for an earlier session is dropped.
    std::uint64_t m_generation = 0;
    std::vector<TokenDone> m_refreshWaiters;
    SessionEnded m_sessionEnded;
    // Answers arriving after this client is gone are dropped.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quillory::firebase

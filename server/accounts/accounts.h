// Accounts: the Identity Toolkit v1 and Secure Token v1 subsets, the out-of-band codes behind
// the verification and reset mails, their HTML pages, and the check of the ID tokens that the
// other services receive. One class over several files, one concern each: accounts.cpp (the
// account calls, sessions and the token check), secure_token.cpp, oob_codes.cpp and
// account_pages.cpp.
#pragma once

#include "accounts/attempt_limiter.h"
#include "accounts/tokens.h"
#include "net/http.h"
#include "shared/config.h"
#include "shared/mail.h"
#include "storage/database.h"
#include "storage/store.h"

#include <functional>
#include <string>

namespace quillory::server {

struct AuthUser
{
    std::string uid;
    std::string email;
    bool emailVerified = false; // as the account says now, not as the token said
};

enum class AuthStatus
{
    Ok,
    Missing,
    Invalid
};

class Accounts
{
public:
    Accounts(const Config &config, Database &db, const TokenSigner &tokens, Mailer &mailer,
             Store &store);

    // Set once the listening address is known; the base of the links in mails.
    void setPublicUrl(std::string url) { publicUrl_ = std::move(url); }

    // /identitytoolkit.googleapis.com/v1/{method}, e.g. method "accounts:signUp".
    Response identityToolkit(const Request &request, const std::string &method);
    // /securetoken.googleapis.com/v1/token
    Response secureToken(const Request &request);
    // /__/auth/action: the pages that mail links open.
    Response actionPage(const Request &request);
    // /emulator/v1/projects/{project}/oobCodes (development switch only).
    Response oobCodes(const Request &request);
    // The answer to a request that would hash a password while its client address already has
    // as many such requests waiting or running as it may: the service's
    // TOO_MANY_ATTEMPTS_TRY_LATER, or a page for the mail links' pages.
    static Response tooManyWaiting(const Request &request);

    // Checks "Authorization: Bearer <ID token>" (and "Firebase <ID token>" where the Storage
    // protocol allows it): signature, expiry, project, and that the account still exists and
    // the token was issued after the last password change.
    AuthStatus authenticate(const Request &request, bool allowFirebaseScheme, AuthUser &user);
    // The same check of a bare ID token (the Listen stream's metadata); `expires` receives the
    // token's expiry (seconds) when it is valid.
    AuthStatus authenticateToken(std::string_view token, AuthUser &user,
                                 std::int64_t *expires = nullptr);
    // The token check of authenticate() without the database: signature, expiry and project.
    bool tokenLooksValid(const Request &request) const;

private:
    struct Account
    {
        std::string uid;
        std::string email;
        std::string passwordHash;
        bool emailVerified = false;
        std::int64_t createdMs = 0;
        std::int64_t lastLoginMs = 0;
        std::int64_t passwordUpdatedMs = 0;
        std::int64_t validSince = 0;
        std::int64_t generation = 0; // password changes so far
    };
    struct Session
    {
        std::string idToken;
        std::string refreshToken;
    };

    Response signUp(const Request &request, const nlohmann::json &body);
    Response signInWithPassword(const Request &request, const nlohmann::json &body);
    Response lookup(const nlohmann::json &body);
    Response sendOobCode(const nlohmann::json &body);
    Response update(const nlohmann::json &body);
    Response resetPassword(const nlohmann::json &body);
    Response deleteAccount(const nlohmann::json &body);

    static std::optional<Account> loadAccount(Connection &c, const std::string &sql,
                                              const std::string &key);
    std::optional<Account> findAccount(const std::string &sql, const std::string &key);
    std::optional<Account> accountByUid(const std::string &uid);
    std::optional<Account> accountByEmail(const std::string &email);
    // The account an Identity Toolkit call's idToken names; throws HttpError with the service's
    // error answer otherwise.
    Account accountForIdToken(const nlohmann::json &body);
    // Inside a write transaction: stores a refresh token and issues an ID token, unless the
    // account's generation is no longer the one in `account` (nullopt).
    std::optional<Session> startSession(Connection &c, const Account &account);
    nlohmann::json userInfo(const Account &account) const;
    std::string hashPassword(const std::string &password) const;
    bool checkPassword(const std::string &hash, const std::string &password) const;

    std::string createCode(const Account &account, const std::string &requestType);
    // The account a pending code of this type belongs to; throws HttpError (INVALID_OOB_CODE,
    // EXPIRED_OOB_CODE) otherwise. consume: the code is used up in the same transaction as
    // `apply` runs.
    Account checkCode(const std::string &code, const std::string &requestType);
    Account consumeCode(const std::string &code, const std::string &requestType,
                        const std::function<void(Connection &, const Account &)> &apply);
    // Uses up a VERIFY_EMAIL code and marks its account's address verified.
    Account applyVerification(const std::string &code);
    // Sets a new password: hash, revoke every refresh token, end older ID tokens.
    void storePassword(Connection &c, const std::string &uid, const std::string &hash,
                       bool markVerified);
    std::string actionLink(const std::string &mode, const std::string &code) const;
    void sendCodeMail(const Account &account, const std::string &requestType,
                      const std::string &code);

    const Config &config_;
    Database &db_;
    const TokenSigner &tokens_;
    Mailer &mailer_;
    Store &store_;
    std::string publicUrl_;
    std::string dummyHash_; // verified against when the address is unknown, to keep timing alike
    AttemptLimiter accountLimiter_;
    AttemptLimiter addressLimiter_;
    AttemptLimiter signupLimiter_;
};

} // namespace quillory::server

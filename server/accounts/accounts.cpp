/*
 * Signs users up and in with a password, answers account requests in JSON, and decides whether an
 * ID token still stands for a user. identityToolkit parses the body and picks a handler by name;
 * handlers break off through fail, which does not return. A token carries a generation and a
 * sign-in time, and both are compared with the account row, so a password change ends older tokens
 * without a list of them. Hashing is slow and happens outside the database write, so handlers read
 * the account, hash, and then check the row again inside the write before relying on it. The
 * attempt limiters are shared by all requests.
 */
#include "accounts/accounts.h"

#include "accounts/accounts_internal.h"
#include "shared/clock.h"
#include "shared/ids.h"
#include "shared/json.h"
#include "shared/log.h"
#include "shared/text.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace quillory::server {

using namespace accounts_detail;

Accounts::Accounts(const Config &config, Database &db, const TokenSigner &tokens, Mailer &mailer,
                   Store &store)
    : config_(config)
    , db_(db)
    , tokens_(tokens)
    , mailer_(mailer)
    , store_(store)
    , accountLimiter_(config.maxFailedSigninsPerAccount, config.signinLockoutSeconds)
    , addressLimiter_(config.maxFailedSigninsPerAddress, config.signinLockoutSeconds)
    , signupLimiter_(config.maxSignupsPerAddress, config.signupWindowSeconds)
{
    // Sign-in checks against this hash when the address is unknown. It comes from hashPassword so
    // that it costs the same as a real one, and config_ must already be set, because hashPassword
    // reads the limits from it.
    dummyHash_ = hashPassword(randomToken(16));
}

// A configured limit of 0 selects libsodium's interactive preset. signInWithPassword works out the
// same two limits to spot outdated hashes, so the two places must stay in step.
std::string Accounts::hashPassword(const std::string &password) const
{
    char out[crypto_pwhash_STRBYTES];
    auto ops = config_.argon2OpsLimit ? config_.argon2OpsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = config_.argon2MemLimit ? config_.argon2MemLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // libsodium writes a zero-terminated string that includes a fresh salt and the limits used.
    // Hashing one password twice thus gives different strings, which must be compared with
    // checkPassword and not with ==.
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0) {
        throw std::runtime_error("password hashing ran out of memory");
    }
    return out;
}

// Takes salt and limits from the hash itself, so hashes made under earlier settings still verify
// after the configuration changes.
bool Accounts::checkPassword(const std::string &hash, const std::string &password) const
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Works on a connection the caller already holds, so it can also read inside a write, as update
// does. The sql needs exactly one placeholder, for key.
std::optional<Accounts::Account> Accounts::loadAccount(Connection &c, const std::string &sql,
                                                       const std::string &key)
{
    auto s = c.prepare(sql);
    s.bind(key);
    if (!s.step()) {
        return std::nullopt;
    }
    // Columns are read by position, in the order of kAccountSelect. The last five are all
    // integers, so a changed order would still compile and would quietly swap times or the
    // generation.
    return Account{s.text(0),    s.text(1),    s.text(2),    s.integer(3) != 0, s.integer(4),
                   s.integer(5), s.integer(6), s.integer(7), s.integer(8)};
}

// The result is a copy from one finished read. A later write must not assume that the row is still
// the same.
std::optional<Accounts::Account> Accounts::findAccount(const std::string &sql,
                                                       const std::string &key)
{
    return db_.read([&](Connection &c) { return loadAccount(c, sql, key); });
}

std::optional<Accounts::Account> Accounts::accountByUid(const std::string &uid)
{
    return findAccount(std::string(kAccountSelect) + "uid = ?", uid);
}

std::optional<Accounts::Account> Accounts::accountByEmail(const std::string &email)
{
    return findAccount(std::string(kAccountSelect) + "email = ?", email);
}

// Call this on the connection of the write that goes with the sign-in, so that the generation
// check and the insert belong to that write. An empty result means that the account is gone or its
// generation has moved on.
std::optional<Accounts::Session> Accounts::startSession(Connection &c, const Account &account)
{
    // The password (and so the generation) may have changed since `account` was read, for
    // instance while a sign-in was busy checking the old password: such a session must not
    // outlive the change, so it is not stored at all.
    {
        auto s = c.prepare("SELECT generation FROM accounts WHERE uid = ?");
        s.bind(account.uid);
        if (!s.step() || s.integer(0) != account.generation) {
            return std::nullopt;
        }
    }
    // Never older than the last password change, or the new session would count as revoked.
    std::int64_t authTime = std::max(nowSeconds(), account.validSince);
    Session session;
    session.refreshToken = randomToken(48);
    // The row keeps just the SHA-256 of the refresh token. The plain value exists in the returned
    // session alone, so a token presented later has to be hashed before it can be looked up.
    c.prepare("INSERT INTO refresh_tokens (token_hash, uid, auth_time_s, created_ms, generation) "
              "VALUES (?, ?, ?, ?, ?)")
        .bind(Blob{sha256(session.refreshToken)}, account.uid, authTime, nowMillis(),
              account.generation)
        .run();
    // The sign-in time can be ahead of the issue time. After a password change at second 1000,
    // validSince is 1001, so a session started at once has sign-in time 1001 and issue time 1000.
    session.idToken = tokens_.issue(account.uid, account.email, account.emailVerified, authTime,
                                    nowSeconds(), account.generation);
    return session;
}

// The three times at the end go out as decimal strings, while passwordUpdatedAt stays a number.
// validSince is in seconds, the others are in milliseconds.
json Accounts::userInfo(const Account &a) const
{
    return {{"localId", a.uid},
            {"email", a.email},
            {"emailVerified", a.emailVerified},
            {"passwordUpdatedAt", a.passwordUpdatedMs},
            {"providerUserInfo",
             {{{"providerId", "password"},
               {"federatedId", a.email},
               {"email", a.email},
               {"rawId", a.email}}}},
            {"validSince", std::to_string(a.validSince)},
            {"lastLoginAt", std::to_string(a.lastLoginMs)},
            {"createdAt", std::to_string(a.createdMs)}};
}

// For requests that carry the token in the JSON body. It returns an account only if the token
// verifies and the row still agrees with it, so handlers need no further check before reading;
// before writing they compare the generation again.
Accounts::Account Accounts::accountForIdToken(const json &body)
{
    auto token = stringField(body, "idToken");
    if (!token || token->empty()) {
        fail("MISSING_ID_TOKEN");
    }
    IdTokenClaims claims;
    switch (tokens_.verify(*token, nowSeconds(), claims)) {
    case TokenError::None:
        break;
    case TokenError::Expired:
        fail("TOKEN_EXPIRED");
    default:
        fail("INVALID_ID_TOKEN");
    }
    auto account = accountByUid(claims.uid);
    if (!account) {
        fail("USER_NOT_FOUND");
    }
    // A valid signature is not enough. If a token was issued at generation 2 and the password then
    // changed, the row says 3 and the token is refused although its own expiry lies ahead.
    if (claims.generation != account->generation || claims.authTime < account->validSince) {
        fail("TOKEN_EXPIRED"); // signed in before the password last changed
    }
    return *account;
}

namespace {

// The token of "Bearer <token>" (or "Firebase <token>" where allowed); empty when the header
// has another form.
std::string_view bearerToken(const std::string &header, bool allowFirebaseScheme)
{
    // The view points into header, so the caller must keep that string alive while using the
    // token. tokenLooksValid and authenticate hold it in a local variable for this reason.
    std::string_view token;
    // The scheme is matched in any letter case. "bearer " has 7 characters, and the size must
    // exceed that, so a header with the scheme alone gives an empty token.
    if (header.size() > 7 && toLower(header.substr(0, 7)) == "bearer ") {
        token = std::string_view(header).substr(7);
    } else if (allowFirebaseScheme && header.size() > 9 &&
               toLower(header.substr(0, 9)) == "firebase ") {
        token = std::string_view(header).substr(9);
    }
    while (!token.empty() && token.front() == ' ') {
        token.remove_prefix(1);
    }
    return token;
}

} // namespace

// Asks the signer alone and reads no account, so a token ended by a password change still passes
// until it expires. Use authenticate wherever access depends on the answer.
bool Accounts::tokenLooksValid(const Request &request) const
{
    std::string header = request.header("authorization");
    IdTokenClaims claims;
    return tokens_.verify(bearerToken(header, false), nowSeconds(), claims) == TokenError::None;
}

// Missing means that no header was sent; a header with another scheme or without a token is
// Invalid. Callers can so tell an anonymous request from a failed one.
AuthStatus Accounts::authenticate(const Request &request, bool allowFirebaseScheme, AuthUser &user)
{
    std::string header = request.header("authorization");
    if (header.empty()) {
        return AuthStatus::Missing;
    }
    std::string_view token = bearerToken(header, allowFirebaseScheme);
    if (token.empty()) {
        return AuthStatus::Invalid;
    }
    return authenticateToken(token, user);
}

// Writes user and expires only when the result is Ok, so after a failure they keep their old
// values. expires may be null when the caller does not need it.
AuthStatus Accounts::authenticateToken(std::string_view token, AuthUser &user,
                                       std::int64_t *expires)
{
    IdTokenClaims claims;
    if (token.empty() || tokens_.verify(token, nowSeconds(), claims) != TokenError::None) {
        return AuthStatus::Invalid;
    }
    auto found = db_.read([&](Connection &c) -> std::optional<AuthUser> {
        auto s = c.prepare("SELECT email, email_verified, valid_since_s, generation FROM accounts "
                           "WHERE uid = ?");
        s.bind(claims.uid);
        // One test covers a deleted account, a sign-in from before the last password change and a
        // generation that differs. The caller gets the same Invalid for all three.
        if (!s.step() || claims.authTime < s.integer(2) || claims.generation != s.integer(3)) {
            return std::nullopt;
        }
        return AuthUser{claims.uid, s.text(0), s.integer(1) != 0};
    });
    if (!found) {
        return AuthStatus::Invalid;
    }
    user = *found;
    if (expires) {
        *expires = claims.expires;
    }
    return AuthStatus::Ok;
}

// An empty body counts as an empty object, so the handler names the field that is missing. Any
// other body must be a JSON object; an array such as [1] is refused even though it parses.
Response Accounts::identityToolkit(const Request &request, const std::string &method)
{
    json body = json::object();
    if (!request.body.empty()) {
        auto parsed = parseJson(request.body);
        if (!parsed || !parsed->is_object()) {
            fail("INVALID_ARGUMENT : Invalid JSON payload received.");
        }
        body = std::move(*parsed);
    }
    if (method == "accounts:signUp") {
        return signUp(request, body);
    }
    if (method == "accounts:signInWithPassword") {
        return signInWithPassword(request, body);
    }
    if (method == "accounts:lookup") {
        return lookup(body);
    }
    if (method == "accounts:sendOobCode") {
        return sendOobCode(body);
    }
    if (method == "accounts:update") {
        return update(body);
    }
    if (method == "accounts:resetPassword") {
        return resetPassword(body);
    }
    if (method == "accounts:delete") {
        return deleteAccount(body);
    }
    // refuse does not return, which is why no Response follows it.
    refuse(404, "NOT_FOUND", "Method not found: " + method);
}

Response Accounts::signUp(const Request &request, const json &body)
{
    // Checked before anything costs a hash: a flood from one address must not make accounts in
    // bulk, nor take the hashing time that others' sign-ins need. Counted in the same step, so
    // that sign-ups running at once cannot all pass the check; given back when no account is
    // made.
    std::string addressKey = "signup:" + request.remoteAddress;
    if (!signupLimiter_.take(addressKey)) {
        fail(kAddressLocked);
    }
    // The destructor runs on every way out, including the exceptions thrown by fail, so each
    // refusal below returns the attempt. It refers to addressKey, which is declared earlier and
    // therefore destroyed later.
    struct GiveBack
    {
        AttemptLimiter &limiter;
        const std::string &key;
        bool made = false;
        ~GiveBack()
        {
            if (!made) {
                limiter.giveBack(key);
            }
        }
    } counted{signupLimiter_, addressKey};
    std::string email = requireEmail(body);
    auto password = stringField(body, "password");
    if (!password || password->empty()) {
        fail("MISSING_PASSWORD");
    }
    checkPasswordStrength(*password);
    if (accountByEmail(email)) {
        fail("EMAIL_EXISTS"); // checked before hashing too, so a taken address costs no hash
    }
    std::string hash = hashPassword(*password);
    std::int64_t nowMs = nowMillis();
    Account account{randomId(28), email, hash, false, nowMs, nowMs, nowMs, nowSeconds(), 0};
    // The address is looked up again because another sign-up may have taken it while this one was
    // hashing. The first lookup saves work; this one decides.
    Session session = db_.write([&](Connection &c) {
        auto s = c.prepare("SELECT 1 FROM accounts WHERE email = ?");
        s.bind(email);
        if (s.step()) {
            fail("EMAIL_EXISTS");
        }
        c.prepare("INSERT INTO accounts (uid, email, password_hash, email_verified, created_ms, "
                  "last_login_ms, password_updated_ms, valid_since_s) "
                  "VALUES (?, ?, ?, 0, ?, ?, ?, ?)")
            .bind(account.uid, email, hash, nowMs, nowMs, nowMs, account.validSince)
            .run();
        // Dereferencing relies on the row just inserted having the generation of account, which is
        // 0. The INSERT does not set that column, so its default must be 0, or startSession would
        // return nothing.
        return *startSession(c, account);
    });
    // Set after the write has returned, so a failure inside it still gives the attempt back.
    counted.made = true;
    Response r = Response::json(200, {{"kind", "identitytoolkit#SignupNewUserResponse"},
                                      {"idToken", session.idToken},
                                      {"email", email},
                                      {"refreshToken", session.refreshToken},
                                      {"expiresIn", std::to_string(tokens_.lifetimeSeconds())},
                                      {"localId", account.uid}});
    r.logUid = account.uid;
    return r;
}

// The limits are looked at before the costly hash check, and an attempt is counted only once it
// has failed. The account key uses the address as typed into the request, so unknown addresses are
// counted too.
Response Accounts::signInWithPassword(const Request &request, const json &body)
{
    std::string email = requireEmail(body);
    auto password = stringField(body, "password");
    if (!password || password->empty()) {
        fail("MISSING_PASSWORD");
    }
    std::string accountKey = "account:" + email;
    std::string addressKey = "address:" + request.remoteAddress;
    if (accountLimiter_.blocked(accountKey)) {
        fail(kAccountLocked);
    }
    if (addressLimiter_.blocked(addressKey)) {
        fail(kAddressLocked);
    }
    auto account = accountByEmail(email);
    // An unknown address goes through a full check against dummyHash_, so the time taken does not
    // tell whether the account exists. Returning early here would give that away.
    bool ok = checkPassword(account ? account->passwordHash : dummyHash_, *password);
    if (!account || !ok) {
        accountLimiter_.count(accountKey);
        addressLimiter_.count(addressKey);
        // With the protection on, a wrong password and an unknown address get the same answer.
        // With it off, the client learns which of the two it was.
        if (config_.emailEnumerationProtection) {
            fail("INVALID_LOGIN_CREDENTIALS");
        }
        fail(account ? "INVALID_PASSWORD" : "EMAIL_NOT_FOUND");
    }
    // Clears the account's failures but leaves those of the address, so one successful sign-in
    // does not reset the count for guesses at other accounts.
    accountLimiter_.clear(accountKey);

    auto ops = config_.argon2OpsLimit ? config_.argon2OpsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = config_.argon2MemLimit ? config_.argon2MemLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // Hashes made under older limits are brought up to the configured ones while the password
    // is at hand.
    std::optional<std::string> rehash;
    if (crypto_pwhash_str_needs_rehash(account->passwordHash.c_str(), ops, mem) != 0) {
        rehash = hashPassword(*password);
    }
    account->lastLoginMs = nowMillis();
    auto session = db_.write([&](Connection &c) {
        c.prepare("UPDATE accounts SET last_login_ms = ? WHERE uid = ?")
            .bind(account->lastLoginMs, account->uid)
            .run();
        // The old hash in the WHERE clause makes this do nothing if the password changed in the
        // meantime; otherwise the old password would come back. The generation stays as it is,
        // since the password is the same and other sessions should go on.
        if (rehash) {
            c.prepare("UPDATE accounts SET password_hash = ? WHERE uid = ? AND password_hash = ?")
                .bind(*rehash, account->uid, account->passwordHash)
                .run();
        }
        return startSession(c, *account);
    });
    if (!session) {
        // The password changed while the old one was being checked.
        fail(config_.emailEnumerationProtection ? "INVALID_LOGIN_CREDENTIALS" : "INVALID_PASSWORD");
    }
    Response r = Response::json(200, {{"kind", "identitytoolkit#VerifyPasswordResponse"},
                                      {"localId", account->uid},
                                      {"email", account->email},
                                      {"displayName", ""},
                                      {"idToken", session->idToken},
                                      {"registered", true},
                                      {"refreshToken", session->refreshToken},
                                      {"expiresIn", std::to_string(tokens_.lifetimeSeconds())}});
    r.logUid = account->uid;
    return r;
}

Response Accounts::lookup(const json &body)
{
    Account account = accountForIdToken(body);
    Response r = Response::json(
        200, {{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", {userInfo(account)}}});
    r.logUid = account.uid;
    return r;
}

// Call this inside a write, since the new hash and the two deletions belong together. Raising the
// generation ends ID tokens, and the deletions end refresh tokens and open reset links.
// markVerified can set email_verified but never clears it; update passes false to leave it alone.
void Accounts::storePassword(Connection &c, const std::string &uid, const std::string &hash,
                             bool markVerified)
{
    c.prepare("UPDATE accounts SET password_hash = ?, password_updated_ms = ?, valid_since_s = ?, "
              "generation = generation + 1, "
              "email_verified = CASE WHEN ? THEN 1 ELSE email_verified END WHERE uid = ?")
        // Tokens carry whole seconds: one second ahead, so that a token issued earlier in the
        // same second is revoked as well.
        .bind(hash, nowMillis(), nowSeconds() + 1, markVerified ? 1 : 0, uid)
        .run();
    c.prepare("DELETE FROM refresh_tokens WHERE uid = ?").bind(uid).run();
    // Without this, a reset mail sent before the change could still replace the new password.
    // Codes of other types stay usable.
    c.prepare("DELETE FROM oob_codes WHERE uid = ? AND request_type = 'PASSWORD_RESET'")
        .bind(uid)
        .run();
}

Response Accounts::update(const json &body)
{
    // With an oobCode the code itself is the proof, so no ID token is needed, and other fields in
    // the body are not looked at.
    if (auto code = stringField(body, "oobCode")) {
        Account account = applyVerification(*code);
        Response r =
            Response::json(200, {{"kind", "identitytoolkit#SetAccountInfoResponse"},
                                 {"localId", account.uid},
                                 {"email", account.email},
                                 {"emailVerified", true},
                                 {"providerUserInfo", userInfo(account)["providerUserInfo"]}});
        r.logUid = account.uid;
        return r;
    }

    Account account = accountForIdToken(body);
    // Refuses these fields as soon as they are present, even with a null value, so a client is not
    // told that a change succeeded when nothing was stored.
    for (const char *key : {"email", "displayName", "photoUrl", "deleteAttribute", "deleteProvider",
                            "phoneNumber", "customAttributes"}) {
        if (body.contains(key)) {
            fail(std::string("OPERATION_NOT_ALLOWED : ") + key +
                 " cannot be changed on this server; only the password can");
        }
    }
    json answer = {{"kind", "identitytoolkit#SetAccountInfoResponse"},
                   {"localId", account.uid},
                   {"email", account.email},
                   {"emailVerified", account.emailVerified}};
    if (auto password = stringField(body, "password")) {
        checkPasswordStrength(*password);
        std::string hash = hashPassword(*password);
        bool wantSession = boolField(body, "returnSecureToken");
        std::optional<Session> session;
        account = db_.write([&](Connection &c) {
            // Another change may have come first while this one was hashing: it ended the
            // token this request was allowed by.
            auto current = loadAccount(c, std::string(kAccountSelect) + "uid = ?", account.uid);
            if (!current || current->generation != account.generation) {
                fail("TOKEN_EXPIRED");
            }
            storePassword(c, account.uid, hash, false);
            // Read again because storePassword has raised the generation and moved validSince.
            // With the earlier copy, say generation 3 against 4 in the row, startSession would
            // refuse.
            Account changed = *loadAccount(c, std::string(kAccountSelect) + "uid = ?", account.uid);
            if (wantSession) {
                session = startSession(c, changed);
            }
            return changed;
        });
        // Failures counted against the old password should not lock out the new one. This follows
        // the write, so a refused change leaves the count in place.
        accountLimiter_.clear("account:" + account.email);
        store_.announce(account.uid); // ends the live listens of the older tokens
        // Present only if the client asked for it with returnSecureToken. Without it the client
        // has to sign in again, because the token it sent has just been ended.
        if (session) {
            answer["idToken"] = session->idToken;
            answer["refreshToken"] = session->refreshToken;
            answer["expiresIn"] = std::to_string(tokens_.lifetimeSeconds());
        }
    }
    answer["providerUserInfo"] = userInfo(account)["providerUserInfo"];
    Response r = Response::json(200, answer);
    r.logUid = account.uid;
    return r;
}

// The callback runs as part of removeUser, on the connection it hands over. The exception from
// fail has to leave the callback, so that removeUser does not go on to complete the removal.
Response Accounts::deleteAccount(const json &body)
{
    Account account = accountForIdToken(body);
    // The user's pastes, files and settings go with the account: nobody could reach them again.
    store_.removeUser(account.uid, [&](Connection &c) {
        // Naming the generation here joins the check and the deletion in one statement. If the
        // token was checked at generation 3 and the row now says 4, no row matches and changes()
        // is 0.
        c.prepare("DELETE FROM accounts WHERE uid = ? AND generation = ?")
            .bind(account.uid, account.generation)
            .run();
        if (c.changes() == 0) {
            fail("TOKEN_EXPIRED"); // the password changed meanwhile; nothing is deleted
        }
    });
    Response r = Response::json(200, {{"kind", "identitytoolkit#DeleteAccountResponse"}});
    r.logUid = account.uid;
    return r;
}

} // namespace quillory::server

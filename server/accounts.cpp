/*
 * Answers account requests in the style of the Identity Toolkit API: sign-up, password sign-in,
 * lookup, mailed one-time codes, password changes, deletion and token refresh, plus the web page
 * that the mailed links open. A session is an ID token and a refresh token, both tied to the
 * account's generation. A password change raises the generation, which ends earlier sessions
 * wherever a token is compared with its account. Refusals are thrown as HttpError, also from
 * inside database callbacks. Slow hashing runs before the write callbacks, so these check again
 * that what the request relied on still holds.
 */
#include "accounts.h"

#include "log.h"
#include "util.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace quillory::server {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kVerifyCodeLifetimeMs = 3LL * 24 * 3600 * 1000;
// The reset mail in sendCodeMail tells the user that the link works for one hour, so its text has
// to change together with this value.
constexpr std::int64_t kResetCodeLifetimeMs = 3600LL * 1000;
// Counted per account and request type. With five reset links outstanding, asking for a sixth
// makes the oldest one stop working.
constexpr int kCodesKeptPerKind = 5;

// Ends at WHERE so that callers can append their condition. loadAccount reads these columns by
// position and in the order of Account's fields, so a new column has to be added in both places.
const char *const kAccountSelect = "SELECT uid, email, password_hash, email_verified, created_ms, "
                                   "last_login_ms, password_updated_ms, valid_since_s, generation "
                                   "FROM accounts WHERE ";
// The minimum of 6 is repeated in checkPasswordStrength, in actionPage and in the minlength
// attributes of resetForm; they have to change together.
const char *const kWeakPassword = "WEAK_PASSWORD : Password should be at least 6 characters";
const char *const kAccountLocked =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to "
    "many failed login attempts. You can immediately restore it by resetting your password or "
    "you can try again later.";
const char *const kAddressLocked = "TOO_MANY_ATTEMPTS_TRY_LATER : We have blocked all requests "
                                   "from this device due to unusual activity. Try again later.";

// Never returns, so callers may dereference an optional right after the test that leads here.
// Thrown inside a database callback, it also keeps the rest of that callback from running, which
// signUp, update and deleteAccount depend on.
[[noreturn]] void fail(std::string_view message, int code = 400)
{
    throw HttpError{authError(message, code)};
}

// A string field: nullopt when absent (or null); a refusal when it holds another type.
std::optional<std::string> stringField(const json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        fail(std::string("INVALID_ARGUMENT : Invalid value at '") + key + "' (TYPE_STRING)");
    }
    return it->get<std::string>();
}

// Absent and null both count as false. Another type is refused and not converted, so the string
// "true" is an error.
bool boolField(const json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        fail(std::string("INVALID_ARGUMENT : Invalid value at '") + key + "' (TYPE_BOOL)");
    }
    return it->get<bool>();
}

// Returns the address in lower case. Accounts are stored and limiter keys are built in that form,
// so an address typed in capitals leads to the same account and the same failure count.
std::string requireEmail(const json &body)
{
    auto email = stringField(body, "email");
    if (!email || email->empty()) {
        fail("MISSING_EMAIL");
    }
    if (!isValidEmail(*email)) {
        fail("INVALID_EMAIL");
    }
    return toLower(*email);
}

void checkPasswordStrength(const std::string &password)
{
    if (utf8Length(password) < 6) {
        fail(kWeakPassword);
    }
}

// Escapes the title but inserts `content` as it stands: callers pass finished HTML in which each
// outside value has already gone through htmlEscape.
std::string page(const std::string &title, const std::string &content)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           htmlEscape(title) +
           " - Quillory</title><style>"
           "body{font-family:system-ui,sans-serif;background:#fafafa;color:#222;margin:0}"
           "main{max-width:26rem;margin:4rem auto;background:#fff;padding:2rem;border-radius:8px;"
           "box-shadow:0 1px 4px rgba(0,0,0,.15)}h1{font-size:1.4rem;color:#ef5350}"
           "label{display:block;margin:1rem 0 .3rem}input{width:100%;padding:.5rem;"
           "box-sizing:border-box}button{margin-top:1.5rem;padding:.6rem 1.2rem;border:0;"
           "border-radius:4px;background:#ef5350;color:#fff;font-size:1rem}"
           ".error{color:#b71c1c}</style></head><body><main><h1>" +
           htmlEscape(title) + "</h1>" + content + "</main></body></html>\n";
}

// The hidden fields carry the mode and the code, so posting the form gives actionPage the same
// parameters the link had, this time in the body. The code is not used up by showing the form,
// which can therefore be shown again with an error. An empty `error` leaves the error paragraph
// out.
std::string resetForm(const std::string &code, const std::string &email, const std::string &error)
{
    std::string html = "<p>Choose a new password for <b>" + htmlEscape(email) + "</b>.</p>";
    if (!error.empty()) {
        html += "<p class=\"error\">" + htmlEscape(error) + "</p>";
    }
    html += "<form method=\"post\" action=\"/__/auth/action\">"
            "<input type=\"hidden\" name=\"mode\" value=\"resetPassword\">"
            "<input type=\"hidden\" name=\"oobCode\" value=\"" +
            htmlEscape(code) +
            "\"><label for=\"p1\">New password</label>"
            "<input id=\"p1\" type=\"password\" name=\"newPassword\" minlength=\"6\" "
            "autocomplete=\"new-password\" required>"
            "<label for=\"p2\">Repeat the new password</label>"
            "<input id=\"p2\" type=\"password\" name=\"confirmPassword\" minlength=\"6\" "
            "autocomplete=\"new-password\" required>"
            "<button type=\"submit\">Save password</button></form>";
    return html;
}

} // namespace

// One duration serves two purposes: it is the pause after which earlier failures are forgotten,
// and the length of the lock itself.
AttemptLimiter::AttemptLimiter(int maxFailures, int lockoutSeconds)
    : maxFailures_(maxFailures)
    , lockout_(lockoutSeconds)
{}

// Only looks: it neither counts an attempt nor creates an entry, so callers pair it with count().
// The steady clock keeps a change of the system time from shortening or extending a lock.
bool AttemptLimiter::blocked(const std::string &key)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.lockedUntil > std::chrono::steady_clock::now();
}

// Counts one attempt and locks the key when the limit is reached. The pause is measured from the
// previous attempt, not from the first: with a limit of 3 and a lockout of 60 s, attempts at 0, 40
// and 80 s lock the key until 140 s.
void AttemptLimiter::count(const std::string &key)
{
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // The sweep visits every entry while holding the mutex, so smaller maps skip it. Keys that are
    // still locked or were counted recently stay, which means the map can grow beyond this size.
    if (entries_.size() > 100'000) {
        // Forget keys whose failures are old, so that guessing many keys cannot fill memory.
        std::erase_if(entries_, [&](const auto &item) {
            return item.second.lockedUntil < now && now - item.second.last > lockout_;
        });
    }
    Entry &e = entries_[key];
    if (now - e.last > lockout_) {
        e.failures = 0; // failures long ago no longer count
    }
    e.last = now;
    if (++e.failures >= maxFailures_) {
        e.lockedUntil = now + lockout_;
        // The count starts over with the lock, so once the lock has run out the key has its full
        // number of attempts again.
        e.failures = 0;
    }
}

// Drops a running lock along with the count. Password changes and resets use this to let the owner
// sign in at once, as the text of kAccountLocked promises.
void AttemptLimiter::clear(const std::string &key)
{
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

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
    // The hash of a random password that is kept nowhere. signInWithPassword checks against it
    // when an address has no account, and since it is made under the same limits as real hashes,
    // that check costs about as much as a real one.
    dummyHash_ = hashPassword(randomToken(16));
}

// The string libsodium returns contains the salt and the limits it was made with, so nothing else
// has to be stored for checking. A limit of zero in the configuration selects the library's
// interactive value. signInWithPassword repeats this choice to decide on rehashing; if the two
// differed, each sign-in would hash again.
std::string Accounts::hashPassword(const std::string &password) const
{
    char out[crypto_pwhash_STRBYTES];
    auto ops = config_.argon2OpsLimit ? config_.argon2OpsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = config_.argon2MemLimit ? config_.argon2MemLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0) {
        throw std::runtime_error("password hashing ran out of memory");
    }
    return out;
}

// Salt and limits are read from the hash itself, so hashes made under earlier limits can still be
// checked after the configuration changes.
bool Accounts::checkPassword(const std::string &hash, const std::string &password) const
{
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Works on the caller's connection, so that update can read the row inside its own write callback.
// `sql` has to be kAccountSelect with a condition that holds one placeholder. No matching row
// gives nullopt.
std::optional<Accounts::Account> Accounts::loadAccount(Connection &c, const std::string &sql,
                                                       const std::string &key)
{
    auto s = c.prepare(sql);
    s.bind(key);
    if (!s.step()) {
        return std::nullopt;
    }
    return Account{s.text(0),    s.text(1),    s.text(2),    s.integer(3) != 0, s.integer(4),
                   s.integer(5), s.integer(6), s.integer(7), s.integer(8)};
}

// The read ends before the account is returned, so the copy may be outdated by the time of a later
// write. Code that writes on the strength of it compares the generation again.
std::optional<Accounts::Account> Accounts::findAccount(const std::string &sql,
                                                       const std::string &key)
{
    return db_.read([&](Connection &c) { return loadAccount(c, sql, key); });
}

std::optional<Accounts::Account> Accounts::accountByUid(const std::string &uid)
{
    return findAccount(std::string(kAccountSelect) + "uid = ?", uid);
}

// Expects the address in lower case, as requireEmail returns it, because signUp stores it that
// way.
std::optional<Accounts::Account> Accounts::accountByEmail(const std::string &email)
{
    return findAccount(std::string(kAccountSelect) + "email = ?", email);
}

// Stores a refresh token and issues the ID token that belongs to it, both with the same authTime
// and generation. Call it inside a write, so that the generation check and the insert belong
// together. Returns nullopt when the account is gone or its generation has moved on; nothing is
// stored then.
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
    // The plain token goes to the client, while the table keeps only its SHA-256 hash. secureToken
    // therefore hashes what it receives before it searches.
    session.refreshToken = randomToken(48);
    c.prepare("INSERT INTO refresh_tokens (token_hash, uid, auth_time_s, created_ms, generation) "
              "VALUES (?, ?, ?, ?, ?)")
        .bind(Blob{sha256(session.refreshToken)}, account.uid, authTime, nowMillis(),
              account.generation)
        .run();
    session.idToken = tokens_.issue(account.uid, account.email, account.emailVerified, authTime,
                                    nowSeconds(), account.generation);
    return session;
}

// Units and types differ between the fields: validSince is in seconds, the other times are in
// milliseconds, and passwordUpdatedAt is a number where the rest are decimal strings. The extra
// braces around the provider make providerUserInfo an array with one object, which update takes
// over as it is.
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

// Turns the body's idToken into the current account row or refuses the request. The token is
// verified first and then compared with the row, since only the row shows whether the password has
// changed since. Callers that write later use the returned generation to notice a change in
// between.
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
    // The generation also settles cases that whole seconds cannot: a token of generation 2 is
    // refused once the account is at 3, whatever its authTime says.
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
    // The result points into `header`, so the string has to outlive it; both callers keep the
    // header in a local variable. "bearer " is 7 characters long and the size must exceed that, so
    // a scheme with nothing behind it gives an empty token.
    std::string_view token;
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

// Looks at the token alone and reads no account, so one that a password change has ended can still
// pass here. Use authenticate() where it matters who the user is and whether the session still
// counts.
bool Accounts::tokenLooksValid(const Request &request) const
{
    std::string header = request.header("authorization");
    IdTokenClaims claims;
    return tokens_.verify(bearerToken(header, false), nowSeconds(), claims) == TokenError::None;
}

// Missing means that there is no Authorization header; an unknown scheme, a bad token, a deleted
// account and an ended session all give Invalid. `user` is written only when the result is Ok.
AuthStatus Accounts::authenticate(const Request &request, bool allowFirebaseScheme, AuthUser &user)
{
    std::string header = request.header("authorization");
    if (header.empty()) {
        return AuthStatus::Missing;
    }
    std::string_view token = bearerToken(header, allowFirebaseScheme);
    IdTokenClaims claims;
    if (token.empty() || tokens_.verify(token, nowSeconds(), claims) != TokenError::None) {
        return AuthStatus::Invalid;
    }
    // The claims say who signed in and when; the row decides whether that still counts. Address
    // and verification state come from the row as well, so a newly verified address takes effect
    // without a new token.
    auto found = db_.read([&](Connection &c) -> std::optional<AuthUser> {
        auto s =
            c.prepare("SELECT email, email_verified, valid_since_s, generation FROM accounts "
                      "WHERE uid = ?");
        s.bind(claims.uid);
        if (!s.step() || claims.authTime < s.integer(2) || claims.generation != s.integer(3)) {
            return std::nullopt;
        }
        return AuthUser{claims.uid, s.text(0), s.integer(1) != 0};
    });
    if (!found) {
        return AuthStatus::Invalid;
    }
    user = *found;
    return AuthStatus::Ok;
}

// An empty body counts as an empty object, so the method itself reports which field is missing. A
// body that is not a JSON object is refused before the method name is looked at.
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
    return googleError(404, "NOT_FOUND", "Method not found: " + method);
}

Response Accounts::signUp(const Request &request, const json &body)
{
    // Checked before anything costs a hash: a flood from one address must not make accounts in
    // bulk, nor take the hashing time that others' sign-ins need.
    std::string addressKey = "signup:" + request.remoteAddress;
    if (signupLimiter_.blocked(addressKey)) {
        fail(kAddressLocked);
    }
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
    // The generation of 0 has to equal the table's default, because the insert below leaves that
    // column out. startSession compares the two, and its result is dereferenced without a test.
    // The three equal times are in milliseconds, validSince is in seconds.
    Account account{randomId(28), email, hash, false, nowMs, nowMs, nowMs, nowSeconds(), 0};
    Session session = db_.write([&](Connection &c) {
        // Asked again inside the write: another sign-up with the same address may have finished
        // while this one was hashing.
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
        return *startSession(c, account);
    });
    // Counted after success only, so a weak password or a taken address does not use up the
    // sign-ups allowed to this client address.
    signupLimiter_.count(addressKey);
    Response r = Response::json(200, {{"kind", "identitytoolkit#SignupNewUserResponse"},
                                      {"idToken", session.idToken},
                                      {"email", email},
                                      {"refreshToken", session.refreshToken},
                                      {"expiresIn", std::to_string(tokens_.lifetimeSeconds())},
                                      {"localId", account.uid}});
    r.logUid = account.uid;
    return r;
}

Response Accounts::signInWithPassword(const Request &request, const json &body)
{
    std::string email = requireEmail(body);
    auto password = stringField(body, "password");
    if (!password || password->empty()) {
        fail("MISSING_PASSWORD");
    }
    // Built from the address even when it has no account, so unknown addresses are locked just as
    // real ones are and the lock does not tell them apart.
    std::string accountKey = "account:" + email;
    std::string addressKey = "address:" + request.remoteAddress;
    if (accountLimiter_.blocked(accountKey)) {
        fail(kAccountLocked);
    }
    if (addressLimiter_.blocked(addressKey)) {
        fail(kAddressLocked);
    }
    auto account = accountByEmail(email);
    // Runs for an unknown address too, against dummyHash_, so that a quick answer does not reveal
    // that the account is missing. Without an account the outcome is ignored and the sign-in fails
    // in any case.
    bool ok = checkPassword(account ? account->passwordHash : dummyHash_, *password);
    if (!account || !ok) {
        accountLimiter_.count(accountKey);
        addressLimiter_.count(addressKey);
        if (config_.emailEnumerationProtection) {
            fail("INVALID_LOGIN_CREDENTIALS");
        }
        fail(account ? "INVALID_PASSWORD" : "EMAIL_NOT_FOUND");
    }
    // Only the account's count is cleared. The count of the client address stays, so an occasional
    // successful sign-in does not wipe out failures made on other accounts from there.
    accountLimiter_.clear(accountKey);

    auto ops = config_.argon2OpsLimit ? config_.argon2OpsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    auto mem = config_.argon2MemLimit ? config_.argon2MemLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // Hashes made under older limits are brought up to the configured ones while the password
    // is at hand.
    std::optional<std::string> rehash;
    // libsodium reports any difference from the given limits, so lowering them leads to a new hash
    // as well. It is computed here to keep the slow work out of the write below.
    if (crypto_pwhash_str_needs_rehash(account->passwordHash.c_str(), ops, mem) != 0) {
        rehash = hashPassword(*password);
    }
    account->lastLoginMs = nowMillis();
    auto session = db_.write([&](Connection &c) {
        c.prepare("UPDATE accounts SET last_login_ms = ? WHERE uid = ?")
            .bind(account->lastLoginMs, account->uid)
            .run();
        if (rehash) {
            // The old hash in the condition protects a password that was changed in the meantime:
            // no row matches then and the newer hash stays. The generation is left alone, since
            // the password is the same and other sessions should go on.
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

// `mode` takes the names that actionPage compares with, "verifyEmail" and "resetPassword", and not
// the request types. The code is inserted as it stands, so it must contain nothing that needs
// escaping in a query.
std::string Accounts::actionLink(const std::string &mode, const std::string &code) const
{
    return publicUrl_ + "/__/auth/action?mode=" + mode + "&oobCode=" + code +
           "&apiKey=" + percentEncode(config_.apiKey) + "&lang=en";
}

// Stores the code's hash and returns the plain code for the mail. Only in dev mode is the plain
// code kept in the table too, where oobCodes can list it. A type other than VERIFY_EMAIL gets the
// shorter lifetime.
std::string Accounts::createCode(const Account &account, const std::string &requestType)
{
    std::string code = randomToken(24);
    std::int64_t now = nowMillis();
    std::int64_t lifetime =
        requestType == "VERIFY_EMAIL" ? kVerifyCodeLifetimeMs : kResetCodeLifetimeMs;
    db_.write([&](Connection &c) {
        // Removes the expired codes of all accounts. An old link can therefore be answered with
        // INVALID_OOB_CODE instead of EXPIRED_OOB_CODE, depending on whether someone has asked for
        // a code since it ran out.
        c.prepare("DELETE FROM oob_codes WHERE expires_ms < ?").bind(now).run();
        c.prepare("INSERT INTO oob_codes (code_hash, uid, email, request_type, created_ms, "
                  "expires_ms, dev_code) VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(Blob{sha256(code)}, account.uid, account.email, requestType, now, now + lifetime,
                  config_.dev ? std::optional<std::string>(code) : std::nullopt)
            .run();
        // Requests in a loop must not grow the table without bound.
        c.prepare("DELETE FROM oob_codes WHERE uid = ? AND request_type = ? AND code_hash NOT IN "
                  "(SELECT code_hash FROM oob_codes WHERE uid = ? AND request_type = ? "
                  "ORDER BY created_ms DESC LIMIT ?)")
            .bind(account.uid, requestType, account.uid, requestType, kCodesKeptPerKind)
            .run();
    });
    return code;
}

// Everything but VERIFY_EMAIL gets the reset text, so the caller has to let only the two known
// types through, as sendOobCode does.
void Accounts::sendCodeMail(const Account &account, const std::string &requestType,
                            const std::string &code)
{
    MailMessage m;
    m.to = account.email;
    if (requestType == "VERIFY_EMAIL") {
        m.subject = "Verify your email for Quillory";
        m.text = "Hello,\r\n\r\nFollow this link to verify your email address.\r\n\r\n" +
                 actionLink("verifyEmail", code) +
                 "\r\n\r\nIf you didn't ask to verify this address, you can ignore this email."
                 "\r\n\r\nThanks,\r\n\r\nYour Quillory team\r\n";
    } else {
        m.subject = "Reset your password for Quillory";
        m.text = "Hello,\r\n\r\nFollow this link to reset your Quillory password for your " +
                 account.email + " account.\r\n\r\n" + actionLink("resetPassword", code) +
                 "\r\n\r\nThe link works for one hour. If you didn't ask to reset your password, "
                 "you can ignore this email.\r\n\r\nThanks,\r\n\r\nYour Quillory team\r\n";
    }
    mailer_.send(std::move(m));
}

// A verification mail needs an ID token and goes to that account's own address. A reset works from
// the address alone, since whoever forgot the password cannot sign in.
Response Accounts::sendOobCode(const json &body)
{
    auto type = stringField(body, "requestType");
    if (!type || type->empty()) {
        fail("MISSING_REQ_TYPE");
    }
    Account account;
    if (*type == "VERIFY_EMAIL") {
        account = accountForIdToken(body);
    } else if (*type == "PASSWORD_RESET") {
        std::string email = requireEmail(body);
        auto found = accountByEmail(email);
        if (!found) {
            // Gives the same status and fields as for an existing account, but stores no code and
            // sends no mail.
            if (config_.emailEnumerationProtection) {
                return Response::json(
                    200,
                    {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}});
            }
            fail("EMAIL_NOT_FOUND");
        }
        account = *found;
    } else {
        fail("INVALID_REQ_TYPE : " + *type + " is not supported");
    }
    // createCode runs first because its result is an argument, so the code is already stored when
    // the mail is handed over.
    sendCodeMail(account, *type, createCode(account, *type));
    Response r = Response::json(200, {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                                      {"email", account.email}});
    r.logUid = account.uid;
    return r;
}

// Checks a code without using it up, so the reset page can be opened repeatedly and its form
// posted with the same code. The request type is part of the search: a verification code cannot
// reset a password. A code whose account is gone counts as unknown.
Accounts::Account Accounts::checkCode(const std::string &code, const std::string &requestType)
{
    auto found =
        db_.read([&](Connection &c) -> std::optional<std::pair<std::string, std::int64_t>> {
            auto s = c.prepare("SELECT uid, expires_ms FROM oob_codes "
                               "WHERE code_hash = ? AND request_type = ?");
            s.bind(Blob{sha256(code)}, requestType);
            if (!s.step()) {
                return std::nullopt;
            }
            return std::make_pair(s.text(0), s.integer(1));
        });
    if (!found) {
        fail("INVALID_OOB_CODE");
    }
    // The last millisecond still counts: a code that expires at 5000 is accepted at 5000 and
    // refused at 5001. The clean-up in createCode and the list in oobCodes draw the line at the
    // same point.
    if (found->second < nowMillis()) {
        fail("EXPIRED_OOB_CODE");
    }
    auto account = accountByUid(found->first);
    if (!account) {
        fail("INVALID_OOB_CODE");
    }
    return *account;
}

// Uses a code once and runs `apply` in the same write that deletes it. Two requests can both pass
// checkCode, so the deletion decides: the later one finds no row to delete, and its `apply` does
// not run. The returned account was read before `apply` and does not show what that changed.
Accounts::Account
Accounts::consumeCode(const std::string &code, const std::string &requestType,
                      const std::function<void(Connection &, const Account &)> &apply)
{
    Account account = checkCode(code, requestType);
    bool used = db_.write([&](Connection &c) {
        c.prepare("DELETE FROM oob_codes WHERE code_hash = ? AND request_type = ? AND uid = ?")
            .bind(Blob{sha256(code)}, requestType, account.uid)
            .run();
        if (c.changes() == 0) {
            return false; // used by a request that came first
        }
        apply(c, account);
        return true;
    });
    if (!used) {
        fail("INVALID_OOB_CODE");
    }
    return account;
}

Accounts::Account Accounts::applyVerification(const std::string &code)
{
    Account account = consumeCode(code, "VERIFY_EMAIL", [](Connection &c, const Account &a) {
        c.prepare("UPDATE accounts SET email_verified = 1 WHERE uid = ?").bind(a.uid).run();
    });
    // consumeCode returns the row as it was before the update, so the flag is set on the copy by
    // hand.
    account.emailVerified = true;
    return account;
}

// Both ways to change a password, update and resetPassword, come through here; the rehash at
// sign-in does not, as it must not end sessions. The new generation ends ID tokens, deleting the
// refresh tokens stops renewals, and deleting the reset codes makes earlier reset links useless.
// Call it inside a write, so that these steps belong together.
void Accounts::storePassword(Connection &c, const std::string &uid, const std::string &hash,
                             bool markVerified)
{
    // A change at second 100 sets valid_since_s to 101, which refuses a token with authTime 100.
    // startSession raises the authTime of a session begun right away to 101, so that one passes.
    c.prepare("UPDATE accounts SET password_hash = ?, password_updated_ms = ?, valid_since_s = ?, "
              "generation = generation + 1, "
              "email_verified = CASE WHEN ? THEN 1 ELSE email_verified END WHERE uid = ?")
        // Tokens carry whole seconds: one second ahead, so that a token issued earlier in the
        // same second is revoked as well.
        .bind(hash, nowMillis(), nowSeconds() + 1, markVerified ? 1 : 0, uid)
        .run();
    c.prepare("DELETE FROM refresh_tokens WHERE uid = ?").bind(uid).run();
    c.prepare("DELETE FROM oob_codes WHERE uid = ? AND request_type = 'PASSWORD_RESET'")
        .bind(uid)
        .run();
}

Response Accounts::update(const json &body)
{
    // A code takes precedence: it needs no ID token, and the other fields of the body are ignored.
    // A mailed link thus works on a device where the user is not signed in.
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
    for (const char *key : {"email", "displayName", "photoUrl", "deleteAttribute", "deleteProvider",
                            "phoneNumber", "customAttributes"}) {
        // The mere presence of such a field is refused, even with null, so that a client does not
        // take an ignored change for a successful one.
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
        // Read before the write, so a value of the wrong type is refused while the password is
        // still unchanged.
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
            // storePassword changes the generation and valid_since_s in the table only. With the
            // row read earlier, startSession would find a different generation and give no
            // session.
            Account changed = *loadAccount(c, std::string(kAccountSelect) + "uid = ?", account.uid);
            // The change has also ended the token this request came with, so a client that does
            // not ask for a session here has to sign in again.
            if (wantSession) {
                session = startSession(c, changed);
            }
            return changed;
        });
        accountLimiter_.clear("account:" + account.email);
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

// Without newPassword this only tests the code and returns the address it belongs to, leaving the
// code usable. An empty newPassword counts as given and fails the strength check.
Response Accounts::resetPassword(const json &body)
{
    auto code = stringField(body, "oobCode");
    if (!code || code->empty()) {
        fail("MISSING_OOB_CODE");
    }
    auto newPassword = stringField(body, "newPassword");
    Account account;
    if (!newPassword) {
        account = checkCode(*code, "PASSWORD_RESET");
    } else {
        checkPasswordStrength(*newPassword);
        checkCode(*code, "PASSWORD_RESET"); // before the costly hash
        std::string hash = hashPassword(*newPassword);
        // The link arrived by mail, which proves the address as a verification would. The
        // pastes go: their text was encrypted under the forgotten password and can no longer be
        // read (the reset page says so), and the files go with them. A change made while signed
        // in (accounts:update) keeps them.
        std::vector<std::string> objects;
        // The code, the password and the paste rows change in one write, so a request that loses
        // the race for the code removes nothing. consumeCode checks the code again, as it may have
        // been used during the hashing.
        account = consumeCode(*code, "PASSWORD_RESET", [&](Connection &c, const Account &a) {
            storePassword(c, a.uid, hash, true);
            objects = store_.removePastesIn(c, a.uid, nullptr);
        });
        // Comes after the write on purpose: if that throws, this line is not reached and the files
        // of pastes that still exist are left alone.
        store_.removeObjects(objects);
        accountLimiter_.clear("account:" + account.email);
    }
    Response r = Response::json(200, {{"kind", "identitytoolkit#ResetPasswordResponse"},
                                      {"email", account.email},
                                      {"requestType", "PASSWORD_RESET"}});
    r.logUid = account.uid;
    return r;
}

Response Accounts::deleteAccount(const json &body)
{
    Account account = accountForIdToken(body);
    // The user's pastes, files and settings go with the account: nobody could reach them again.
    store_.removeUser(account.uid, [&](Connection &c) {
        // Comparing the generation within the delete leaves no gap between check and deletion. No
        // changed row can also mean that another request has already deleted the account.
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

// Exchanges a refresh token for a new ID token. The body may be JSON or a form, and one that
// starts with a brace is read as JSON whatever its content type says.
Response Accounts::secureToken(const Request &request)
{
    std::string grantType, refreshToken;
    std::string contentType = toLower(request.header("content-type"));
    std::string_view body = request.body;
    bool isJson =
        contentType.find("json") != std::string::npos || (!body.empty() && body.front() == '{');
    if (isJson) {
        auto parsed = parseJson(body);
        if (!parsed || !parsed->is_object()) {
            fail("INVALID_ARGUMENT : Invalid JSON payload received.");
        }
        // Prefers the first spelling and takes the second only when the first is absent or null.
        // An empty string under the first name is kept and reported as missing further down.
        auto text = [&](const char *a, const char *b) {
            auto v = stringField(*parsed, a);
            return v ? *v : stringField(*parsed, b).value_or("");
        };
        grantType = text("grant_type", "grantType");
        refreshToken = text("refresh_token", "refreshToken");
    } else {
        auto form = parseQuery(body);
        if (!form) {
            fail("INVALID_ARGUMENT : Invalid form payload received.");
        }
        grantType = queryValue(*form, "grant_type");
        refreshToken = queryValue(*form, "refresh_token");
    }
    if (grantType.empty()) {
        fail("MISSING_GRANT_TYPE");
    }
    if (grantType != "refresh_token") {
        fail("INVALID_GRANT_TYPE");
    }
    if (refreshToken.empty()) {
        fail("MISSING_REFRESH_TOKEN");
    }
    // What startSession wrote next to the token's hash, which is all that a refresh needs to know
    // about the original sign-in.
    struct Stored
    {
        std::string uid;
        std::int64_t authTime;
        std::int64_t generation;
    };
    auto found = db_.read([&](Connection &c) -> std::optional<Stored> {
        auto s = c.prepare(
            "SELECT uid, auth_time_s, generation FROM refresh_tokens WHERE token_hash = ?");
        s.bind(Blob{sha256(refreshToken)});
        if (!s.step()) {
            return std::nullopt;
        }
        return Stored{s.text(0), s.integer(1), s.integer(2)};
    });
    if (!found) {
        fail("INVALID_REFRESH_TOKEN");
    }
    auto account = accountByUid(found->uid);
    if (!account) {
        fail("USER_NOT_FOUND");
    }
    // The token carries the generation it was stored under, never the account's current one: a
    // refresh racing a password change then hands out a token that the change has ended.
    if (found->generation != account->generation) {
        fail("TOKEN_EXPIRED");
    }
    // authTime stays that of the original sign-in and only the issue time is new, so refreshing
    // cannot carry a session past a password change.
    std::string idToken = tokens_.issue(account->uid, account->email, account->emailVerified,
                                        found->authTime, nowSeconds(), found->generation);
    std::string lifetime = std::to_string(tokens_.lifetimeSeconds());
    // The same ID token goes out under two names. The refresh token is returned unchanged and its
    // row stays, so the client can go on using it.
    Response r = Response::json(200, {{"access_token", idToken},
                                      {"expires_in", lifetime},
                                      {"token_type", "Bearer"},
                                      {"refresh_token", refreshToken},
                                      {"id_token", idToken},
                                      {"user_id", account->uid},
                                      {"project_id", config_.projectId}});
    r.logUid = account->uid;
    return r;
}

// Lists the codes that createCode kept in plain text, which it does in dev mode only. DELETE
// blanks that column and leaves the rows, so links already mailed keep working while the list
// becomes empty.
Response Accounts::oobCodes(const Request &request)
{
    if (request.method == "DELETE") {
        db_.write([](Connection &c) { c.exec("UPDATE oob_codes SET dev_code = NULL"); });
        return Response::json(200, json::object());
    }
    json list = json::array();
    db_.read([&](Connection &c) {
        auto s = c.prepare("SELECT email, dev_code, request_type FROM oob_codes "
                           "WHERE dev_code IS NOT NULL AND expires_ms >= ? ORDER BY created_ms");
        s.bind(nowMillis());
        while (s.step()) {
            std::string type = s.text(2);
            list.push_back(
                {{"email", s.text(0)},
                 {"oobCode", s.text(1)},
                 {"oobLink",
                  actionLink(type == "VERIFY_EMAIL" ? "verifyEmail" : "resetPassword", s.text(1))},
                 {"requestType", type}});
        }
    });
    return Response::json(200, {{"oobCodes", list}});
}

// Serves the links from the mails. Opening a verification link applies it at once; opening a reset
// link only checks the code and shows a form, which posts back here to make the change.
Response Accounts::actionPage(const Request &request)
{
    std::optional<std::vector<std::pair<std::string, std::string>>> params;
    if (request.method == "GET") {
        params = parseQuery(request.query);
    } else if (request.method == "POST") {
        params = parseQuery(request.body);
    } else {
        return Response::html(405, page("Not allowed", "<p>This page takes GET and POST.</p>"));
    }
    if (!params) {
        return Response::html(400, page("Broken link", "<p>This link is damaged. Open the link "
                                                       "from the mail again.</p>"));
    }
    std::string mode = queryValue(*params, "mode");
    std::string code = queryValue(*params, "oobCode");
    const std::string failedText = "<p>This link has expired or was already used. Ask Quillory "
                                   "for a new mail and use the newest link.</p>";
    try {
        if (mode == "verifyEmail" && request.method == "GET") {
            Account account = applyVerification(code);
            Response r = Response::html(
                200, page("Email verified", "<p>The address <b>" + htmlEscape(account.email) +
                                                "</b> is verified. You can now sign in to "
                                                "Quillory.</p>"));
            r.logUid = account.uid;
            return r;
        }
        if (mode == "resetPassword" && request.method == "GET") {
            Account account = checkCode(code, "PASSWORD_RESET");
            return Response::html(200,
                                  page("Reset your password", resetForm(code, account.email, "")));
        }
        if (mode == "resetPassword" && request.method == "POST") {
            std::string password = queryValue(*params, "newPassword");
            // Checked before the passwords are compared, so a dead link is reported as such and
            // not as a typing error. It also supplies the address that the form shows again.
            Account account = checkCode(code, "PASSWORD_RESET");
            if (password != queryValue(*params, "confirmPassword")) {
                return Response::html(
                    400, page("Reset your password",
                              resetForm(code, account.email, "The two passwords differ.")));
            }
            // resetPassword would refuse this too, but by throwing, and the user would then see
            // the page for an expired link. Testing here shows the form again with the code still
            // unused.
            if (utf8Length(password) < 6) {
                return Response::html(400,
                                      page("Reset your password",
                                           resetForm(code, account.email,
                                                     "The password needs at least 6 characters.")));
            }
            // Goes through the same method as the API request, so a reset on this page also
            // removes the pastes, ends the sessions and lifts a lock.
            json body = {{"oobCode", code}, {"newPassword", password}};
            resetPassword(body);
            Response r = Response::html(
                200, page("Password changed",
                          "<p>The password of <b>" + htmlEscape(account.email) +
                              "</b> is changed. Sign in to Quillory with the new password; "
                              "other devices have to sign in again.</p>"));
            r.logUid = account.uid;
            return r;
        }
    } catch (const HttpError &e) {
        // All refusals thrown above end in this one page, whatever their cause; the exact reason
        // is kept for the log. Exceptions of other types pass through.
        Response r = Response::html(400, page("Link expired", failedText));
        r.logError = e.response.logError;
        return r;
    }
    // Also reached when a known mode comes with the wrong request method, such as verifyEmail sent
    // by POST.
    return Response::html(400, page("Unknown action", "<p>This server does not handle this kind "
                                                      "of link.</p>"));
}

} // namespace quillory::server

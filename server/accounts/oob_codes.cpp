// The out-of-band codes behind the verification and password-reset mails: making, mailing,
// checking and using them up, and their development listing.
#include "accounts/accounts.h"

#include "accounts/accounts_internal.h"
#include "shared/clock.h"
#include "shared/encoding.h"
#include "shared/ids.h"

namespace quillory::server {

using namespace accounts_detail;

// The mode and code go into the link as they are, so both must already be fit for a URL; only the
// configured key is encoded. setPublicUrl() must have run before, or the link has no host.
std::string Accounts::actionLink(const std::string &mode, const std::string &code) const
{
    return publicUrl_ + "/__/auth/action?mode=" + mode + "&oobCode=" + code +
           "&apiKey=" + percentEncode(config_.apiKey) + "&lang=en";
}

// Returns the plain code for the mail while the table keeps its SHA-256, by which checkCode()
// finds it again. Only with the development switch is the code itself stored too, for oobCodes()
// to list.
std::string Accounts::createCode(const Account &account, const std::string &requestType)
{
    std::string code = randomToken(24);
    std::int64_t now = nowMillis();
    std::int64_t lifetime =
        requestType == "VERIFY_EMAIL" ? kVerifyCodeLifetimeMs : kResetCodeLifetimeMs;
    // Purge, insert and trim share one transaction. The trim counts per account and type: a sixth
    // VERIFY_EMAIL code pushes out the oldest of that type, while pending reset codes stay.
    db_.write([&](Connection &c) {
        // Until this purge removes its row, a late code is answered with EXPIRED_OOB_CODE;
        // afterwards checkCode() finds nothing and says INVALID_OOB_CODE.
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

// The two types identify the account differently: verification needs the ID token of a signed-in
// user, while a reset, asked for by someone who cannot sign in, goes by the address alone.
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
            // With the protection on, an unknown address gets the same status and fields as a
            // known one, so the answer does not tell whether an account exists. No code is made
            // and no mail is sent.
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
    // The code is stored before the mail is handed over, so a link never arrives ahead of its row.
    sendCodeMail(account, *type, createCode(account, *type));
    Response r = Response::json(200, {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                                      {"email", account.email}});
    r.logUid = account.uid;
    return r;
}

// Only reads: the code stays pending, so it can be checked first and used up later by
// consumeCode(). The type is part of the lookup, so a verification code cannot reset a password.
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
    // A code still counts in the very millisecond it expires; the purge in createCode() and the
    // listing in oobCodes() draw the line at the same place.
    if (found->second < nowMillis()) {
        fail("EXPIRED_OOB_CODE");
    }
    // A code can outlive its account; it is then answered like an unknown one.
    auto account = accountByUid(found->first);
    if (!account) {
        fail("INVALID_OOB_CODE");
    }
    return *account;
}

Accounts::Account
Accounts::consumeCode(const std::string &code, const std::string &requestType,
                      const std::function<void(Connection &, const Account &)> &apply)
{
    // This first check gives the precise error, but it runs outside the write transaction, so it
    // does not yet decide who gets to use the code.
    Account account = checkCode(code, requestType);
    bool used = db_.write([&](Connection &c) {
        c.prepare("DELETE FROM oob_codes WHERE code_hash = ? AND request_type = ? AND uid = ?")
            .bind(Blob{sha256(code)}, requestType, account.uid)
            .run();
        // The deleted row settles a race. If two requests bring the same code, both may pass
        // checkCode(), but the first deletes one row and runs `apply`, while the second deletes
        // none and is refused.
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
    // The account was loaded before the update ran, so the copy handed back is brought in line by
    // hand.
    account.emailVerified = true;
    return account;
}

Response Accounts::resetPassword(const json &body)
{
    auto code = stringField(body, "oobCode");
    if (!code || code->empty()) {
        fail("MISSING_OOB_CODE");
    }
    auto newPassword = stringField(body, "newPassword");
    Account account;
    // Without a new password the call only asks whose code this is: the answer names the address
    // and the code remains usable.
    if (!newPassword) {
        account = checkCode(*code, "PASSWORD_RESET");
    } else {
        // A password that is too short is refused before the code is touched, so the same link can
        // be tried again.
        checkPasswordStrength(*newPassword);
        checkCode(*code, "PASSWORD_RESET"); // before the costly hash
        // Hashed before the write transaction opens, so that the slow work does not hold it.
        std::string hash = hashPassword(*newPassword);
        // The link arrived by mail, which proves the address as a verification would. The
        // pastes go: their text was encrypted under the forgotten password and can no longer be
        // read (the reset page says so), and the files go with them. A change made while signed
        // in (accounts:update) keeps them.
        std::vector<std::string> objects;
        account = consumeCode(*code, "PASSWORD_RESET", [&](Connection &c, const Account &a) {
            storePassword(c, a.uid, hash, true);
            objects = store_.removePastesIn(c, a.uid, nullptr);
        });
        // The files go only once the transaction has succeeded. Removed earlier, they would be
        // missing from pastes that a failed transaction had kept.
        store_.removeObjects(objects);
        store_.announce(account.uid); // the pastes went, and the older tokens with them
        // Lifts a lockout from earlier wrong passwords, as the lockout message promises, so the
        // new password works at once.
        accountLimiter_.clear("account:" + account.email);
    }
    Response r = Response::json(200, {{"kind", "identitytoolkit#ResetPasswordResponse"},
                                      {"email", account.email},
                                      {"requestType", "PASSWORD_RESET"}});
    r.logUid = account.uid;
    return r;
}

Response Accounts::oobCodes(const Request &request)
{
    // Clearing only empties the listing. The hashes stay, so links already mailed keep working.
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

} // namespace quillory::server

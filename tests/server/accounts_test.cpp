// Accounts against a real server: each Identity Toolkit and Secure Token method's main path and
// its documented errors, the mail codes and their pages, and the sign-in limiter.
#include "server_client.h"
#include "shared/encoding.h"
#include "shared/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quillory::servertest;
namespace fs = std::filesystem;

namespace {

// Returns the claims of a JWT without checking its signature. The payload is the text between the
// first two dots: for "h.p.s", a is 1 and b is 3, so substr(2, 1) gives "p". A payload that is not
// valid base64url gives a null json, which then fails the comparisons with expected claims.
json jwtPayload(const std::string &token)
{
    size_t a = token.find('.'), b = token.find('.', a + 1);
    auto bytes = quillory::server::base64UrlDecode(token.substr(a + 1, b - a - 1));
    return bytes ? json::parse(*bytes) : json();
}

class AccountsTest : public ::testing::Test
{
protected:
    // One server serves the whole suite, so accounts made by one test are still there for the
    // next. That is why the fixture tests take their addresses from uniqueEmail(), and why tests
    // that need other settings start a LocalServer of their own.
    static void SetUpTestSuite() { server_ = new LocalServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    const LocalServer &server() const { return *server_; }
    // Builds a new Client on each call. What carries over from one request to the next in a test
    // is the server's state and the tokens or codes the test passes on by hand.
    Client client() const { return Client(*server_); }

    // Body for sign-up and password sign-in with both fields present. Tests of a missing or
    // mistyped field write their JSON out by hand instead.
    json credentials(const std::string &email, const std::string &password) const
    {
        return {{"email", email}, {"password", password}, {"returnSecureToken", true}};
    }

    // Reads the server's list of outstanding codes and keeps the last match, so when an address
    // has several codes of one type the last one listed wins. With no match the result is empty,
    // and tests rely on that both ways: they require a code after sending one, and require none
    // once it has been used. The address is compared exactly, case included.
    std::string pendingCode(const std::string &email, const std::string &type) const
    {
        std::string code;
        for (const auto &oob : server().oobCodes()) {
            if (oob.email == email && oob.requestType == type) {
                code = oob.oobCode;
            }
        }
        return code;
    }

    // A static pointer, so that the server starts and stops with the suite's set-up and tear-down
    // rather than with each test object.
    static LocalServer *server_;
};

LocalServer *AccountsTest::server_ = nullptr;

// Checks the HTTP status and then the entire error body, so an extra or missing field fails as
// well as a wrong message. The code is expected twice, as the status and inside the JSON. A
// mismatch is recorded without ending the calling test.
void expectAuthError(const Answer &a, const std::string &message, int code = 400)
{
    EXPECT_EQ(a.status, code) << a.raw.body;
    // The extra braces around the innermost object make "errors" an array holding one object.
    // Without them the three pairs would become a plain object and the comparison would fail.
    json expected = {
        {"error",
         {{"code", code},
          {"message", message},
          {"errors", {{{"message", message}, {"reason", "invalid"}, {"domain", "global"}}}}}}};
    EXPECT_EQ(a.body, expected);
}

TEST_F(AccountsTest, SignUpAnswersLikeTheServiceAndIssuesFirebaseClaims)
{
    // The capitals in the prefix matter: they let the email check below prove that the server
    // answers with the address in lower case.
    std::string email = uniqueEmail("Mixed.Case");
    Answer a = client().auth("accounts:signUp", credentials(email, "secret1"));
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.body["kind"], "identitytoolkit#SignupNewUserResponse");
    EXPECT_EQ(a.body["email"], quillory::server::toLower(email));
    EXPECT_EQ(a.body["expiresIn"], "3600");
    std::string uid = a.body["localId"];
    EXPECT_EQ(uid.size(), 28u);
    EXPECT_FALSE(a.body["refreshToken"].get<std::string>().empty());

    // The lifetime appears in two forms. The reply gives it as the string "3600", while the token
    // holds numeric times whose difference must be 3600. The user id is likewise repeated, in sub
    // and user_id, and both must equal localId.
    json claims = jwtPayload(a.body["idToken"]);
    EXPECT_EQ(claims["iss"], "https://securetoken.google.com/demo-quillory");
    EXPECT_EQ(claims["aud"], "demo-quillory");
    EXPECT_EQ(claims["sub"], uid);
    EXPECT_EQ(claims["user_id"], uid);
    EXPECT_EQ(claims["email_verified"], false);
    EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
    EXPECT_EQ(claims["firebase"]["sign_in_provider"], "password");
    EXPECT_EQ(a.raw.header("content-type"), "application/json; charset=UTF-8");
}

TEST_F(AccountsTest, SignUpRefusalsUseTheServiceMessages)
{
    std::string taken = uniqueEmail();
    ASSERT_EQ(client().auth("accounts:signUp", credentials(taken, "secret1")).status, 200);
    // Each row pairs a request body with the exact message it must get. The multi-byte row holds
    // three two-byte characters plus "ab", which is 8 bytes but 5 characters, so it is refused
    // only if the minimum of 6 counts characters. Its literal is split in two because the compiler
    // would otherwise read the a and b as further hex digits of the last escape.
    struct Case
    {
        const char *name;
        json body;
        std::string message;
    } cases[] = {
        {"taken address, other case", credentials(quillory::server::toLower(taken), "secret2"),
         "EMAIL_EXISTS"},
        {"five characters", credentials(uniqueEmail(), "12345"),
         "WEAK_PASSWORD : Password should be at least 6 characters"},
        {"five characters, multi-byte",
         credentials(uniqueEmail(), "\xc3\xa9\xc3\xa9\xc3\xa9"
                                    "ab"),
         "WEAK_PASSWORD : Password should be at least 6 characters"},
        {"no at sign", credentials("not-an-address", "secret1"), "INVALID_EMAIL"},
        {"header injection", credentials("a@example.com\r\nBcc: x@example.com", "secret1"),
         "INVALID_EMAIL"},
        {"no address", {{"password", "secret1"}}, "MISSING_EMAIL"},
        {"empty address", credentials("", "secret1"), "MISSING_EMAIL"},
        {"no password", {{"email", uniqueEmail()}}, "MISSING_PASSWORD"},
        {"password of the wrong type",
         {{"email", uniqueEmail()}, {"password", 123456}},
         "INVALID_ARGUMENT : Invalid value at 'password' (TYPE_STRING)"},
    };
    // The trace names the failing row. An address containing a line break has to be refused at
    // sign-up, since in a mail header it could add a line such as Bcc.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectAuthError(client().auth("accounts:signUp", c.body), c.message);
    }
}

TEST_F(AccountsTest, EveryAccountsCallNeedsTheApiKey)
{
    // The path is written out here to control the key parameter. No key at all answers 403, while
    // a wrong key answers 400 with a different text.
    Answer missing = client().request("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp",
                                      {}, credentials(uniqueEmail(), "secret1").dump());
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.errorMessage(), "The request is missing a valid API key.");
    // The refresh token "x" is not valid either, yet the answer is about the key, so the key is
    // checked before the grant.
    Answer wrong = client().request("POST", "/securetoken.googleapis.com/v1/token?key=nope", {},
                                    "grant_type=refresh_token&refresh_token=x");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.errorMessage(), "API key not valid. Please pass a valid API key.");
}

TEST_F(AccountsTest, SignInWithPasswordAndItsRefusals)
{
    std::string email = uniqueEmail();
    ASSERT_EQ(client().auth("accounts:signUp", credentials(email, "secret1")).status, 200);

    Answer ok = client().auth("accounts:signInWithPassword", credentials(email, "secret1"));
    ASSERT_EQ(ok.status, 200) << ok.raw.body;
    EXPECT_EQ(ok.body["kind"], "identitytoolkit#VerifyPasswordResponse");
    EXPECT_EQ(ok.body["registered"], true);
    EXPECT_EQ(ok.body["email"], email);
    EXPECT_EQ(ok.body["expiresIn"], "3600");

    // With e-mail enumeration protection (the default) both refusals read the same.
    expectAuthError(client().auth("accounts:signInWithPassword", credentials(email, "wrong-one")),
                    "INVALID_LOGIN_CREDENTIALS");
    expectAuthError(
        client().auth("accounts:signInWithPassword", credentials(uniqueEmail(), "secret1")),
        "INVALID_LOGIN_CREDENTIALS");
    expectAuthError(client().auth("accounts:signInWithPassword", {{"email", email}}),
                    "MISSING_PASSWORD");
}

// Needs its own server because the setting is read from the configuration. With protection off, a
// wrong password and an unknown address get different messages, and a reset for an unknown address
// is an error, where the default server answers 200.
TEST(AccountsWithoutEnumerationProtection, NameTheFailingHalf)
{
    LocalServerOptions options;
    options.extraConfig = "[auth]\nemail_enumeration_protection = false\n";
    LocalServer server(options);
    Client client(server);
    std::string email = uniqueEmail();
    server.signUp(email, "secret1");
    EXPECT_EQ(
        client.auth("accounts:signInWithPassword", {{"email", email}, {"password", "wrong-one"}})
            .errorMessage(),
        "INVALID_PASSWORD");
    EXPECT_EQ(client
                  .auth("accounts:signInWithPassword",
                        {{"email", uniqueEmail()}, {"password", "secret1"}})
                  .errorMessage(),
              "EMAIL_NOT_FOUND");
    EXPECT_EQ(client
                  .auth("accounts:sendOobCode",
                        {{"requestType", "PASSWORD_RESET"}, {"email", uniqueEmail()}})
                  .errorMessage(),
              "EMAIL_NOT_FOUND");
}

TEST(AccountsLimiter, RepeatedFailuresLockTheAccountUntilAReset)
{
    LocalServerOptions options;
    // The per-address limit is set far above the number of attempts made here, so the per-account
    // limit of 3 is what causes the lock.
    options.extraConfig = "[auth]\nmax_failed_signins_per_account = 3\n"
                          "max_failed_signins_per_address = 100\n";
    LocalServer server(options);
    Client client(server);
    std::string email = uniqueEmail();
    server.signUp(email, "secret1");
    json wrong = {{"email", email}, {"password", "wrong-one"}};
    json right = {{"email", email}, {"password", "secret1"}};
    // The three failures that use up the limit still get the ordinary refusal. The lock shows from
    // the fourth attempt on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.auth("accounts:signInWithPassword", wrong).errorMessage(),
                  "INVALID_LOGIN_CREDENTIALS");
    }
    // Even the right password is turned away while the account is locked.
    Answer locked = client.auth("accounts:signInWithPassword", right);
    EXPECT_EQ(locked.status, 400);
    // Calling rfind with position 0 tests for a prefix, so the server may add an explanation after
    // the code word.
    EXPECT_EQ(locked.errorMessage().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0), 0u) << locked.raw.body;

    // A password reset proves the owner and lifts the lock.
    client.auth("accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}});
    // The fixture's pendingCode is not available in a plain TEST. Matching on the type is enough
    // here, as this server has a single account and one reset was requested.
    std::string code;
    for (const auto &oob : server.oobCodes()) {
        code = oob.requestType == "PASSWORD_RESET" ? oob.oobCode : code;
    }
    ASSERT_EQ(client.auth("accounts:resetPassword", {{"oobCode", code}, {"newPassword", "secret2"}})
                  .status,
              200);
    // Signing in with the new password shows two things at once: the reset took effect, and the
    // failure count no longer blocks the account.
    EXPECT_EQ(
        client.auth("accounts:signInWithPassword", {{"email", email}, {"password", "secret2"}})
            .status,
        200);
}

// The mirror image of the account lock: the account limit is out of reach and the address limit is
// 4. Here "address" means where the requests come from, not an e-mail address.
TEST(AccountsLimiter, ManyFailuresFromOneAddressLockThatAddress)
{
    LocalServerOptions options;
    options.extraConfig = "[auth]\nmax_failed_signins_per_account = 100\n"
                          "max_failed_signins_per_address = 4\n";
    LocalServer server(options);
    Client client(server);
    std::string email = uniqueEmail();
    server.signUp(email, "secret1");
    // Each guess names a fresh, unregistered e-mail address, so no account collects more than one
    // failure. Attempts on unknown accounts must therefore count against the sender.
    for (int i = 0; i < 4; ++i) {
        client.auth("accounts:signInWithPassword",
                    {{"email", uniqueEmail()}, {"password", "guess-" + std::to_string(i)}});
    }
    // This account has had no failed attempt and the password is right, so a refusal can come only
    // from the address lock.
    Answer a =
        client.auth("accounts:signInWithPassword", {{"email", email}, {"password", "secret1"}});
    EXPECT_EQ(a.errorMessage().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0), 0u) << a.raw.body;
}

TEST_F(AccountsTest, LookupGivesTheAccountAndRefusesBadTokens)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    Answer a = client().auth("accounts:lookup", {{"idToken", user.idToken}});
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.body["kind"], "identitytoolkit#GetAccountInfoResponse");
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(a.body["users"].size(), 1u);
    const json &u = a.body["users"][0];
    EXPECT_EQ(u["localId"], user.localId);
    EXPECT_EQ(u["email"], user.email);
    EXPECT_EQ(u["emailVerified"], false);
    EXPECT_EQ(u["providerUserInfo"][0]["providerId"], "password");
    EXPECT_FALSE(u.contains("passwordHash"));

    expectAuthError(client().auth("accounts:lookup", json::object()), "MISSING_ID_TOKEN");
    expectAuthError(client().auth("accounts:lookup", {{"idToken", "a.b.c"}}), "INVALID_ID_TOKEN");
    std::string tampered = user.idToken;
    // Swapping to 'B' when the character is already 'A' guarantees a real change. The very last
    // character is avoided because in base64url its low bits can be unused, and a change there
    // might decode to the same bytes.
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    expectAuthError(client().auth("accounts:lookup", {{"idToken", tampered}}), "INVALID_ID_TOKEN");
}

TEST_F(AccountsTest, VerificationCodeMarksTheAddressOnce)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    Answer sent = client().auth("accounts:sendOobCode",
                                {{"requestType", "VERIFY_EMAIL"}, {"idToken", user.idToken}});
    ASSERT_EQ(sent.status, 200) << sent.raw.body;
    EXPECT_EQ(sent.body, json({{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
                               {"email", user.email}}));

    std::string code = pendingCode(user.email, "VERIFY_EMAIL");
    ASSERT_FALSE(code.empty());
    // Finds the same entry again to check its link. The code is known to be in the list, since
    // pendingCode has just taken it from there.
    for (const auto &oob : server().oobCodes()) {
        if (oob.oobCode == code) {
            EXPECT_EQ(oob.oobLink, server().origin() + "/__/auth/action?mode=verifyEmail&oobCode=" +
                                       code + "&apiKey=quillory-local-api-key&lang=en");
        }
    }
    // The code alone identifies the account, and no ID token is sent. Applying it also removes it
    // from the list, so the second use below gets INVALID_OOB_CODE.
    Answer applied = client().auth("accounts:update", {{"oobCode", code}});
    ASSERT_EQ(applied.status, 200) << applied.raw.body;
    EXPECT_EQ(applied.body["emailVerified"], true);
    EXPECT_EQ(applied.body["email"], user.email);
    EXPECT_TRUE(pendingCode(user.email, "VERIFY_EMAIL").empty());

    expectAuthError(client().auth("accounts:update", {{"oobCode", code}}), "INVALID_OOB_CODE");
    expectAuthError(client().auth("accounts:sendOobCode", {{"idToken", user.idToken}}),
                    "MISSING_REQ_TYPE");

    // The next sign-in carries the verified flag in its token.
    TestUser again = server().signIn(user.email, "secret1");
    EXPECT_EQ(jwtPayload(again.idToken)["email_verified"], true);
    EXPECT_EQ(client()
                  .auth("accounts:lookup", {{"idToken", again.idToken}})
                  .body["users"][0]["emailVerified"],
              true);
}

TEST_F(AccountsTest, PasswordResetSetsTheNewPasswordAndEndsOldSessions)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    Answer sent = client().auth("accounts:sendOobCode",
                                {{"requestType", "PASSWORD_RESET"}, {"email", user.email}});
    ASSERT_EQ(sent.status, 200) << sent.raw.body;
    std::string code = pendingCode(user.email, "PASSWORD_RESET");
    ASSERT_FALSE(code.empty());

    // Without newPassword the call only checks the code and reports whom it belongs to. The code
    // must survive this, as the steps below use it again.
    Answer checked = client().auth("accounts:resetPassword", {{"oobCode", code}});
    ASSERT_EQ(checked.status, 200) << checked.raw.body;
    EXPECT_EQ(checked.body, json({{"kind", "identitytoolkit#ResetPasswordResponse"},
                                  {"email", user.email},
                                  {"requestType", "PASSWORD_RESET"}}));

    // A refused password must not spend the code either, or the user would need a new mail after
    // one bad choice. The successful reset that follows uses the same code.
    expectAuthError(
        client().auth("accounts:resetPassword", {{"oobCode", code}, {"newPassword", "12345"}}),
        "WEAK_PASSWORD : Password should be at least 6 characters");
    ASSERT_EQ(
        client()
            .auth("accounts:resetPassword", {{"oobCode", code}, {"newPassword", "newer-secret"}})
            .status,
        200);

    // Now the code is spent, so even the check without a password fails.
    expectAuthError(client().auth("accounts:resetPassword", {{"oobCode", code}}),
                    "INVALID_OOB_CODE");
    expectAuthError(client().auth("accounts:resetPassword", json::object()), "MISSING_OOB_CODE");
    expectAuthError(client().auth("accounts:signInWithPassword",
                                  {{"email", user.email}, {"password", "secret1"}}),
                    "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(client()
                  .auth("accounts:signInWithPassword",
                        {{"email", user.email}, {"password", "newer-secret"}})
                  .status,
              200);
    // The reset ends sessions opened under the old password: the refresh token from sign-up no
    // longer works, although nobody signed out.
    expectAuthError(client().refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken),
                    "INVALID_REFRESH_TOKEN");
    // The ID token of the old session is refused too, though it has not yet expired.
    expectAuthError(client().auth("accounts:lookup", {{"idToken", user.idToken}}), "TOKEN_EXPIRED");

    // An unknown address is not revealed.
    Answer unknown = client().auth("accounts:sendOobCode",
                                   {{"requestType", "PASSWORD_RESET"}, {"email", uniqueEmail()}});
    EXPECT_EQ(unknown.status, 200);
}

TEST_F(AccountsTest, PasswordChangeWithIdTokenReturnsANewSession)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    // Changing the password ends the existing session, so returnSecureToken asks for a new token
    // pair to keep the caller signed in. The test then shows that the new pair works and the old
    // refresh token does not.
    Answer changed = client().auth(
        "accounts:update",
        {{"idToken", user.idToken}, {"password", "changed-secret"}, {"returnSecureToken", true}});
    ASSERT_EQ(changed.status, 200) << changed.raw.body;
    EXPECT_EQ(changed.body["kind"], "identitytoolkit#SetAccountInfoResponse");
    EXPECT_EQ(changed.body["localId"], user.localId);
    std::string newToken = changed.body["idToken"];
    std::string newRefresh = changed.body["refreshToken"];

    EXPECT_EQ(client().auth("accounts:lookup", {{"idToken", newToken}}).status, 200);
    EXPECT_EQ(client().refresh("grant_type=refresh_token&refresh_token=" + newRefresh).status, 200);
    expectAuthError(client().refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken),
                    "INVALID_REFRESH_TOKEN");
    expectAuthError(
        client().auth("accounts:update", {{"idToken", newToken}, {"password", "short"}}),
        "WEAK_PASSWORD : Password should be at least 6 characters");
    // The same endpoint that accepts a new password refuses a new e-mail address, even with a
    // valid token.
    Answer email =
        client().auth("accounts:update", {{"idToken", newToken}, {"email", uniqueEmail()}});
    EXPECT_EQ(email.status, 400);
    EXPECT_EQ(email.errorMessage().rfind("OPERATION_NOT_ALLOWED", 0), 0u);
}

// A reset through the mailed link clears the pastes (their text was encrypted under the
// forgotten password, and the reset page says so); a change while signed in keeps them.
TEST_F(AccountsTest, ResetClearsThePastesAndAChangeKeepsThem)
{
    Client c = client();
    TestUser user = c.readyUser();
    // One text paste and one file paste, because they are stored differently: the file also has an
    // object on disk, which is checked at the end. Together they account for the count of 2 after
    // the password change.
    c.pasteText(user, quillory::server::base64Encode("old text"));
    std::string fileId = c.pasteFile(user, "old.bin", quillory::server::base64Encode("old file"));
    ASSERT_FALSE(fileId.empty());

    Answer changed = c.auth(
        "accounts:update",
        {{"idToken", user.idToken}, {"password", "changed-password"}, {"returnSecureToken", true}});
    ASSERT_EQ(changed.status, 200) << changed.raw.body;
    // The reads that follow must use the new session's token, since the password change replaced
    // the session the old one belonged to.
    user.idToken = changed.body["idToken"];
    EXPECT_EQ(c.pastes(user).size(), 2u) << "a change keeps the pastes";

    ASSERT_EQ(
        c.auth("accounts:sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", user.email}})
            .status,
        200);
    std::string code = pendingCode(user.email, "PASSWORD_RESET");
    // Posts the form as the mailed page does, instead of calling accounts:resetPassword. The
    // password is sent twice because the page compares the two fields.
    Answer form = c.request("POST", "/__/auth/action",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "mode=resetPassword&oobCode=" + code +
                                "&newPassword=reset-password&confirmPassword=reset-password");
    ASSERT_EQ(form.status, 200) << form.raw.body;
    // The reset ended the session, so the pastes have to be read with a new sign-in. The account
    // and its localId stay the same, and the path checks below depend on that.
    user = server().signIn(user.email, "reset-password");
    EXPECT_EQ(c.pastes(user).size(), 0u) << "a reset clears the pastes";
    // The document API writes integers as JSON strings, hence "0" in quotes. Clearing the pastes
    // must also return the used storage to zero, or the account would go on being charged for
    // deleted files.
    EXPECT_EQ(c.document("GET", "users/" + user.localId, user.idToken)
                  .body["fields"]["storageUsed"]["integerValue"],
              "0");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(server().dataDir()) / "objects" /
                                         "users" / user.localId / "pastes" / fileId));
}

TEST_F(AccountsTest, RefreshTokenGrantAnswersInSnakeCase)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    Answer form = client().refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken);
    ASSERT_EQ(form.status, 200) << form.raw.body;
    EXPECT_EQ(form.body["token_type"], "Bearer");
    EXPECT_EQ(form.body["expires_in"], "3600");
    // The grant hands back the same refresh token instead of a new one, which is why the JSON
    // request below can send it again.
    EXPECT_EQ(form.body["refresh_token"], user.refreshToken);
    EXPECT_EQ(form.body["user_id"], user.localId);
    EXPECT_EQ(form.body["project_id"], "demo-quillory");
    EXPECT_EQ(form.body["access_token"], form.body["id_token"]);
    EXPECT_EQ(client().auth("accounts:lookup", {{"idToken", form.body["id_token"]}}).status, 200);

    // The same grant with a JSON body. The endpoint has to accept both encodings, chosen here by
    // the Content-Type header.
    Answer viaJson = client().request(
        "POST", "/securetoken.googleapis.com/v1/token?key=quillory-local-api-key",
        {{"Content-Type", "application/json"}},
        json({{"grant_type", "refresh_token"}, {"refresh_token", user.refreshToken}}).dump());
    EXPECT_EQ(viaJson.status, 200) << viaJson.raw.body;

    // The row with grant_type=password also carries a token that was not issued, yet expects
    // INVALID_GRANT_TYPE, so the grant type is judged before the token.
    struct Case
    {
        std::string form, message;
    } cases[] = {{"refresh_token=" + user.refreshToken, "MISSING_GRANT_TYPE"},
                 {"grant_type=password&refresh_token=x", "INVALID_GRANT_TYPE"},
                 {"grant_type=refresh_token", "MISSING_REFRESH_TOKEN"},
                 {"grant_type=refresh_token&refresh_token=not-issued", "INVALID_REFRESH_TOKEN"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        expectAuthError(client().refresh(c.form), c.message);
    }
}

TEST_F(AccountsTest, DeleteRemovesTheAccountAndEverythingItHeld)
{
    Client c = client();
    TestUser user = c.readyUser();
    // "AAEC" is base64 for the three bytes 0, 1 and 2, so the paste includes a zero byte.
    std::string pasteId = c.pasteFile(user, "kept.bin", "AAEC");
    ASSERT_FALSE(pasteId.empty());
    fs::path objects = fs::path(server().dataDir()) / "objects" / "users" / user.localId;
    // Confirms the folder exists beforehand. Without this, its absence after the delete would
    // prove nothing.
    ASSERT_TRUE(fs::exists(objects));

    Answer deleted = c.auth("accounts:delete", {{"idToken", user.idToken}});
    ASSERT_EQ(deleted.status, 200) << deleted.raw.body;
    EXPECT_EQ(deleted.body, json({{"kind", "identitytoolkit#DeleteAccountResponse"}}));

    EXPECT_FALSE(fs::exists(objects));
    // The token has not expired, but its account is gone, so the answer is USER_NOT_FOUND rather
    // than the TOKEN_EXPIRED seen after a reset.
    expectAuthError(c.auth("accounts:lookup", {{"idToken", user.idToken}}), "USER_NOT_FOUND");
    expectAuthError(c.refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken),
                    "INVALID_REFRESH_TOKEN");
    expectAuthError(
        c.auth("accounts:signInWithPassword", {{"email", user.email}, {"password", user.password}}),
        "INVALID_LOGIN_CREDENTIALS");
    // The address is free again.
    EXPECT_EQ(c.auth("accounts:signUp", credentials(user.email, "secret1")).status, 200);
}

TEST_F(AccountsTest, MailLinksOpenPagesThatVerifyAndReset)
{
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    client().auth("accounts:sendOobCode",
                  {{"requestType", "VERIFY_EMAIL"}, {"idToken", user.idToken}});
    std::string code = pendingCode(user.email, "VERIFY_EMAIL");
    // For verification, opening the link is enough: the GET itself applies the code, and opening
    // it a second time answers 400.
    Answer page = client().request("GET", "/__/auth/action?mode=verifyEmail&oobCode=" + code +
                                              "&apiKey=quillory-local-api-key&lang=en");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.raw.body.find("is verified"), std::string::npos);
    // The page's URL contains the code, so the browser must neither pass it on in a Referer header
    // nor keep the page in a cache.
    EXPECT_EQ(page.raw.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.raw.header("cache-control"), "no-store");
    EXPECT_NE(page.raw.header("content-security-policy").find("default-src 'none'"),
              std::string::npos);
    // The token from before the verification still works, and lookup reports the account's current
    // state rather than the claim stored in the token.
    EXPECT_EQ(client()
                  .auth("accounts:lookup", {{"idToken", user.idToken}})
                  .body["users"][0]["emailVerified"],
              true);
    EXPECT_EQ(client().request("GET", "/__/auth/action?mode=verifyEmail&oobCode=" + code).status,
              400);

    client().auth("accounts:sendOobCode",
                  {{"requestType", "PASSWORD_RESET"}, {"email", user.email}});
    code = pendingCode(user.email, "PASSWORD_RESET");
    // For a reset, the GET shows a form and leaves the code unspent. The code is placed in a form
    // field so that the POST can send it back.
    Answer form = client().request("GET", "/__/auth/action?mode=resetPassword&oobCode=" + code);
    EXPECT_EQ(form.status, 200);
    EXPECT_NE(form.raw.body.find("<form method=\"post\""), std::string::npos);
    EXPECT_NE(form.raw.body.find("value=\"" + code + "\""), std::string::npos);

    HttpHeaders formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Two differing passwords answer 400 without using up the code, so the user can correct the
    // form and send it again, as the next request does.
    Answer mismatch = client().request("POST", "/__/auth/action", formType,
                                       "mode=resetPassword&oobCode=" + code +
                                           "&newPassword=abcdef1&confirmPassword=abcdef2");
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_NE(mismatch.raw.body.find("differ"), std::string::npos);
    // "%2B" must be decoded to "+", giving "page+secret". A bare "+" in form data means a space,
    // so the sign-in below would fail if the decoding were wrong.
    Answer done = client().request("POST", "/__/auth/action", formType,
                                   "mode=resetPassword&oobCode=" + code +
                                       "&newPassword=page%2Bsecret&confirmPassword=page%2Bsecret");
    EXPECT_EQ(done.status, 200) << done.raw.body;
    EXPECT_EQ(client()
                  .auth("accounts:signInWithPassword",
                        {{"email", user.email}, {"password", "page+secret"}})
                  .status,
              200);
}

// With the development switch off (the default) the code list is not served, and nothing
// secret reaches the log: no password, token or code.
TEST(AccountsWithoutDevSwitch, KeepCodesAndSecretsOutOfTheLog)
{
    // The process id keeps runs going on at the same time apart, and the folder is emptied first
    // in case an earlier run left files under the same name.
    fs::path scratch = fs::temp_directory_path() / ("quillory-mail-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    LocalServerOptions options;
    options.dev = false;
    options.logFile = (scratch / "server.log").string();
    options.extraConfig =
        "[mail]\ndelivery = folder\nfolder = " + (scratch / "mail").string() + "\n";
    std::string password = "very-secret-password";
    // Collects the values to search the log for. The tokens and the mailed code are added once the
    // server has issued them.
    std::vector<std::string> secrets = {password};
    {
        // The inner block stops and destroys the server before the log is read, so that the file
        // is complete by then.
        LocalServer server(options);
        Client client(server);
        EXPECT_EQ(client.request("GET", "/emulator/v1/projects/demo-quillory/oobCodes").status,
                  404);

        TestUser user = server.signUp(uniqueEmail(), password);
        secrets.push_back(user.idToken);
        secrets.push_back(user.refreshToken);
        client.auth("accounts:sendOobCode",
                    {{"requestType", "VERIFY_EMAIL"}, {"idToken", user.idToken}});
        client.auth("accounts:signInWithPassword",
                    {{"email", user.email}, {"password", "wrong-password"}});
        client.refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken);

        // The mail went to the folder, with a link that works.
        std::string mail;
        // Each pass overwrites the text, so mail ends up with the last file visited. The one
        // message requested here is the verification mail.
        for (const auto &entry : fs::directory_iterator(scratch / "mail")) {
            std::ifstream in(entry.path());
            mail.assign(std::istreambuf_iterator<char>(in), {});
        }
        size_t at = mail.find("oobCode=");
        ASSERT_NE(at, std::string::npos) << mail;
        // "oobCode=" is 8 characters long, so the code starts at at + 8 and runs to the next '&'.
        // With at 10 and the '&' at 24, the length is 24 - 10 - 8 = 6.
        std::string code = mail.substr(at + 8, mail.find('&', at) - at - 8);
        secrets.push_back(code);
        EXPECT_NE(mail.find("To: " + user.email), std::string::npos);
        // Using the code proves that the mailed link is good, and also sends the code through a
        // request, so the log check covers that path too.
        EXPECT_EQ(client.auth("accounts:update", {{"oobCode", code}}).status, 200);
        server.stop();
    }
    std::ifstream in(scratch / "server.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // Guards the loop below: an empty or unreadable log would also contain no secrets.
    EXPECT_NE(log.find("accounts:signUp"), std::string::npos) << "the log holds request lines";
    for (const auto &secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "found in the log: " << secret;
    }
    fs::remove_all(scratch);
}

} // namespace

// Who may do what: one table of requests that must all be refused (another user's documents,
// pastes, objects and functions; missing, expired, forged, unsigned and foreign tokens; client
// writes to what only the server writes), then proof that nothing changed.
#include "accounts/tokens.h"
#include "server_client.h"
#include "shared/clock.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

using namespace quillory::servertest;
using quillory::server::base64Encode;
using quillory::server::base64UrlEncode;
using quillory::server::TokenSigner;

namespace {

// What the victim owns, as the server returns it: the settings document, the list of pastes and
// the bytes of the stored file. It is compared as raw text, so any change in an answer counts,
// even in a field the test knows nothing about.
struct Snapshot
{
    std::string userDoc;
    std::string pastes;
    std::string object;
    bool operator==(const Snapshot &) const = default;
};

class AccessTest : public ::testing::Test
{
protected:
    // Each test gets its own server with two users and two pastes of the victim's, one text and
    // one file, so a test may change accounts or passwords without affecting another.
    void SetUp() override
    {
        server_ = std::make_unique<LocalServer>();
        Client c(*server_);
        victim_ = c.readyUser();
        attacker_ = c.readyUser();
        textId_ = c.pasteText(victim_, "dmljdGltJ3MgdGV4dA==");
        fileId_ = c.pasteFile(victim_, "private.txt", base64Encode("victim's file"));
        ASSERT_FALSE(textId_.empty());
        ASSERT_FALSE(fileId_.empty());
        // The path under which the server stores the file: the owner, then the paste's id, then
        // the file name.
        objectPath_ = "users/" + victim_.localId + "/pastes/" + fileId_ + "/private.txt";

        // Reads the server's own signing key, so that the tests can make tokens with a correct
        // signature and exactly one other thing wrong. A token signed with a made-up key would be
        // refused for its signature and prove nothing about the other checks.
        std::ifstream in(server_->dataDir() + "/jwt-secret", std::ios::binary);
        secret_.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(secret_.size(), 32u);
    }

    // Reads with the victim's own valid token, so it has to be called while that token is still
    // accepted.
    Snapshot snapshot() const
    {
        Client c(*server_);
        Snapshot s;
        s.userDoc = c.document("GET", "users/" + victim_.localId, victim_.idToken).raw.body;
        json docs = c.pastes(victim_);
        s.pastes = docs.dump();
        s.object = c.download(objectPath_, victim_.idToken).raw.body;
        return s;
    }

    // Tokens naming the victim that the server must not accept.
    std::string expiredToken() const
    {
        // Issued two minutes ago for one minute; the sign-in itself is recent, so nothing but
        // the expiry can refuse it.
        return TokenSigner(secret_, "demo-quillory", 60)
            .issue(victim_.localId, victim_.email, true, now(), now() - 120);
    }
    // The right project, user and times, signed with a different key of the same length, so the
    // signature is the one thing that can refuse it.
    std::string wrongKeyToken() const
    {
        return TokenSigner(std::string(32, 'k'), "demo-quillory", 3600)
            .issue(victim_.localId, victim_.email, true, now(), now());
    }
    // The signature is correct here. What has to be noticed is that the token was issued for
    // another project.
    std::string otherProjectToken() const
    {
        return TokenSigner(secret_, "other-project", 3600)
            .issue(victim_.localId, victim_.email, true, now(), now());
    }
    std::string unsignedToken() const
    {
        // The claims of a good token, with "alg": "none" and no signature.
        std::string good = TokenSigner(secret_, "demo-quillory", 3600)
                               .issue(victim_.localId, victim_.email, true, now(), now());
        // A token reads header.payload.signature. Cutting after the first dot leaves
        // "payload.signature", and the next line cuts that at its dot. The result below ends in a
        // dot, so it still has three parts, the last one empty.
        std::string payload = good.substr(good.find('.') + 1);
        payload = payload.substr(0, payload.find('.'));
        return base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".";
    }
    std::string staleSessionToken() const
    {
        // Signed correctly, but the sign-in predates the account's valid sessions.
        long long past = now() - 100000;
        // The sign-in lies 100000 seconds back, almost 28 hours, but the token is issued now for
        // an hour. It is therefore not expired, and just the sign-in time speaks against it.
        return TokenSigner(secret_, "demo-quillory", 3600)
            .issue(victim_.localId, victim_.email, true, past, now());
    }
    static long long now() { return quillory::server::nowSeconds(); }

    std::unique_ptr<LocalServer> server_;
    TestUser victim_, attacker_;
    std::string textId_, fileId_, objectPath_, secret_;
};

// One forbidden request: the name shown on failure, the call, kept for later, and the status codes
// that count as a refusal.
struct Case
{
    std::string name;
    std::function<Answer()> call;
    std::set<int> refusals;
};

// Builds the table of requests first without sending anything, takes a snapshot, runs the table
// and takes a second snapshot. The status codes show that each request was refused, and the
// snapshots show that a refusal did not come after the damage was done.
TEST_F(AccessTest, EveryRefusedRequestLeavesTheVictimsDataAsItWas)
{
    Client c(*server_);
    const std::string victimDoc = "users/" + victim_.localId;
    const std::string victimPaste = victimDoc + "/pastes/" + textId_;
    // Limits the write to one harmless setting of an existing document, so the request is well
    // formed and is refused for who sends it, not for what it says.
    const std::string mask = "updateMask.fieldPaths=autoPaste&currentDocument.exists=true";
    const std::string autoPasteOn = R"({"fields":{"autoPaste":{"booleanValue":true}}})";
    const json wipe = json::object();

    std::vector<Case> cases;
    // Another signed-in user reaching for the victim's things.
    const std::string a = attacker_.idToken;
    cases.push_back(
        {"other user reads the settings", [&] { return c.document("GET", victimDoc, a); }, {403}});
    cases.push_back({"other user writes the settings",
                     [&] { return c.document("PATCH", victimDoc, a, autoPasteOn, mask); },
                     {403}});
    cases.push_back(
        {"other user reads a paste", [&] { return c.document("GET", victimPaste, a); }, {403}});
    cases.push_back(
        {"other user queries the pastes", [&] { return c.runQuery(victim_.localId, a); }, {403}});
    cases.push_back(
        {"other user downloads the object", [&] { return c.download(objectPath_, a); }, {403}});
    // The request names a paste id but no owner. The answer is 404 and not 403, the same as for a
    // paste that does not exist, so it does not reveal that the id belongs to someone else.
    cases.push_back({"other user deletes a text paste by id",
                     [&] {
                         return c.function("deleteText", a, {{"pasteId", textId_}});
                     },
                     {404}});
    cases.push_back({"other user deletes a file paste by id",
                     [&] {
                         return c.function("deleteFile", a, {{"pasteId", fileId_}});
                     },
                     {404}});

    // Tokens that name the victim but must not be believed, on every kind of service.
    std::vector<std::pair<std::string, std::string>> badTokens = {
        {"no token", ""},
        {"expired token", expiredToken()},
        {"token signed with another key", wrongKeyToken()},
        {"unsigned alg:none token", unsignedToken()},
        {"token for another project", otherProjectToken()},
        {"token from before the valid sessions", staleSessionToken()},
        {"garbage token", "not.a.token"},
    };
    // Seven tokens times eight requests give 56 cases. They cover documents, queries, downloads
    // and functions, since each of these has to check the token.
    for (const auto &[label, token] : badTokens) {
        bool none = token.empty();
        // Without a token the document and download requests count as anonymous and are forbidden
        // with 403. A token that is present but not valid gives 401. The functions answer 401 in
        // both cases.
        std::set<int> documents = none ? std::set<int>{403} : std::set<int>{401};
        // The token is copied into each closure, because the closures run after this loop has
        // ended. The label is used up at once in the name.
        cases.push_back({label + ": read settings",
                         [&, token] { return c.document("GET", victimDoc, token); }, documents});
        cases.push_back(
            {label + ": write settings",
             [&, token] { return c.document("PATCH", victimDoc, token, autoPasteOn, mask); },
             documents});
        cases.push_back({label + ": query pastes",
                         [&, token] { return c.runQuery(victim_.localId, token); }, documents});
        cases.push_back({label + ": download",
                         [&, token] { return c.download(objectPath_, token); }, documents});
        // The same download with the other authorization scheme, so that a token refused under one
        // cannot pass under the other.
        cases.push_back({label + ": download (Firebase scheme)",
                         [&, token] { return c.download(objectPath_, token, "Firebase"); },
                         documents});
        // If this were let through it would remove the victim's pastes, and the closing snapshot
        // would show it.
        cases.push_back({label + ": deleteAllPastes",
                         [&, token] { return c.function("deleteAllPastes", token, wipe); },
                         {401}});
        cases.push_back({label + ": pasteText",
                         [&, token] {
                             return c.function("pasteText", token,
                                               {{"textContent", "eA=="}, {"expireDate", 1.0}});
                         },
                         {401}});
        cases.push_back({label + ": pasteLimit",
                         [&, token] { return c.function("pasteLimit", token); },
                         {401}});
    }

    // The owner writing what only the server writes.
    const std::string v = victim_.idToken;
    cases.push_back({"owner patches a paste document",
                     [&] {
                         return c.document("PATCH", victimPaste, v,
                                           R"({"fields":{"type":{"stringValue":"file"}}})");
                     },
                     {403}});
    cases.push_back({"owner deletes a paste document",
                     [&] { return c.document("DELETE", victimPaste, v); },
                     {403}});
    cases.push_back({"owner deletes the settings document",
                     [&] { return c.document("DELETE", victimDoc, v); },
                     {403}});
    // Three ways to change the storage count follow: setting it by mask, replacing the document,
    // and removing the field. Each takes a different route through the update rules, so each has
    // to be refused on its own.
    cases.push_back({"owner sets storageUsed through a mask",
                     [&] {
                         return c.document(
                             "PATCH", victimDoc, v,
                             R"({"fields":{"storageUsed":{"integerValue":"0"}}})",
                             "updateMask.fieldPaths=storageUsed&currentDocument.exists=true");
                     },
                     {403}});
    // Without a mask the write replaces the whole document. A permitted field stands beside the
    // forbidden one, so the presence of something allowed must not carry the rest through.
    cases.push_back({"owner rewrites the settings with storageUsed 0",
                     [&] {
                         return c.document("PATCH", victimDoc, v,
                                           R"({"fields":{"storageUsed":{"doubleValue":0.0},)"
                                           R"("autoPaste":{"booleanValue":true}}})");
                     },
                     {403}});
    // A field that the mask names but the body leaves out is deleted, so an empty body is a write
    // too.
    cases.push_back({"owner removes storageUsed through a mask",
                     [&] {
                         return c.document("PATCH", victimDoc, v, R"({"fields":{}})",
                                           "updateMask.fieldPaths=storageUsed");
                     },
                     {403}});
    cases.push_back({"owner uploads an object directly",
                     [&] {
                         // The object's path is encoded because it has to fit into the single URL
                         // segment after /o/.
                         return c.request("POST",
                                          "/v0/b/demo-quillory.appspot.com/o/" +
                                              quillory::server::percentEncode(objectPath_),
                                          {{"Authorization", "Bearer " + v}}, "replaced");
                     },
                     {403}});
    // The document's id is the owner's own, but it lies outside the owner's tree, so a matching id
    // alone must not open it.
    cases.push_back({"owner writes a document outside users/{uid}",
                     [&] {
                         return c.document("PATCH", "plans/" + victim_.localId, v,
                                           R"({"fields":{"pasteLimit":{"integerValue":"1000"}}})");
                     },
                     {403}});

    Snapshot before = snapshot();
    // Makes sure there is something to lose. With an empty list or a missing file, the two
    // snapshots could agree without proving anything.
    ASSERT_NE(before.pastes, "[]");
    ASSERT_EQ(before.object, "victim's file");
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Answer answer = testCase.call();
        // An expectation and not an assertion, so one request that gets through does not keep the
        // remaining ones from being tried.
        EXPECT_TRUE(testCase.refusals.count(answer.status))
            << "status " << answer.status << ": " << answer.raw.body;
        // A refusal also has to carry an error object, since a client reads the reason from there.
        EXPECT_TRUE(answer.body.contains("error")) << answer.raw.body;
    }
    EXPECT_EQ(snapshot(), before);
}

// Changing the password ends the sessions from before it. The old token is still correctly signed
// and has not run out, so the server has to compare it with the account and not just check the
// token itself.
TEST_F(AccessTest, ATokenIssuedBeforeAPasswordChangeIsRefusedEverywhere)
{
    Client c(*server_);
    std::string oldToken = victim_.idToken;
    // The change is made with the old token, which is still valid at this moment.
    // returnSecureToken asks for a new one in the answer, which is used further down.
    Answer changed = c.auth(
        "accounts:update",
        {{"idToken", oldToken}, {"password", "another-secret"}, {"returnSecureToken", true}});
    ASSERT_EQ(changed.status, 200) << changed.raw.body;
    // The old token is tried on documents, functions and downloads in turn, because a check
    // missing in one of them would leave that way open.
    EXPECT_EQ(c.document("GET", "users/" + victim_.localId, oldToken).status, 401);
    EXPECT_EQ(c.function("pasteLimit", oldToken).status, 401);
    EXPECT_EQ(c.download(objectPath_, oldToken).status, 401);
    std::string fresh = changed.body["idToken"];
    // The new token has to work at once. Without this the test would also pass on a server that
    // locked the user out altogether.
    EXPECT_EQ(c.document("GET", "users/" + victim_.localId, fresh).status, 200);
    EXPECT_EQ(c.download(objectPath_, fresh).raw.body, "victim's file");
}

} // namespace

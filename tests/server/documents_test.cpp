// Documents against a real server: the settings document's reads and writes with their typed
// values kept exactly, paste documents, :runQuery, and the service's error answers.
#include "server_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quillory::servertest;

namespace {

// Sends document requests and queries to one server shared by the suite and compares the typed
// JSON in the answers. Tests are kept apart by users, not by servers: each test makes its own, so
// storage totals and paste lists start empty. A user from createVerifiedUser() has no settings
// document yet, which the tests of creation and of missing documents rely on; one from readyUser()
// already has it.
class DocumentsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { server_ = new LocalServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    Client client() const { return Client(*server_); }
    const LocalServer &server() const { return *server_; }

    // Meets the rules for creation that WritesOutsideTheRulesAreRefused tests from the other side:
    // storageUsed is present and zero, and the settings are booleans.
    static json newUserFields()
    {
        return {{"fields",
                 {{"storageUsed", {{"doubleValue", 0.0}}},
                  {"autoPaste", {{"booleanValue", false}}},
                  {"autoDeleteWhenFull", {{"booleanValue", true}}}}}};
    }

    static LocalServer *server_;
};

LocalServer *DocumentsTest::server_ = nullptr;

// The mask limits the write to autoPaste. The precondition turns a write to a missing document
// into a 404, where a plain PATCH would create it.
const std::string kMaskQuery = "updateMask.fieldPaths=autoPaste&currentDocument.exists=true";

TEST_F(DocumentsTest, WholeWriteCreatesTheSettingsDocumentWithValuesKeptExactly)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    std::string path = "users/" + user.localId;
    Answer missing = client().document("GET", path, user.idToken);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, json({{"error",
                                   {{"code", 404},
                                    {"message", "Document \"projects/demo-quillory/databases/"
                                                "(default)/documents/" +
                                                    path + "\" not found."},
                                    {"status", "NOT_FOUND"}}}}));

    // Without a mask or precondition a PATCH writes the whole document and creates it if needed.
    Answer created = client().document("PATCH", path, user.idToken, newUserFields().dump());
    ASSERT_EQ(created.status, 200) << created.raw.body;
    Answer read = client().document("GET", path, user.idToken);
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body["name"],
              "projects/demo-quillory/databases/(default)/documents/users/" + user.localId);
    // The json type compares numbers by value, so an integer 0 would pass here as well. The two
    // checks that follow tell 0.0 from 0.
    EXPECT_EQ(read.body["fields"], newUserFields()["fields"]);
    // A double stays a double: the wire keeps "0.0", not "0".
    EXPECT_NE(read.raw.body.find("\"doubleValue\":0.0"), std::string::npos) << read.raw.body;
    EXPECT_TRUE(read.body["fields"]["storageUsed"]["doubleValue"].is_number_float());
    // Reading must give back the creation time that the write reported.
    EXPECT_EQ(read.body["createTime"], created.body["createTime"]);
    EXPECT_FALSE(read.body["updateTime"].get<std::string>().empty());
}

TEST_F(DocumentsTest, IntegerStorageUsedIsKeptAsAnIntegerString)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    // The value goes in as a JSON number and comes back as the string "0", still under
    // integerValue and not turned into a double.
    json fields = {{"fields", {{"storageUsed", {{"integerValue", 0}}}}}};
    Answer a = client().document("PATCH", "users/" + user.localId, user.idToken, fields.dump());
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.body["fields"]["storageUsed"], json({{"integerValue", "0"}}));
}

TEST_F(DocumentsTest, MaskedUpdateChangesOneFieldAndNeedsTheDocument)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    std::string path = "users/" + user.localId;
    json change = {{"fields", {{"autoPaste", {{"booleanValue", true}}}}}};

    Answer noDoc = client().document("PATCH", path, user.idToken, change.dump(), kMaskQuery);
    EXPECT_EQ(noDoc.status, 404);
    EXPECT_EQ(noDoc.errorStatus(), "NOT_FOUND");
    // A refused update must not leave an empty or partial document behind.
    EXPECT_EQ(client().document("GET", path, user.idToken).status, 404) << "nothing was created";

    client().document("PATCH", path, user.idToken, newUserFields().dump());
    Answer updated = client().document("PATCH", path, user.idToken, change.dump(), kMaskQuery);
    ASSERT_EQ(updated.status, 200) << updated.raw.body;
    // Only autoPaste differs from what was first written, so the comparison also proves that the
    // two fields outside the mask were left alone.
    json expected = newUserFields()["fields"];
    expected["autoPaste"] = {{"booleanValue", true}};
    EXPECT_EQ(client().document("GET", path, user.idToken).body["fields"], expected);

    // The opposite precondition: the write may only create, so an existing document gives 409.
    Answer exists = client().document("PATCH", path, user.idToken, newUserFields().dump(),
                                      "currentDocument.exists=false");
    EXPECT_EQ(exists.status, 409);
    EXPECT_EQ(exists.errorStatus(), "ALREADY_EXISTS");
}

// updateMask.fieldPaths are field paths: back quotes name a field, malformed paths are refused.
TEST_F(DocumentsTest, MaskFieldPathsAreParsedAsTheServiceDoes)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    std::string path = "users/" + user.localId;
    client().document("PATCH", path, user.idToken, newUserFields().dump());
    json change = {{"fields", {{"autoPaste", {{"booleanValue", true}}}}}};

    // %60 is the URL form of the back quote. The quoted name must reach the same field as the
    // plain one.
    Answer quoted = client().document("PATCH", path, user.idToken, change.dump(),
                                      "updateMask.fieldPaths=%60autoPaste%60");
    ASSERT_EQ(quoted.status, 200) << quoted.raw.body;
    EXPECT_EQ(quoted.body["fields"]["autoPaste"], json({{"booleanValue", true}}));

    // In turn: an empty part in the middle, a quote that isn't closed, an empty first and last
    // part, and a hyphen outside quotes. The document exists and the body is the one accepted
    // above, so only the path can be at fault.
    for (const char *bad : {"a..b", "%60autoPaste", ".autoPaste", "autoPaste.", "auto-paste"}) {
        SCOPED_TRACE(bad);
        Answer refused = client().document("PATCH", path, user.idToken, change.dump(),
                                           std::string("updateMask.fieldPaths=") + bad);
        EXPECT_EQ(refused.status, 400) << refused.raw.body;
        EXPECT_EQ(refused.errorStatus(), "INVALID_ARGUMENT");
    }
}

// HEAD gets the head GET would get, and no body.
TEST_F(DocumentsTest, HeadAnswersCarryNoBody)
{
    // This user has no settings document, so a GET would answer 404 with a JSON error. It is that
    // body which the HEAD answer has to leave out.
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    quillory::testsupport::HttpConnection conn(server().port());
    // Connection: close makes the server end the connection after the answer, and that is what
    // ends the read loop below.
    conn.sendRaw("HEAD " + Client::documentsPrefix() + "users/" + user.localId +
                 " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + user.idToken +
                 "\r\nConnection: close\r\n\r\n");
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(conn.fd(), buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<size_t>(n));
    }
    size_t end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << received;
    // Skips the 4 bytes of the blank line. If nothing follows, substr starts exactly at the end,
    // which is allowed and gives an empty string.
    EXPECT_EQ(received.substr(end + 4), "") << "HEAD answer with a body";
}

TEST_F(DocumentsTest, StorageUsedIsKeptByTheServer)
{
    Client c = client();
    TestUser user = c.readyUser();
    // The 8 characters of Base64 stand for 4 bytes. A text paste is counted by its encoded length,
    // unlike a file paste, which counts decoded bytes.
    ASSERT_FALSE(c.pasteText(user, "QUJDRA==").empty()); // 8 bytes of text
    Answer read = c.document("GET", "users/" + user.localId, user.idToken);
    EXPECT_EQ(read.body["fields"]["storageUsed"], json({{"integerValue", "8"}}));

    // A masked change of another field leaves the server's value as it is.
    json change = {{"fields", {{"autoDeleteWhenFull", {{"booleanValue", false}}}}}};
    ASSERT_EQ(c.document("PATCH", "users/" + user.localId, user.idToken, change.dump(),
                         "updateMask.fieldPaths=autoDeleteWhenFull&currentDocument.exists=true")
                  .status,
              200);
    read = c.document("GET", "users/" + user.localId, user.idToken);
    EXPECT_EQ(read.body["fields"]["storageUsed"], json({{"integerValue", "8"}}));
    EXPECT_EQ(read.body["fields"]["autoDeleteWhenFull"], json({{"booleanValue", false}}));
}

TEST_F(DocumentsTest, DocumentCreatedAfterPastesCountsThem)
{
    Client c = client();
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    // Pasting works before the settings document exists, and the server has to remember the size
    // until then.
    ASSERT_FALSE(c.pasteText(user, "QUJDRA==").empty());
    Answer created =
        c.document("PATCH", "users/" + user.localId, user.idToken, newUserFields().dump());
    ASSERT_EQ(created.status, 200) << created.raw.body;
    // The client sent 0.0, but the answer carries the server's own count of 8 as an integer
    // string.
    EXPECT_EQ(created.body["fields"]["storageUsed"], json({{"integerValue", "8"}}));
}

TEST_F(DocumentsTest, WritesOutsideTheRulesAreRefused)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    std::string path = "users/" + user.localId;
    // Each set of fields is refused, so the document stays missing and the next case is a creation
    // again. A case that got through would turn the later ones into updates.
    struct Case
    {
        const char *name;
        json fields;
    } cases[] = {
        {"storageUsed not zero at creation",
         {{"storageUsed", {{"integerValue", "5"}}}, {"autoPaste", {{"booleanValue", false}}}}},
        {"no storageUsed at creation", {{"autoPaste", {{"booleanValue", false}}}}},
        {"a field of its own",
         {{"storageUsed", {{"doubleValue", 0.0}}}, {"plan", {{"stringValue", "unlimited"}}}}},
        {"a setting that is not a boolean",
         {{"storageUsed", {{"doubleValue", 0.0}}}, {"autoPaste", {{"stringValue", "yes"}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a =
            client().document("PATCH", path, user.idToken, json({{"fields", c.fields}}).dump());
        // These values are well formed but not permitted, hence 403. Values that can't be parsed
        // give 400 in the next test.
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, json({{"error",
                                 {{"code", 403},
                                  {"message", "Missing or insufficient permissions."},
                                  {"status", "PERMISSION_DENIED"}}}}));
    }
    EXPECT_EQ(client().document("GET", path, user.idToken).status, 404);
}

TEST_F(DocumentsTest, MalformedValuesAreInvalidArguments)
{
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret1");
    // The twenty nines don't fit a 64-bit integer, whose highest value has 19 digits. The field
    // "when" isn't one a settings document may hold, yet the answer is 400 and not 403, so values
    // are parsed before the rules are applied.
    const char *bodies[] = {
        R"({"fields":{"storageUsed":{"integerValue":"12abc"}}})",
        R"({"fields":{"storageUsed":{"integerValue":"99999999999999999999"}}})",
        R"({"fields":{"storageUsed":{"doubleValue":"zero"}}})",
        R"({"fields":{"storageUsed":{"doubleValue":0,"integerValue":"0"}}})",
        R"({"fields":{"storageUsed":{"noSuchValue":1}}})",
        R"({"fields":{"when":{"timestampValue":"yesterday"}}})",
        R"({"fields":[1,2]})",
        R"([])",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        Answer a = client().document("PATCH", "users/" + user.localId, user.idToken, body);
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.errorStatus(), "INVALID_ARGUMENT");
    }
}

TEST_F(DocumentsTest, PasteDocumentsCarryTheServersTypes)
{
    Client c = client();
    TestUser user = c.readyUser();
    // The half in expireDate would be lost if the server kept the date as an integer.
    Answer pasted = c.function("pasteText", user.idToken,
                               {{"textContent", "c2VjcmV0"}, {"expireDate", 1800000000123.5}});
    ASSERT_EQ(pasted.status, 200) << pasted.raw.body;
    std::string id = pasted.body["pasteId"];

    Answer read = c.document("GET", "users/" + user.localId + "/pastes/" + id, user.idToken);
    ASSERT_EQ(read.status, 200) << read.raw.body;
    const json &f = read.body["fields"];
    EXPECT_EQ(f["textContent"], json({{"stringValue", "c2VjcmV0"}}));
    EXPECT_EQ(f["type"], json({{"stringValue", "text"}}));
    EXPECT_EQ(f["expireDate"], json({{"doubleValue", 1800000000123.5}}));
    // The length of the Base64 text "c2VjcmV0", not of the 6 bytes it stands for.
    EXPECT_EQ(f["storageUsed"], json({{"integerValue", "8"}}));
    // Integers travel as strings. This has to hold before the conversion below, which would throw
    // on a number.
    ASSERT_TRUE(f["postDate"]["integerValue"].is_string());
    long long postDate = std::stoll(f["postDate"]["integerValue"].get<std::string>());
    // A time in seconds would be about a thousand times smaller, so this also checks that the
    // server counts in milliseconds.
    EXPECT_GT(postDate, 1600000000000LL);
    EXPECT_EQ(read.body["name"], "projects/demo-quillory/databases/(default)/documents/users/" +
                                     user.localId + "/pastes/" + id);

    Answer missing = c.document("GET", "users/" + user.localId + "/pastes/nope", user.idToken);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.errorStatus(), "NOT_FOUND");
}

TEST_F(DocumentsTest, RunQueryGivesTheNewestFirstUpToTheLimit)
{
    Client c = client();
    TestUser user = c.readyUser();
    Answer empty = c.runQuery(user.localId, user.idToken, 5);
    ASSERT_EQ(empty.status, 200) << empty.raw.body;
    ASSERT_TRUE(empty.body.is_array());
    // A query without results still answers with one item, which has a read time but no document.
    // Readers of the list must skip it.
    ASSERT_EQ(empty.body.size(), 1u);
    EXPECT_FALSE(empty.body[0].contains("document"));
    EXPECT_TRUE(empty.body[0]["readTime"].is_string());

    std::vector<std::string> ids;
    // Pasted one after the other, so ids runs from oldest to newest and ids[3] is the newest.
    for (const char *text : {"MQ==", "Mg==", "Mw==", "NA=="}) {
        ids.push_back(c.pasteText(user, text));
    }
    // With a limit of 2 out of 4 pastes the answer must hold ids[3] and then ids[2]. Oldest first,
    // or a limit applied before sorting, would give other ids.
    Answer two = c.runQuery(user.localId, user.idToken, 2);
    ASSERT_EQ(two.body.size(), 2u);
    auto idOf = [](const json &item) {
        std::string name = item["document"]["name"];
        return name.substr(name.rfind('/') + 1);
    };
    EXPECT_EQ(idOf(two.body[0]), ids[3]);
    EXPECT_EQ(idOf(two.body[1]), ids[2]);
    EXPECT_TRUE(two.body[0]["readTime"].is_string());

    json all = c.pastes(user);
    ASSERT_EQ(all.size(), 4u);
    // The highest possible value, so the first paste passes the comparison and sets the mark for
    // the next.
    long long previous = LLONG_MAX;
    for (const auto &doc : all) {
        long long postDate =
            std::stoll(doc["fields"]["postDate"]["integerValue"].get<std::string>());
        EXPECT_LT(postDate, previous) << "post dates strictly decrease, even within a millisecond";
        previous = postDate;
    }
}

TEST_F(DocumentsTest, RunQueryRefusesWhatItCannotAnswer)
{
    TestUser user = client().readyUser();
    // All of these are valid JSON, so the refusal comes from the query's meaning: another
    // collection, a filter, an order by another field, a wrong type, a negative limit or no
    // structuredQuery at all.
    const char *queries[] = {
        R"({"structuredQuery":{"from":[{"collectionId":"other"}]}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes","allDescendants":"yes"}]}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes"}],"where":{"fieldFilter":{}}}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes"}],"orderBy":[{"field":{"fieldPath":"textContent"}}]}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes"}],"orderBy":[{"field":{"fieldPath":5}}]}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes"}],"limit":-1}})",
        R"({"structuredQuery":{"from":[{"collectionId":"pastes"}],"limit":"many"}})",
        R"({"query":{}})",
    };
    for (const char *q : queries) {
        SCOPED_TRACE(q);
        Answer a =
            client().document("POST", "users/" + user.localId + ":runQuery", user.idToken, q);
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.errorStatus(), "INVALID_ARGUMENT");
    }
}

TEST_F(DocumentsTest, OtherProjectsAndDatabasesDoNotExist)
{
    TestUser user = client().readyUser();
    // The token and the user are valid, so the project name is the only thing that can cause the
    // 404.
    Answer a = client().request(
        "GET", "/v1/projects/other-project/databases/(default)/documents/users/" + user.localId,
        {{"Authorization", "Bearer " + user.idToken}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.errorStatus(), "NOT_FOUND");
    // The encoded form of "(default)" names the same database.
    Answer encoded = client().request(
        "GET", "/v1/projects/demo-quillory/databases/%28default%29/documents/users/" + user.localId,
        {{"Authorization", "Bearer " + user.idToken}});
    // Relies on readyUser() having created the settings document. Without it the answer would be
    // 404 even for the right database.
    EXPECT_EQ(encoded.status, 200) << encoded.raw.body;
}

} // namespace

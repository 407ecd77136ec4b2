// The seven functions and the file download against a real server: main paths, answers and the
// refusals a person reads.
#include "server_client.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillory::servertest;
using quillory::server::base64Encode;
namespace fs = std::filesystem;

namespace {

// The largest file within the default 48 MiB body: its Base64 and a 4 KiB head and tail.
constexpr std::int64_t kLargestFile = (48LL * 1024 * 1024 - 4096) / 4 * 3;

// Fixture whose tests share one server process, started before the first of them and stopped after
// the last. Tests stay independent because each signs up an account of its own, so paste counts
// and used storage start from zero. Server-wide state is shared, though, so a new test should look
// only at its own user's documents and objects.
class FunctionsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        LocalServerOptions options;
        // Both limits are small so that a handful of requests reaches them. The quota and refusal
        // tests spell out the resulting numbers (5 pastes, 10000 bytes, "10.0 kB"), so changing
        // either value here breaks their expectations.
        options.pasteLimit = 5;
        options.planStorage = 10'000;
        server_ = new LocalServer(options);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    Client client() const { return Client(*server_); }
    const LocalServer &server() const { return *server_; }
    // Maps an object's path to its place on the server's disk, so that a test can check the stored
    // file itself and not only what the server says of it. A shorter path such as "users/<id>"
    // gives the folder, which is how tests check that nothing is left behind.
    fs::path objectFile(const std::string &objectPath) const
    {
        return fs::path(server().dataDir()) / "objects" / objectPath;
    }
    // contentType is a json value rather than a string so that a caller can pass nullptr and send
    // a JSON null.
    json pasteFileBody(const std::string &name, const std::string &bytes,
                       const json &contentType = "text/plain") const
    {
        return {{"fileName", name},
                {"contentType", contentType},
                {"fileBase64", base64Encode(bytes)},
                {"expireDate", 1900000000000.0}};
    }

    static LocalServer *server_;
};

// A static member that is not inline needs this definition outside the class; SetUpTestSuite gives
// it its value.
LocalServer *FunctionsTest::server_ = nullptr;

TEST_F(FunctionsTest, PasteTextStoresThePasteAsSent)
{
    Client c = client();
    TestUser user = c.readyUser();
    Answer a = c.function("pasteText", user.idToken,
                          {{"textContent", "aGVsbG8gd29ybGQ="}, {"expireDate", 1900000000000.0}});
    ASSERT_EQ(a.status, 200) << a.raw.body;
    ASSERT_EQ(a.body.size(), 1u);
    std::string id = a.body["pasteId"];
    // The id is used as a path segment and as an argument elsewhere; here only its length is
    // fixed.
    EXPECT_EQ(id.size(), 20u);

    json docs = c.pastes(user);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["fields"]["textContent"]["stringValue"], "aGVsbG8gd29ybGQ=");
    EXPECT_EQ(docs[0]["fields"]["type"]["stringValue"], "text");
    // Storage counts the text as sent, not what it decodes to: the Base64 has 16 letters, though
    // it stands for the 11 bytes of "hello world". Integers come as strings in the document's
    // JSON.
    EXPECT_EQ(docs[0]["fields"]["storageUsed"]["integerValue"], "16");
}

TEST_F(FunctionsTest, PasteFileStoresAnObjectThatItsOwnerDownloads)
{
    Client c = client();
    TestUser user = c.readyUser();
    // The length is given because the literal holds a zero byte: 6 + 1 + 5 + 1 = 13. Without it
    // the string would end after "binary", and the test would no longer show that zero bytes
    // survive.
    std::string bytes("binary\0bytes\xff", 13);
    Answer a = c.function("pasteFile", user.idToken,
                          pasteFileBody("report 1.pdf", bytes, "application/pdf"));
    ASSERT_EQ(a.status, 200) << a.raw.body;
    std::string id = a.body["pasteId"];

    json doc = c.pastes(user)[0];
    std::string objectPath = "users/" + user.localId + "/pastes/" + id + "/report 1.pdf";
    EXPECT_EQ(doc["fields"]["textContent"]["stringValue"], objectPath);
    EXPECT_EQ(doc["fields"]["type"]["stringValue"], "file");
    // A file counts by its decoded bytes, 13 here, and not by the longer Base64 that carried it,
    // unlike a text.
    EXPECT_EQ(doc["fields"]["storageUsed"]["integerValue"], "13");

    for (const char *scheme : {"Bearer", "Firebase"}) {
        SCOPED_TRACE(scheme);
        Answer file = c.download(objectPath, user.idToken, scheme);
        ASSERT_EQ(file.status, 200);
        EXPECT_EQ(file.raw.body, bytes);
        EXPECT_EQ(file.raw.header("content-length"), "13");
        EXPECT_EQ(file.raw.header("content-type"), "application/pdf");
    }
    // The same object asked for without the download helper answers with JSON describing it, where
    // the size is again a string.
    Answer meta = c.request(
        "GET", "/v0/b/demo-quillory.appspot.com/o/" + quillory::server::percentEncode(objectPath),
        {{"Authorization", "Bearer " + user.idToken}});
    EXPECT_EQ(meta.body["size"], "13");
    EXPECT_EQ(meta.body["name"], objectPath);

    // With a null content type the paste is still accepted, and the download falls back to the
    // general binary type.
    Answer untyped = c.function("pasteFile", user.idToken, pasteFileBody("notes", "x", nullptr));
    ASSERT_EQ(untyped.status, 200) << untyped.raw.body;
    std::string untypedPath = "users/" + user.localId + "/pastes/" +
                              untyped.body["pasteId"].get<std::string>() + "/notes";
    EXPECT_EQ(c.download(untypedPath, user.idToken).raw.header("content-type"),
              "application/octet-stream");
    // The path lies in the user's own folder, so the 404 speaks of a missing object and not of
    // someone else's.
    EXPECT_EQ(c.download("users/" + user.localId + "/pastes/none/x", user.idToken).status, 404);
}

TEST_F(FunctionsTest, PasteFileRefusesNamesThatAreNotOneFileName)
{
    Client c = client();
    TestUser user = c.readyUser();
    // One name for each way of not being a plain file name: empty, the two dot names, both kinds
    // of separator, a control character, and 256 letters, one more than the 255 bytes common file
    // systems allow.
    const std::string names[] = {"",         ".",         "..",        "a/b",
                                 "..\\evil", "dir\\file", "tab\there", std::string(256, 'n')};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        Answer a = c.function("pasteFile", user.idToken, pasteFileBody(name, "data"));
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.errorStatus(), "INVALID_ARGUMENT");
    }
    // The user is new, so any document or folder found here could only come from one of the
    // refused calls.
    EXPECT_TRUE(c.pastes(user).empty());
    EXPECT_FALSE(fs::exists(objectFile("users/" + user.localId)));
}

TEST_F(FunctionsTest, DeletingRemovesTheDocumentAndItsObject)
{
    Client c = client();
    TestUser user = c.readyUser();
    std::string text = c.pasteText(user, "dGV4dA==");
    std::string file = c.pasteFile(user, "a.bin", base64Encode("abc"));
    std::string objectPath = "users/" + user.localId + "/pastes/" + file + "/a.bin";
    ASSERT_TRUE(fs::exists(objectFile(objectPath)));

    Answer deleted = c.function("deleteFile", user.idToken, {{"pasteId", file}});
    ASSERT_EQ(deleted.status, 200) << deleted.raw.body;
    EXPECT_EQ(deleted.body, json({{"pasteId", file}}));
    EXPECT_FALSE(fs::exists(objectFile(objectPath)));
    EXPECT_FALSE(fs::exists(objectFile("users/" + user.localId + "/pastes/" + file)))
        << "the paste's folder goes too";
    EXPECT_EQ(c.download(objectPath, user.idToken).status, 404);

    EXPECT_EQ(c.function("deleteText", user.idToken, {{"pasteId", text}}).status, 200);
    EXPECT_TRUE(c.pastes(user).empty());

    // Deleting is not silently repeatable: the second call for the same id reports that the paste
    // is gone.
    Answer again = c.function("deleteText", user.idToken, {{"pasteId", text}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.errorStatus(), "NOT_FOUND");

    // Both earlier pastes are gone by now, so the count of 2 below is exactly this text and this
    // file.
    c.pasteText(user, "dGV4dA==");
    c.pasteFile(user, "b.bin", base64Encode("abc"));
    Answer all = c.function("deleteAllPastes", user.idToken);
    ASSERT_EQ(all.status, 200) << all.raw.body;
    EXPECT_EQ(all.body, json({{"deleted", 2}}));
    EXPECT_TRUE(c.pastes(user).empty());
    EXPECT_FALSE(fs::exists(objectFile("users/" + user.localId)));
    // The used storage must come back down too: 8 for the text and 3 for the file return to 0. A
    // leftover would shrink the user's plan for good.
    EXPECT_EQ(c.document("GET", "users/" + user.localId, user.idToken)
                  .body["fields"]["storageUsed"]["integerValue"],
              "0");
}

TEST_F(FunctionsTest, QuotaReadingsFollowThePlan)
{
    Client c = client();
    TestUser user = c.readyUser();
    Answer limit = c.function("pasteLimit", user.idToken);
    ASSERT_EQ(limit.status, 200) << limit.raw.body;
    // largestFile follows from the request body limit and not from the plan: (50331648 - 4096) / 4
    // * 3 = 37745664 bytes, far above this plan's 10000. It therefore stays the same after the
    // pastes below.
    EXPECT_EQ(limit.body,
              json({{"pasteLimit", 5}, {"pastesLeft", 5}, {"largestFile", kLargestFile}}));
    Answer storage = c.function("storageLeft", user.idToken);
    EXPECT_EQ(storage.body, json({{"storageLeft", 10000},
                                  {"precentLeft", 0.0},
                                  {"planStorage", 10000},
                                  {"pasteLimit", 5}}));

    // 2500 bytes of file and 8 letters of text make 2508 in use, which leaves 7492 of 10000, a
    // fraction of 0.2508, and 3 of 5 pastes.
    c.pasteFile(user, "quarter", base64Encode(std::string(2500, 'q')));
    c.pasteText(user, "dGV4dA=="); // 8 bytes
    EXPECT_EQ(c.function("pasteLimit", user.idToken).body,
              json({{"pasteLimit", 5}, {"pastesLeft", 3}, {"largestFile", kLargestFile}}));
    storage = c.function("storageLeft", user.idToken);
    EXPECT_EQ(storage.body["storageLeft"], 10000 - 2508);
    // "precentLeft" is the fraction in use, which the settings ring fills.
    EXPECT_DOUBLE_EQ(storage.body["precentLeft"].get<double>(), 0.2508);
}

TEST_F(FunctionsTest, RefusalsExplainThemselves)
{
    Client c = client();
    // Automatic deletion is off so that a full plan leads to the refusals under test; their
    // messages point the user to that setting.
    TestUser user = c.readyUser(/*autoDeleteWhenFull=*/false);
    // Five short texts use up the paste limit but only 40 bytes of storage, so the refusal that
    // follows can only be about the count.
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(c.pasteText(user, "dGV4dA==").empty());
    }
    Answer full = c.function("pasteText", user.idToken,
                             {{"textContent", "dGV4dA=="}, {"expireDate", 1900000000000.0}});
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(full.body, json({{"error",
                                {{"code", 429},
                                 {"message", "Paste limit reached (5 pastes). Delete old pastes "
                                             "or turn on Delete Old Paste When Full."},
                                 {"status", "RESOURCE_EXHAUSTED"}}}}));

    // Clearing the pastes takes the count limit out of play. The 9000 bytes then leave 1000, so a
    // paste of 2000 fails on storage alone; the message counts 1000 bytes to the kB.
    c.function("deleteAllPastes", user.idToken);
    c.pasteFile(user, "big", base64Encode(std::string(9000, 'b')));
    Answer storage =
        c.function("pasteFile", user.idToken, pasteFileBody("more", std::string(2000, 'm')));
    EXPECT_EQ(storage.status, 429);
    EXPECT_EQ(storage.errorMessage(),
              "Storage full: this paste needs 2.0 kB but only 1.0 kB of your 10.0 kB plan is "
              "left. Delete old pastes or turn on Delete Old Paste When Full.");

    // One byte more than the whole plan gets its own message, even with 9000 bytes already in use,
    // since deleting old pastes would not help. Rounded to one decimal, both sizes read 10.0 kB.
    Answer huge =
        c.function("pasteFile", user.idToken, pasteFileBody("huge", std::string(10001, 'h')));
    EXPECT_EQ(huge.status, 429);
    EXPECT_EQ(huge.errorMessage(),
              "This paste (10.0 kB) is larger than your whole storage plan (10.0 kB).");
    // Only "big" remains: neither refused file left a document.
    EXPECT_EQ(c.pastes(user).size(), 1u);
}

TEST_F(FunctionsTest, WritesNeedAVerifiedAddress)
{
    Client c = client();
    // Signs up directly instead of through readyUser, so the address is still unverified.
    TestUser user = server().signUp(uniqueEmail(), "secret1");
    Answer a = c.function("pasteText", user.idToken,
                          {{"textContent", "dGV4dA=="}, {"expireDate", 1900000000000.0}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.errorStatus(), "PERMISSION_DENIED");
    EXPECT_NE(a.errorMessage().find("Verify your e-mail address"), std::string::npos);
    // The body lacks what pasteFile needs, and "x" names no paste, yet the answer is 403 each
    // time: the account is judged before the arguments.
    for (const char *name : {"pasteFile", "deleteText", "deleteFile", "deleteAllPastes"}) {
        EXPECT_EQ(c.function(name, user.idToken, {{"pasteId", "x"}}).status, 403) << name;
    }
    EXPECT_EQ(c.function("pasteLimit", user.idToken).status, 200);
    EXPECT_EQ(c.function("storageLeft", user.idToken).status, 200);

    // Verified now: the same (older) token may write, since the account decides.
    client().auth("accounts:sendOobCode",
                  {{"requestType", "VERIFY_EMAIL"}, {"idToken", user.idToken}});
    server().verifyEmail(user.email);
    EXPECT_FALSE(c.pasteText(user, "dGV4dA==").empty());
}

TEST_F(FunctionsTest, OnlyPostToKnownFunctions)
{
    Client c = client();
    TestUser user = c.readyUser();
    Answer get = c.request("GET", "/demo-quillory/us-central1/pasteLimit",
                           {{"authorization", "Bearer " + user.idToken}});
    EXPECT_EQ(get.status, 405);
    Answer unknown = c.function("pasteEverything", user.idToken);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.errorStatus(), "NOT_FOUND");
    // The region is part of the address: a known function under another region is as unknown as a
    // wrong name.
    EXPECT_EQ(c.request("POST", "/demo-quillory/europe-west1/pasteLimit",
                        {{"authorization", "Bearer " + user.idToken}}, "{}")
                  .status,
              404);
}

// A pasteFile body is decoded into its object while it arrives, in pieces. Whatever its content
// holds far into it, past the first pieces, the answer and the stored bytes are those of the
// body parsed whole: an escape that still spells Base64 is stored, anything else is refused as a
// short body with the same fault is.
TEST(PasteFileStreaming, ContentFarIntoTheBodyIsJudgedAsInTheWholeBody)
{
    // A server of its own with default options, since the fixture's plan of 10000 bytes would
    // refuse this content for its size.
    LocalServer server;
    Client c(server);
    TestUser user = c.readyUser();
    std::string content;
    // 251 is prime, so the bytes run through 251 different values before repeating, and a lost or
    // shifted piece shows up in the comparison.
    for (int i = 0; content.size() < 700'001; ++i) {
        content.push_back(static_cast<char>(i * 131 % 251)); // not a multiple of 3: padded
    }
    const std::string letters = base64Encode(content);
    // 600000 is a multiple of 4, so this is the first letter of a Base64 group and belongs to byte
    // 450000 of the content. That letter is 'j' here, so putting '/' or 'A' in its place really
    // changes the stored byte.
    const size_t at = 600'000; // a group of its own, several pieces in
    auto withLetter = [&](char letter) {
        std::string changed = letters;
        changed[at] = letter;
        return changed;
    };
    // Replaces one letter by text of any length, as it stands in the JSON source: the two
    // characters of an escaped slash still decode to one letter, so the Base64 keeps its length.
    auto spliced = [&](const std::string &text) {
        return letters.substr(0, at) + text + letters.substr(at + 1);
    };
    // The body is put together by hand because a JSON library would write the escapes its own way,
    // and the cases depend on their exact spelling.
    auto call = [&](const std::string &fileBase64Text) {
        return c.request(
            "POST", "/demo-quillory/us-central1/pasteFile",
            {{"Content-Type", "application/json"}, {"authorization", "Bearer " + user.idToken}},
            R"({"fileName":"big.bin","contentType":null,"fileBase64":")" + fileBase64Text +
                R"(","expireDate":1.0e12})");
    };
    // The reference refusal, from a body whose content is wrong from its first letter. Later
    // refusals must match its status and its whole body.
    Answer notBase64 = call("%%%");
    ASSERT_EQ(notBase64.status, 400) << notBase64.raw.body;

    struct Case
    {
        const char *name;
        std::string fileBase64Text; // as it stands in the JSON text
        std::string storedLetters;  // what the stored bytes are the Base64 of; empty: refused
    };
    const std::vector<Case> cases = {
        {"plain letters", letters, letters},
        {"an escaped slash", spliced("\\/"), withLetter('/')},
        {"a Unicode escape of a letter", spliced("\\u0041"), withLetter('A')},
        {"padding in the middle", withLetter('='), ""},
        {"a space", withLetter(' '), ""},
        {"a letter outside ASCII", spliced("\xc3\xa9"), ""},
        {"an escaped line break", spliced("\\n"), ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Answer a = call(k.fileBase64Text);
        if (k.storedLetters.empty()) {
            EXPECT_EQ(a.status, notBase64.status);
            EXPECT_EQ(a.raw.body, notBase64.raw.body);
            continue;
        }
        ASSERT_EQ(a.status, 200) << a.raw.body;
        std::string objectPath = "users/" + user.localId + "/pastes/" +
                                 a.body["pasteId"].get<std::string>() + "/big.bin";
        Answer file = c.download(objectPath, user.idToken);
        ASSERT_EQ(file.status, 200);
        // Compared inside EXPECT_TRUE so that a failure does not print two binary strings of
        // 700001 bytes.
        EXPECT_TRUE(file.raw.body == quillory::server::base64Decode(k.storedLetters))
            << "the stored file differs";
    }
}

} // namespace

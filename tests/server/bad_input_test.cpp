// Hostile and broken input: malformed JSON, wrong field types, oversize bodies and heads,
// invalid URL encodings, broken HTTP. Each gets a 4xx error envelope, the server stays up, and
// nothing is stored.
#include "server_client.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace quillory::servertest;
using quillory::server::base64Encode;
using quillory::testsupport::HttpConnection;
namespace fs = std::filesystem;

namespace {

// Sends broken, wrongly typed and oversize requests to one real server and checks the status and
// error body of each answer. The suite set-up starts the server and signs in a user, and the
// request builders put that user's token in the head, so they work only after it has run. A table
// of complete requests is sent one per connection, so what the server does to a connection after
// an error can't touch the next case. Both tests end by checking that the account is still empty,
// so a test that stores something on the way must delete it first.
class BadInputTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        LocalServerOptions options;
        // The sizes used below are measured against these 65536 bytes: the 40000 bytes of nested
        // JSON and a declared length of 60000 fit, while two chunks of 65536 bytes don't.
        options.bodyLimit = 64 * 1024;
        server_ = new LocalServer(options);
        user_ = new TestUser(Client(*server_).readyUser());
    }
    static void TearDownTestSuite()
    {
        delete user_;
        delete server_;
    }

    // Sends the bytes on a fresh connection and reads one answer.
    static quillory::testsupport::HttpResponse raw(const std::string &bytes)
    {
        // A new connection for each call. It closes when this method returns, after the answer has
        // been read.
        HttpConnection connection(server_->port());
        connection.sendRaw(bytes);
        return connection.readResponse();
    }

    static std::string send(const std::string &method, const std::string &target,
                            const std::string &body)
    {
        // Content-Length is taken from the body as given, so even cut-off JSON arrives as a
        // complete HTTP request. The 400 then comes from what the body says, not from a wait for
        // missing bytes.
        return method + " " + target +
               " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
               "authorization: Bearer " + user_->idToken +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string post(const std::string &target, const std::string &body)
    {
        return send("POST", target, body);
    }
    // The name goes into the path as it is, without URL encoding.
    static std::string fn(const std::string &name) { return "/demo-quillory/us-central1/" + name; }
    static std::string userDoc() { return Client::documentsPrefix() + "users/" + user_->localId; }
    static std::string signUp()
    {
        return "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=quillory-local-api-key";
    }

    void expectNothingStored()
    {
        Client c(*server_);
        EXPECT_TRUE(c.pastes(*user_).empty());
        // The folder itself must be gone, not just empty. After a paste was stored and deleted,
        // this also checks that the deletion took the user's folder away.
        EXPECT_FALSE(
            fs::exists(fs::path(server_->dataDir()) / "objects" / "users" / user_->localId));
        Answer doc = c.document("GET", "users/" + user_->localId, user_->idToken);
        // Would be true or missing if one of the refused PATCH requests had changed the settings
        // document.
        EXPECT_EQ(doc.body["fields"]["autoPaste"], json({{"booleanValue", false}}));
        // Zero has two accepted forms. DocumentsTest shows that a document created with 0.0 keeps
        // the double, while the server's own count after a paste is an integer string.
        const json &used = doc.body["fields"]["storageUsed"];
        EXPECT_TRUE(used == json({{"doubleValue", 0.0}}) || used == json({{"integerValue", "0"}}))
            << used;
        // The refused sign-up requests use this address, and the one with a bad escape in its
        // query also this password. Had that one made an account, this sign-in would succeed.
        EXPECT_EQ(c.auth("accounts:signInWithPassword",
                         {{"email", "intruder@example.com"}, {"password", "secret1"}})
                      .errorMessage(),
                  "INVALID_LOGIN_CREDENTIALS");
    }

    // Static because gtest makes a new fixture object for each test, while the server and the user
    // are made once for the suite.
    static LocalServer *server_;
    static TestUser *user_;
};

LocalServer *BadInputTest::server_ = nullptr;
TestUser *BadInputTest::user_ = nullptr;

// One request and its expected answer. The request holds the complete bytes, head included, and
// the status is compared with both the HTTP status line and the code inside the JSON error.
struct Case
{
    std::string name;
    std::string request;
    int status;
};

TEST_F(BadInputTest, EachGetsAnErrorEnvelopeAndTheServerStaysUp)
{
    // A valid pasteFile body. Each file case replaces a single field of a copy, so a refusal can
    // be pinned to that field.
    json goodFile = {{"fileName", "f.txt"},
                     {"contentType", "text/plain"},
                     {"fileBase64", base64Encode("data")},
                     {"expireDate", 1.0e12}};
    // A nullptr value sends the key with JSON null and doesn't drop it, so the case "fileName
    // missing" sends "fileName":null.
    auto fileWith = [&](const char *key, const json &value) {
        json body = goodFile;
        body[key] = value;
        return post(fn("pasteFile"), body.dump());
    };
    auto textWith = [&](const json &text, const json &expire) {
        return post(fn("pasteText"), json({{"textContent", text}, {"expireDate", expire}}).dump());
    };
    // Balanced brackets, so this is valid JSON of 40000 bytes. Neither its size nor its syntax
    // explains a refusal, only its depth of 20000.
    std::string deep = std::string(20000, '[') + std::string(20000, ']'); // within the body limit

    // The two cases with a declared length over the limit carry no token and still expect 413, so
    // size is judged before sign-in. The chunked case declares no length: its chunk size 10000 is
    // hexadecimal for 65536, so the first chunk just reaches the limit and the second passes it.
    std::vector<Case> cases = {
        // Malformed JSON, at every kind of service.
        {"function, cut-off JSON", post(fn("pasteText"), R"({"textContent":)"), 400},
        {"function, JSON list", post(fn("pasteText"), "[1,2]"), 400},
        {"function, deeply nested JSON", post(fn("pasteText"), deep), 400},
        {"function, empty body", post(fn("pasteLimit"), ""), 400},
        {"signUp, cut-off JSON", post(signUp(), R"({"email":"intruder@example.com","password)"),
         400},
        {"token, cut-off JSON",
         post("/securetoken.googleapis.com/v1/token?key=quillory-local-api-key", "{\"grant_type"),
         400},
        {"settings, cut-off JSON", send("PATCH", userDoc(), R"({"fields")"), 400},
        {"runQuery, cut-off JSON", post(userDoc() + ":runQuery", "{\"structuredQuery\":{"), 400},
        // Wrong field types.
        {"textContent a number", textWith(5, 1.0e12), 400},
        {"textContent not Base64", textWith("not base64!", 1.0e12), 400},
        {"textContent empty", textWith("", 1.0e12), 400},
        {"expireDate a string", textWith("eA==", "tomorrow"), 400},
        {"expireDate missing", post(fn("pasteText"), R"({"textContent":"eA=="})"), 400},
        {"fileName a number", fileWith("fileName", 5), 400},
        {"fileName missing", fileWith("fileName", nullptr), 400},
        {"contentType a number", fileWith("contentType", 5), 400},
        {"contentType breaking a header", fileWith("contentType", "text/plain\r\nSet-Cookie: a=b"),
         400},
        {"fileBase64 not Base64", fileWith("fileBase64", "%%%"), 400},
        {"fileBase64 a list", fileWith("fileBase64", json::array({1, 2})), 400},
        {"expireDate a list", fileWith("expireDate", json::array()), 400},
        {"pasteId a number", post(fn("deleteText"), R"({"pasteId":7})"), 400},
        {"signUp email a number",
         post(signUp(), R"({"email":5,"password":"secret1","returnSecureToken":true})"), 400},
        {"settings fields a string", send("PATCH", userDoc(), R"({"fields":"x"})"), 400},
        // Bodies over the limits, refused from the head before they are read.
        {"function body over its limit",
         "POST " + fn("pasteFile") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
         413},
        {"accounts body over its limit",
         "POST " + signUp() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"chunked body over the limit",
         "POST " + fn("pasteFile") + " HTTP/1.1\r\nHost: x\r\nauthorization: Bearer " +
             user_->idToken + "\r\nTransfer-Encoding: chunked\r\n\r\n" + "10000\r\n" +
             std::string(0x10000, 'a') + "\r\n10000\r\n" + std::string(0x10000, 'a') +
             "\r\n0\r\n\r\n",
         413},
        // Invalid URL encodings.
        {"function name with a bad escape",
         post("/demo-quillory/us-central1/paste%ZZText", R"({})"), 400},
        {"document path with a cut-off escape",
         "GET " + Client::documentsPrefix() + "users/%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"document path with a NUL",
         "GET " + Client::documentsPrefix() + "users/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"object path with a bad escape",
         "GET /v0/b/demo-quillory.appspot.com/o/users%2F%G0?alt=media HTTP/1.1\r\nHost: x\r\n\r\n",
         400},
        {"query with a bad escape",
         post("/identitytoolkit.googleapis.com/v1/accounts:signUp?key=%G1",
              R"({"email":"intruder@example.com","password":"secret1"})"),
         400},
        {"settings mask with a bad escape",
         send("PATCH", userDoc() + "?updateMask.fieldPaths=auto%zPaste", "{}"), 400},
        // Broken HTTP.
        {"huge header",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(64 * 1024, 'h') + "\r\n\r\n", 431},
        {"many headers",
         "GET / HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 // The 2000 short lines come to about 21 KB, less than a third of the single 64
                 // KiB header in the case before.
                 std::string h;
                 for (int i = 0; i < 2000; ++i) {
                     h += "X-" + std::to_string(i) + ": v\r\n";
                 }
                 return h;
             }() +
             "\r\n",
         431},
        {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400},
        {"bad version", "GET / HTTX/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad content length",
         "POST " + fn("pasteLimit") + " HTTP/1.1\r\nHost: x\r\nContent-Length: lots\r\n\r\n{}",
         400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = raw(c.request);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // With exceptions turned off, a body that isn't JSON gives a discarded value. is_object()
        // is false for it, so the check below fails and prints the body.
        json body = json::parse(answer.body, nullptr, false);
        // Must stop the test on failure, because the lines below index into the error object.
        ASSERT_TRUE(body.is_object() && body.contains("error")) << answer.body;
        EXPECT_EQ(body["error"]["code"], c.status);
        EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
        // Still serving.
        ASSERT_EQ(Client(*server_).function("pasteLimit", user_->idToken).status, 200);
    }
    // Runs once after all cases, so a failure here doesn't tell which request left something
    // behind.
    expectNothingStored();
}

TEST_F(BadInputTest, AnOversizeBodyIsRefusedBeforeItIsSent)
{
    // Only the head goes out: the answer must come without the body, and the connection ends.
    HttpConnection connection(server_->port());
    // The token is valid, so the announced 50000000 bytes are the only reason to refuse. A server
    // that waited for the body would never answer, as none is sent.
    connection.sendRaw("POST " + fn("pasteFile") +
                       " HTTP/1.1\r\nHost: x\r\nauthorization: Bearer " + user_->idToken +
                       "\r\nContent-Length: 50000000\r\n\r\n");
    auto answer = connection.readResponse();
    EXPECT_EQ(answer.status, 413);
    // The connection can't be used again: the server couldn't tell late bytes of the refused body
    // from a next request.
    EXPECT_TRUE(connection.closedByPeer(30000));

    // Within the limit but without a valid token: refused from the head too, so nobody can make
    // the server hold large bodies without signing in.
    for (const std::string auth : {"", "authorization: Bearer forged.token.here\r\n"}) {
        HttpConnection anonymous(server_->port());
        // 60000 is below the limit of 65536, so the missing or forged token decides and the status
        // is 401, not 413.
        anonymous.sendRaw("POST " + fn("pasteFile") + " HTTP/1.1\r\nHost: x\r\n" + auth +
                          "Content-Length: 60000\r\n\r\n");
        auto refused = anonymous.readResponse();
        EXPECT_EQ(refused.status, 401) << refused.body;
    }

    // A body within the limit that asks to continue is let in.
    std::string body = json({{"fileName", "ok.txt"},
                             {"contentType", nullptr},
                             {"fileBase64", base64Encode("fits")},
                             {"expireDate", 1.0e12}})
                           .dump();
    HttpConnection polite(server_->port());
    polite.sendRaw("POST " + fn("pasteFile") + " HTTP/1.1\r\nHost: x\r\nauthorization: Bearer " +
                   user_->idToken + "\r\nExpect: 100-continue\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n");
    // Sent at once, without waiting for the interim answer, which HTTP allows.
    polite.sendRaw(body);
    auto accepted = polite.readResponse(); // skips the interim 100 Continue
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    // Without this the accepted paste would fail the check below. The answer isn't looked at,
    // since a failed deletion shows up there.
    Client(*server_).function("deleteAllPastes", user_->idToken);
    expectNothingStored();
}

} // namespace

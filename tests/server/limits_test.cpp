// What a hostile or unlucky client cannot do to the server: make it hold bodies it will refuse,
// hold more bodies in memory than its budget, keep a request open forever, create accounts in
// bulk; and what a full disk leaves working.
#include "server_client.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillory::servertest;
using quillory::server::base64Encode;
using quillory::testsupport::HttpConnection;
namespace fs = std::filesystem;

namespace {

std::string functionHead(const std::string &name, const std::string &idToken, size_t length)
{
    return "POST /demo-quillory/us-central1/" + name +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "authorization: Bearer " +
           idToken + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string fileBody(size_t contentBytes)
{
    return json({{"fileName", "big.bin"},
                 {"contentType", nullptr},
                 {"fileBase64", base64Encode(std::string(contentBytes, 'q'))},
                 {"expireDate", 1.0e12}})
        .dump();
}

std::uintmax_t tmpBytes(const LocalServer &server)
{
    std::uintmax_t total = 0;
    for (const auto &entry : fs::directory_iterator(fs::path(server.dataDir()) / "tmp")) {
        std::error_code ec;
        auto size = entry.file_size(ec);
        total += ec ? 0 : size;
    }
    return total;
}

// An account that never verified its address is refused from the request head: the answer
// comes while the body has not been sent.
TEST(Bodies, UnverifiedAccountIsRefusedBeforeItsBodyIsRead)
{
    LocalServer server;
    TestUser user = server.signUp(uniqueEmail(), "secret-password");
    std::string body = fileBody(30 * 1024 * 1024);
    HttpConnection conn(server.port());
    conn.sendRaw(functionHead("pasteFile", user.idToken, body.size()) + body.substr(0, 1000));
    auto answer = conn.readResponse();
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_NE(answer.body.find("Verify your e-mail address"), std::string::npos);
}

// A pasteFile body is decoded into its temporary file as it arrives, so the server never holds
// it whole: half sent, half of its content is already on disk.
TEST(Bodies, PasteFileContentReachesTheDiskWhileTheBodyArrives)
{
    LocalServer server;
    TestUser user = Client(server).readyUser();
    const size_t content = 8 * 1024 * 1024;
    std::string body = fileBody(content);
    HttpConnection conn(server.port());
    conn.sendRaw(functionHead("pasteFile", user.idToken, body.size()) +
                 body.substr(0, body.size() / 2));
    std::uintmax_t seen = 0;
    for (int i = 0; i < 200 && seen < content / 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = tmpBytes(server);
    }
    EXPECT_GE(seen, content / 4) << "nothing of the content was written while the body arrived";
    conn.sendRaw(body.substr(body.size() / 2));
    auto answer = conn.readResponse();
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::string pasteId = json::parse(answer.body).value("pasteId", "");
    Answer file = Client(server).download(
        "users/" + user.localId + "/pastes/" + pasteId + "/big.bin", user.idToken);
    EXPECT_TRUE(file.raw.body == std::string(content, 'q'));
}

// Bodies held in memory have a budget: a request that would pass it gets 503 with Retry-After
// from its head, and the requests already under way finish.
TEST(Bodies, MemoryBudgetRefusesWithRetryAfter)
{
    LocalServerOptions options;
    options.extraConfig = "[http]\nbody_memory_budget_bytes = 3000000\n";
    LocalServer server(options);
    TestUser user = Client(server).readyUser();
    std::string text =
        json({{"textContent", base64Encode(std::string(1'500'000, 't'))}, {"expireDate", 1.0e12}})
            .dump();
    HttpConnection first(server.port());
    first.sendRaw(functionHead("pasteText", user.idToken, text.size()) + text.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the server read the head
    HttpConnection second(server.port());
    second.sendRaw(functionHead("pasteText", user.idToken, text.size()) + text.substr(0, 100));
    auto refused = second.readResponse();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_FALSE(refused.header("retry-after").empty());
    first.sendRaw(text.substr(100));
    EXPECT_EQ(first.readResponse().status, 200);
}

// A body trickled in keeps its connection no longer than the whole-request deadline, however
// often a byte arrives.
TEST(Deadlines, TrickledBodyIsCutAtTheRequestDeadline)
{
    LocalServerOptions options;
    options.extraConfig = "[http]\nrequest_timeout_seconds = 2\n";
    LocalServer server(options);
    TestUser user = Client(server).readyUser();
    std::string body = json({{"textContent", base64Encode("abc")}, {"expireDate", 1.0e12}}).dump();
    HttpConnection conn(server.port());
    conn.sendRaw(functionHead("pasteText", user.idToken, body.size()));
    bool cut = false;
    for (char byte : body) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (conn.closedByPeer(0)) {
            cut = true;
            break;
        }
        try {
            conn.sendRaw(std::string(1, byte));
        } catch (const std::runtime_error &) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut) << "a " << body.size() << "-byte body sent over " << body.size() * 400 / 1000
                     << " s was served";
}

// Account creation is limited per client address, with the service's answer.
TEST(SignUp, AccountCreationIsLimitedPerAddress)
{
    LocalServerOptions options;
    options.maxSignupsPerAddress = 3;
    LocalServer server(options);
    Client c(server);
    int created = 0;
    Answer last;
    for (int i = 0; i < 6; ++i) {
        last = c.auth("accounts:signUp", {{"email", uniqueEmail("flood")},
                                          {"password", "secret-password"},
                                          {"returnSecureToken", true}});
        created += last.status == 200;
    }
    EXPECT_EQ(created, 3);
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.errorMessage().rfind("TOO_MANY_ATTEMPTS_TRY_LATER", 0), 0u) << last.raw.body;
}

// A request of the Identity Toolkit as raw bytes, for connections that send before they read.
std::string rawAuthRequest(const LocalServer &server, const std::string &method, const json &body)
{
    std::string text = body.dump();
    return "POST /identitytoolkit.googleapis.com/v1/" + method + "?key=" + server.apiKey() +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Sign-ins with wrong passwords from one address (127.0.0.2 reaches the server over loopback as
// another client), each sent on its own connection before any answer is read. Counts the
// answers as they come; the connections are read on threads of their own.
class SignInFlood
{
public:
    SignInFlood(const LocalServer &server, int count)
    {
        for (int i = 0; i < count; ++i) {
            connections_.push_back(
                std::make_unique<HttpConnection>(server.port(), 60, "127.0.0.2"));
        }
        for (auto &conn : connections_) {
            conn->sendRaw(rawAuthRequest(server, "accounts:signInWithPassword",
                                         {{"email", uniqueEmail("flood")},
                                          {"password", "wrong-password"},
                                          {"returnSecureToken", true}}));
        }
        for (auto &conn : connections_) {
            readers_.emplace_back([this, c = conn.get()] {
                auto r = c->readResponse();
                auto body = json::parse(r.body, nullptr, false);
                std::string message =
                    body.is_object() ? body["error"].value("message", "") : std::string();
                std::lock_guard lock(mutex_);
                messages_.push_back(message.substr(0, message.find(' ')));
                answered_.notify_all();
            });
        }
    }
    ~SignInFlood() { finish(); }

    int answered()
    {
        std::lock_guard lock(mutex_);
        return int(messages_.size());
    }
    void waitForFirstAnswer()
    {
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [&] { return !messages_.empty(); });
    }
    // The first word of each answer's error message, in the order they came.
    std::vector<std::string> finish()
    {
        for (auto &t : readers_) {
            if (t.joinable()) {
                t.join();
            }
        }
        return messages_;
    }

private:
    std::vector<std::unique_ptr<HttpConnection>> connections_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<std::string> messages_;
};

// Password hashing takes turns among client addresses: while one address floods the server with
// sign-ins that each cost a full hash, the owner's sign-in from another address is served after
// a few of them, not after the whole flood.
TEST(SignIn, AFloodFromOneAddressDoesNotHoldUpAnother)
{
    constexpr int kFlood = 24;
    LocalServerOptions options;
    options.fastPasswordHashing = false; // every check costs what it costs in a deployment
    options.extraConfig = "[auth]\nmax_password_checks_per_address = 1000\n"
                          "max_failed_signins_per_address = 1000\n";
    LocalServer server(options);
    std::string email = uniqueEmail("owner");
    server.signUp(email, "owner-password");

    SignInFlood flood(server, kFlood);
    flood.waitForFirstAnswer(); // the server has the whole flood in hand by now
    Client c(server);
    Answer owner =
        c.auth("accounts:signInWithPassword",
               {{"email", email}, {"password", "owner-password"}, {"returnSecureToken", true}});
    int floodAnsweredFirst = flood.answered();
    auto messages = flood.finish();

    EXPECT_EQ(owner.status, 200) << owner.raw.body;
    EXPECT_EQ(messages, std::vector<std::string>(kFlood, "INVALID_LOGIN_CREDENTIALS"));
    EXPECT_LT(floodAnsweredFirst, kFlood / 2)
        << "the owner's sign-in waited for " << floodAnsweredFirst << " of the flood's " << kFlood;
}

// One address may have only so many password checks waiting or running; the rest of a flood
// is refused at once with the service's answer.
TEST(SignIn, PasswordChecksInHandAreBoundedPerAddress)
{
    constexpr int kFlood = 12;
    LocalServerOptions options;
    options.fastPasswordHashing = false; // so that the flood's checks overlap
    options.extraConfig = "[auth]\nmax_password_checks_per_address = 2\n"
                          "max_failed_signins_per_address = 1000\n";
    LocalServer server(options);
    auto messages = SignInFlood(server, kFlood).finish();
    int checked = int(std::count(messages.begin(), messages.end(), "INVALID_LOGIN_CREDENTIALS"));
    int refused = int(std::count(messages.begin(), messages.end(), "TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_GE(checked, 2);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(checked + refused, kFlood);
}

// The data folder on a small file system of its own (a tmpfs in a user and mount namespace):
// once it fills, writes get a clear answer and reads, refreshes and sign-ins keep working.
TEST(DiskFull, WritesGetAClearAnswerAndTheRestKeepsWorking)
{
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no user namespaces here to mount a small file system in";
    }
    fs::path wrapper =
        fs::temp_directory_path() / ("quillory-smalldisk-" + std::to_string(::getpid()) + ".sh");
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nmkdir -p \"$2\"\n"
            << "exec unshare -rm sh -c 'mount -t tmpfs -o size=12m tmpfs \"$1\" && shift && "
               "exec \"$@\"' sh \"$2\" "
            << std::getenv("QUILLORY_BIN_DIR") << "/quillory-server \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    LocalServerOptions options;
    options.binary = wrapper.string();
    options.pasteLimit = 1000;
    options.planStorage = 1'000'000'000;
    options.extraConfig = "[database]\nmin_free_disk_bytes = 2000000\n";
    LocalServer server(options);
    fs::remove(wrapper);
    Client c(server);
    TestUser user = c.readyUser();
    std::string firstPaste = c.pasteText(user, base64Encode("written before the disk filled"));
    ASSERT_FALSE(firstPaste.empty());

    Answer refused;
    for (int i = 0; i < 40; ++i) {
        refused = c.function("pasteFile", user.idToken,
                             {{"fileName", "fill" + std::to_string(i) + ".bin"},
                              {"contentType", nullptr},
                              {"fileBase64", base64Encode(std::string(1024 * 1024, 'f'))},
                              {"expireDate", 1.0e12}});
        if (refused.status != 200) {
            break;
        }
    }
    EXPECT_EQ(refused.status, 507) << refused.raw.body;
    EXPECT_EQ(refused.errorStatus(), "RESOURCE_EXHAUSTED");
    EXPECT_NE(refused.errorMessage().find("disk"), std::string::npos) << refused.raw.body;

    EXPECT_EQ(c.function("pasteLimit", user.idToken).status, 200);
    EXPECT_EQ(c.pastes(user).size() >= 1, true);
    EXPECT_EQ(c.refresh("grant_type=refresh_token&refresh_token=" + user.refreshToken).status, 200);
    Answer signIn =
        c.auth("accounts:signInWithPassword",
               {{"email", user.email}, {"password", user.password}, {"returnSecureToken", true}});
    EXPECT_EQ(signIn.status, 200) << signIn.raw.body;
}

} // namespace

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
// comes while the body has not been sent, however the function's name is spelled.
TEST(Bodies, UnverifiedAccountIsRefusedBeforeItsBodyIsRead)
{
    LocalServer server;
    TestUser user = server.signUp(uniqueEmail(), "secret-password");
    std::string body = fileBody(30 * 1024 * 1024);
    for (const char *name : {"pasteFile", "paste%46ile", "paste%54ext", "%70asteFile"}) {
        SCOPED_TRACE(name);
        HttpConnection conn(server.port());
        conn.sendRaw(functionHead(name, user.idToken, body.size()) + body.substr(0, 1000));
        auto answer = conn.readResponse();
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_NE(answer.body.find("Verify your e-mail address"), std::string::npos);
    }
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
    options.extraConfig = "[http]\nbody_memory_budget_bytes = 1500000\n";
    LocalServer server(options);
    TestUser user = Client(server).readyUser();
    std::string text =
        json({{"textContent", base64Encode(std::string(700'000, 't'))}, {"expireDate", 1.0e12}})
            .dump();
    HttpConnection first(server.port());
    first.sendRaw(functionHead("pasteText", user.idToken, text.size()) +
                  text.substr(0, text.size() - 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the server read it
    HttpConnection second(server.port());
    second.sendRaw(functionHead("pasteText", user.idToken, text.size()) + text.substr(0, 100));
    auto refused = second.readResponse();
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_FALSE(refused.header("retry-after").empty());
    first.sendRaw(text.substr(text.size() - 100));
    EXPECT_EQ(first.readResponse().status, 200);
}

// Whatever the shape of a pasteFile body, what the server keeps of it in memory counts against
// the budget: several bodies that it would have to hold whole at once do not all get in, while
// plain ones, decoded to disk as they arrive, all do.
TEST(Bodies, MemoryBudgetCountsPasteFileBodiesOfEveryShape)
{
    constexpr size_t kContent = 2'000'001; // Base64 without padding, ending in "QUFB"
    constexpr int kBodies = 4;
    std::string letters = base64Encode(std::string(kContent, 'A')); // "QUFB..."
    auto withContent = [](const std::string &content, const std::string &before) {
        return "{" + before + "\"fileName\":\"a.bin\",\"contentType\":null,\"expireDate\":1e12," +
               "\"fileBase64\":\"" + content + "\"}";
    };
    struct Shape
    {
        const char *name;
        std::string body;
        bool heldWhole;
    };
    const Shape shapes[] = {
        {"plain", withContent(letters, ""), false},
        // The same content with its first letter written as a JSON escape.
        {"escape first", withContent("\\u0051" + letters.substr(1), ""), true},
        // Its last letter ('B'), after the rest was decoded to disk as it arrived.
        {"escape last", withContent(letters.substr(0, letters.size() - 1) + "\\u0042", ""), true},
        {"large member before", withContent("QUFB", "\"note\":\"" + letters + "\","), true},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        LocalServerOptions options;
        // Room for two bodies held whole at a time with what their parse costs (about three
        // times their size), not for four.
        options.extraConfig =
            "[http]\nbody_memory_budget_bytes = " + std::to_string(shape.body.size() * 15 / 2) +
            "\n";
        LocalServer server(options);
        TestUser user = Client(server).readyUser();
        std::vector<std::unique_ptr<HttpConnection>> conns;
        for (int i = 0; i < kBodies; ++i) {
            conns.push_back(std::make_unique<HttpConnection>(server.port()));
            conns.back()->sendRaw(functionHead("pasteFile", user.idToken, shape.body.size()) +
                                  shape.body.substr(0, shape.body.size() - 10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the server read them
        for (auto &conn : conns) {
            try {
                conn->sendRaw(shape.body.substr(shape.body.size() - 10));
            } catch (const std::runtime_error &) {
                // refused already: its answer is waiting
            }
        }
        int ok = 0, busy = 0;
        for (auto &conn : conns) {
            auto answer = conn->readResponse();
            ok += answer.status == 200;
            if (answer.status == 503) {
                ++busy;
                EXPECT_FALSE(answer.header("retry-after").empty());
            }
        }
        if (shape.heldWhole) {
            EXPECT_GE(busy, 1) << "four bodies held whole passed a budget for two";
        } else {
            EXPECT_EQ(ok, kBodies);
        }
    }
}

// Bodies that are declared but hardly sent hold no memory, so they cannot shut others out: a
// crowd of connections from one address, each announcing a large sign-up body and sending one
// byte of it, leaves sign-ins and functions answering for everyone else.
TEST(Bodies, DeclaredBodiesThatDoNotArriveHoldNoBudget)
{
    constexpr int kCrowd = 24;
    LocalServerOptions options;
    options.extraConfig = "[http]\nbody_memory_budget_bytes = 4194304\n";
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser();
    std::vector<std::unique_ptr<HttpConnection>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back(std::make_unique<HttpConnection>(server.port(), 60, "127.0.0.2"));
        crowd.back()->sendRaw(
            "POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key=" + server.apiKey() +
            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 1048576\r\n\r\n{");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the server read them
    Answer signIn =
        c.auth("accounts:signInWithPassword",
               {{"email", user.email}, {"password", user.password}, {"returnSecureToken", true}});
    EXPECT_EQ(signIn.status, 200) << signIn.raw.body;
    Answer limit = c.function("pasteLimit", user.idToken);
    EXPECT_EQ(limit.status, 200) << limit.raw.body;
    for (auto &conn : crowd) {
        EXPECT_FALSE(conn->closedByPeer(0)) << "the crowd's requests are still being received";
    }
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

// Sign-ups from one address arriving at once still create no more accounts than the limit.
TEST(SignUp, AccountCreationLimitHoldsForSignUpsAtOnce)
{
    constexpr int kBurst = 8;
    LocalServerOptions options;
    options.maxSignupsPerAddress = 3;
    options.fastPasswordHashing = false; // so that the sign-ups overlap
    options.extraConfig = "[auth]\nmax_password_checks_per_address = 1000\n";
    LocalServer server(options);
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < kBurst; ++i) {
        conns.push_back(std::make_unique<HttpConnection>(server.port(), 60, "127.0.0.2"));
        conns.back()->sendRaw(rawAuthRequest(server, "accounts:signUp",
                                             {{"email", uniqueEmail("burst")},
                                              {"password", "secret-password"},
                                              {"returnSecureToken", true}}));
    }
    int created = 0;
    for (auto &conn : conns) {
        created += conn->readResponse().status == 200;
    }
    EXPECT_EQ(created, 3);
}

// Password hashing takes turns among client addresses: while one address floods the server with
// sign-ins that each cost a full hash, the owner's sign-in from another address is served after
// a few of them, not after the whole flood.
TEST(SignIn, AFloodFromOneAddressDoesNotHoldUpAnother)
{
    // The server checks as many passwords at once as the machine has cores: the owner's check
    // may wait for the round in hand and runs beside the next, never behind the flood's whole
    // queue. The flood is six rounds or more, so that half of it is past what fairness allows.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int kFlood = 6 * std::max(cores, 4);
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

// A script that runs the server with its data folder on a tmpfs of `size` of its own (in a user
// and mount namespace); empty where there are no user namespaces.
std::string smallDiskServer(const std::string &size)
{
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
        return {};
    }
    fs::path wrapper = fs::temp_directory_path() /
                       ("quillory-smalldisk-" + size + "-" + std::to_string(::getpid()) + ".sh");
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nmkdir -p \"$2\"\n"
            << "exec unshare -rm sh -c 'mount -t tmpfs -o size=" << size
            << " tmpfs \"$1\" && shift && exec \"$@\"' sh \"$2\" "
            << std::getenv("QUILLORY_BIN_DIR") << "/quillory-server \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper.string();
}

// A fresh data folder on a disk smaller than the free space the server keeps back for the
// database: it starts, and file pastes are what is refused.
TEST(DiskFull, AFreshDataFolderStartsOnASmallDisk)
{
    std::string wrapper = smallDiskServer("20m");
    if (wrapper.empty()) {
        GTEST_SKIP() << "no user namespaces here to mount a small file system in";
    }
    LocalServerOptions options;
    options.binary = wrapper;
    std::unique_ptr<LocalServer> server;
    EXPECT_NO_THROW(server = std::make_unique<LocalServer>(options));
    fs::remove(wrapper);
    ASSERT_TRUE(server);
    Client c(*server);
    TestUser user = c.readyUser();
    EXPECT_FALSE(c.pasteText(user, base64Encode("fits")).empty());
    Answer file = c.function("pasteFile", user.idToken,
                             {{"fileName", "a.bin"},
                              {"contentType", nullptr},
                              {"fileBase64", base64Encode("small")},
                              {"expireDate", 1.0e12}});
    EXPECT_EQ(file.status, 507) << file.raw.body;
}

// With every file descriptor of the server taken by connections, a file paste that cannot open
// its file is told to come back (503 with Retry-After), not that the server failed.
TEST(Descriptors, APasteWithoutADescriptorLeftIsToldToRetry)
{
    fs::path wrapper =
        fs::temp_directory_path() / ("quillory-fewfiles-" + std::to_string(::getpid()) + ".sh");
    {
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nulimit -n 64\nexec " << std::getenv("QUILLORY_BIN_DIR")
            << "/quillory-server \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    LocalServerOptions options;
    options.binary = wrapper.string();
    LocalServer server(options);
    fs::remove(wrapper);
    TestUser user = Client(server).readyUser();
    std::string body = fileBody(1000);
    HttpConnection paste(server.port());
    std::vector<std::unique_ptr<HttpConnection>> crowd;
    for (int i = 0; i < 80; ++i) {
        crowd.push_back(std::make_unique<HttpConnection>(server.port()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // let the server take them
    paste.sendRaw(functionHead("pasteFile", user.idToken, body.size()) + body);
    auto answer = paste.readResponse();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_FALSE(answer.header("retry-after").empty());
}

// The data folder on a small file system of its own: once it fills, writes get a clear answer
// and reads, refreshes and sign-ins keep working.
TEST(DiskFull, WritesGetAClearAnswerAndTheRestKeepsWorking)
{
    std::string wrapper = smallDiskServer("12m");
    if (wrapper.empty()) {
        GTEST_SKIP() << "no user namespaces here to mount a small file system in";
    }
    LocalServerOptions options;
    options.binary = wrapper;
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

// The disk filled to the last byte (no room kept for the database): deleting a paste still
// works, as the refusals of writes say, and frees the room for new pastes.
TEST(DiskFull, DeletingWorksOnACompletelyFullDisk)
{
    std::string wrapper = smallDiskServer("12m");
    if (wrapper.empty()) {
        GTEST_SKIP() << "no user namespaces here to mount a small file system in";
    }
    LocalServerOptions options;
    options.binary = wrapper;
    options.pasteLimit = 100000;
    options.planStorage = 1'000'000'000;
    options.extraConfig = "[database]\nmin_free_disk_bytes = 0\n";
    LocalServer server(options);
    fs::remove(wrapper);
    Client c(server);
    TestUser user = c.readyUser();
    std::vector<std::string> files;
    // Files ever smaller, then texts, until not even a text's row fits.
    for (std::size_t size : {1u << 20, 1u << 16, 1u << 12}) {
        for (int i = 0; i < 100; ++i) {
            Answer a = c.function("pasteFile", user.idToken,
                                  {{"fileName", "fill.bin"},
                                   {"contentType", nullptr},
                                   {"fileBase64", base64Encode(std::string(size, 'f'))},
                                   {"expireDate", 1.0e12}});
            if (a.status != 200) {
                ASSERT_EQ(a.status, 507) << a.raw.body;
                break;
            }
            files.push_back(a.body["pasteId"]);
        }
    }
    Answer text;
    for (int i = 0; i < 2000; ++i) {
        text = c.function(
            "pasteText", user.idToken,
            {{"textContent", base64Encode(std::string(3000, 't'))}, {"expireDate", 1.0e12}});
        if (text.status != 200) {
            break;
        }
    }
    ASSERT_EQ(text.status, 507) << "the disk did not fill: " << text.raw.body;
    ASSERT_GE(files.size(), 2u);

    Answer deleted = c.function("deleteFile", user.idToken, {{"pasteId", files.front()}});
    EXPECT_EQ(deleted.status, 200) << deleted.raw.body;
    // Its file is gone with it, so there is room again, also for the next deletion's room.
    Answer again =
        c.function("pasteText", user.idToken,
                   {{"textContent", base64Encode("after the deletion")}, {"expireDate", 1.0e12}});
    EXPECT_EQ(again.status, 200) << again.raw.body;
    Answer all = c.function("deleteAllPastes", user.idToken);
    EXPECT_EQ(all.status, 200) << all.raw.body;
    EXPECT_EQ(c.pastes(user).size(), 0u);
}

} // namespace

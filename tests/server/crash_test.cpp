// Crashes and stops: a server killed with SIGKILL in the middle of a stream of pasteFile calls
// comes back with every paste whole; SIGTERM and the end of stdin stop it cleanly.
#include "server_client.h"
#include "shared/encoding.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace quillory::servertest;
using quillory::server::base64Encode;
using quillory::testsupport::HttpConnection;
namespace fs = std::filesystem;

namespace {

// The content of a file is a function of its name, so any stored object can be checked.
std::string contentFor(const std::string &name)
{
    // Between 20000 and 79999 bytes. std::hash need only agree with itself within one run of the
    // program, and the contents are written and checked in the same run.
    size_t size = 20'000 + std::hash<std::string>{}(name) % 60'000;
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        out += name;
        out.push_back('|');
    }
    // The loop may overshoot by part of a name, so the text is cut to the exact size.
    out.resize(size);
    return out;
}

TEST(Crash, KillDuringPasteFileStreamLeavesEveryPasteWhole)
{
    TempDir dir("crash");
    LocalServerOptions options;
    options.dataDir = dir.str() + "/data";
    // Both limits are set high so that the stream of pastes isn't refused for reaching them.
    options.pasteLimit = 100000;
    options.planStorage = 1'000'000'000;
    LocalServer server(options);
    TestUser user = Client(server).readyUser();

    std::map<std::string, std::string> acknowledged; // pasteId -> file name
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::mutex mutex;
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while the threads run. round can
            // be captured by reference, since it changes only after the threads are joined.
            threads.emplace_back([&, t] {
                Client c(server);
                for (int i = 0;; ++i) {
                    std::string name = "r" + std::to_string(round) + "-t" + std::to_string(t) +
                                       "-" + std::to_string(i) + ".bin";
                    Answer a;
                    try {
                        a = c.function("pasteFile", user.idToken,
                                       {{"fileName", name},
                                        {"contentType", "application/octet-stream"},
                                        {"fileBase64", base64Encode(contentFor(name))},
                                        {"expireDate", 1.0e12}});
                    } catch (const std::runtime_error &) {
                        // The call cut off here may have been stored without an answer. The server
                        // may thus hold more pastes than were acknowledged, but never fewer.
                        return; // the server is gone
                    }
                    if (a.status == 200) {
                        std::lock_guard lock(mutex);
                        acknowledged[a.body["pasteId"]] = name;
                        ++done;
                    }
                }
            });
        }
        // At least 12 pastes are acknowledged in each round, and the threads are still sending
        // when the kill comes.
        while (done < 12) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.kill(SIGKILL);
        // Death by a signal is reported as 128 plus its number, 137 for SIGKILL.
        EXPECT_EQ(server.waitForExit(), 128 + SIGKILL);
        // Join before the restart. A thread still in its endless loop could reach the new server,
        // carry on and never end.
        for (auto &t : threads) {
            t.join();
        }
        server.start();
    }

    Client c(server);
    json docs = c.runQuery(user.localId, user.idToken, 100000).body;
    std::set<std::string> ids, named;
    for (const auto &item : docs) {
        // An item can hold just a read time, as the answer to a query without results does.
        if (!item.contains("document")) {
            continue;
        }
        const json &doc = item["document"];
        std::string name = doc["name"];
        std::string id = name.substr(name.rfind('/') + 1);
        ids.insert(id);
        // For a file paste this field holds the path of the object. Its last part is the file
        // name, from which the expected content is worked out again.
        std::string objectPath = doc["fields"]["textContent"]["stringValue"];
        named.insert(objectPath);
        std::string fileName = objectPath.substr(objectPath.rfind('/') + 1);
        Answer file = c.download(objectPath, user.idToken);
        EXPECT_EQ(file.status, 200) << objectPath;
        EXPECT_TRUE(file.raw.body == contentFor(fileName))
            << "object of " << objectPath << " is not whole";
        // Counts the decoded bytes of the file, not the longer Base64 text that was sent.
        EXPECT_EQ(doc["fields"]["storageUsed"]["integerValue"],
                  std::to_string(contentFor(fileName).size()));
    }
    for (const auto &[id, name] : acknowledged) {
        EXPECT_TRUE(ids.count(id)) << "acknowledged paste " << name << " was lost";
    }
    // No object without its document, and no upload left half-way.
    std::set<std::string> onDisk;
    fs::path objects = fs::path(options.dataDir) / "objects";
    for (const auto &entry : fs::recursive_directory_iterator(objects)) {
        // .store-id names the database the objects belong to; it is no object.
        if (entry.is_regular_file() && entry.path().filename() != ".store-id") {
            onDisk.insert(fs::relative(entry.path(), objects).string());
        }
    }
    // Equality checks both directions: an object without a document fails, and so does a document
    // without its object.
    EXPECT_EQ(onDisk, named);
    EXPECT_TRUE(fs::is_empty(fs::path(options.dataDir) / "tmp"));
    // Three rounds with at least 12 acknowledged pastes each make 36.
    EXPECT_GE(ids.size(), 36u);
}

// What a crash (or a power cut) can leave, made by hand while the server is down.
TEST(Crash, StartRemovesWhatAnInterruptedWriteLeft)
{
    TempDir dir("crash");
    LocalServerOptions options;
    options.dataDir = dir.str() + "/data";
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser();
    std::string kept = c.pasteFile(user, "kept.bin", base64Encode("kept"));
    std::string lost = c.pasteFile(user, "lost.bin", base64Encode("lost object"));
    // The server must be down before its files are changed by hand, as the clean-up under test
    // happens at the start.
    ASSERT_EQ(server.stop(), 0);

    fs::path data = options.dataDir;
    fs::path pastes = data / "objects" / "users" / user.localId / "pastes";
    fs::remove(pastes / lost / "lost.bin"); // its row committed, its object gone
    fs::create_directories(pastes / "NoRowForThis");
    {
        std::ofstream(pastes / "NoRowForThis" / "orphan.bin")
            << "moved into place, never committed";
    }
    {
        std::ofstream(data / "tmp" / "partial-upload") << "half";
    }

    server.start();
    json docs = c.pastes(user);
    // The paste whose object is gone is dropped at the start, so only the intact one is listed.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0]["name"].get<std::string>().find(kept), std::string::npos);
    EXPECT_FALSE(fs::exists(pastes / "NoRowForThis"));
    EXPECT_FALSE(fs::exists(pastes / lost));
    EXPECT_TRUE(fs::is_empty(data / "tmp"));
    // The 4 bytes of "kept". The 11 bytes of "lost object" must have been taken off the total
    // along with its paste.
    EXPECT_EQ(c.document("GET", "users/" + user.localId, user.idToken)
                  .body["fields"]["storageUsed"]["integerValue"],
              "4");
}

TEST(Shutdown, SigtermFinishesTheRequestUnderWayAndExitsZero)
{
    TempDir dir("crash");
    LocalServerOptions options;
    options.dataDir = dir.str() + "/data";
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser();

    // A keep-alive connection that has finished its request and waits for the next.
    HttpConnection idle(server.port());
    EXPECT_EQ(idle.request("POST", "/demo-quillory/us-central1/pasteLimit",
                           {{"authorization", "Bearer " + user.idToken}}, "{}")
                  .status,
              200);

    // A request whose body is half sent when the signal comes.
    std::string body = json({{"fileName", "late.bin"},
                             {"contentType", nullptr},
                             {"fileBase64", base64Encode(std::string(100000, 'z'))},
                             {"expireDate", 1.0e12}})
                           .dump();
    HttpConnection busy(server.port());
    // The head announces the full length, so the server has to wait for the second half before it
    // can answer.
    busy.sendRaw("POST /demo-quillory/us-central1/pasteFile HTTP/1.1\r\nHost: x\r\n"
                 "authorization: Bearer " +
                 user.idToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body.substr(0, body.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the server read the head

    server.kill(SIGTERM);
    EXPECT_TRUE(idle.closedByPeer(30000)) << "an idle connection is closed at once";
    // Both halves are cut at the same index, so together they give the whole body. It is sent
    // after the signal, and the server must still take it.
    busy.sendRaw(body.substr(body.size() / 2));
    auto answer = busy.readResponse();
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Tells the client not to send another request on this connection.
    EXPECT_EQ(answer.header("connection"), "close");
    EXPECT_EQ(server.waitForExit(), 0);

    server.start();
    // After a restart the paste must still be there, so the 200 stood for a stored paste.
    EXPECT_EQ(Client(server).pastes(user).size(), 1u);
}

TEST(Shutdown, EndOfStdinStopsTheServerCleanly)
{
    LocalServer server;
    EXPECT_EQ(server.stop(), 0);
}

} // namespace

// Quotas under concurrency: however many calls of one user race, the plan is never passed; with
// "autoDeleteWhenFull" the oldest pastes (and their objects) make room.
#include "server_client.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace quillory::servertest;
using quillory::server::base64Encode;
namespace fs = std::filesystem;

namespace {

// Status 200 counts as ok and 429 as refused; anything else is kept as status plus body, so a test
// can demand that this list be empty and print its first entry when it is not.
struct Tally
{
    int ok = 0;
    int refused = 0;
    std::vector<std::string> other;
};

// Runs `count` calls at once (one thread and connection each) and counts the answers.
Tally race(int count, const std::function<Answer(int)> &call)
{
    Tally tally;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference, which holds only because the threads are joined before this
        // function returns.
        threads.emplace_back([&, i] {
            // The call runs before the lock is taken, so requests overlap at the server; the mutex
            // guards the tally alone.
            Answer a = call(i);
            std::lock_guard lock(mutex);
            if (a.status == 200) {
                ++tally.ok;
            } else if (a.status == 429) {
                ++tally.refused;
            } else {
                tally.other.push_back(std::to_string(a.status) + " " + a.raw.body);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    return tally;
}

long long storageUsed(const Client &c, const TestUser &user)
{
    Answer doc = c.document("GET", "users/" + user.localId, user.idToken);
    // The integer arrives as a JSON string, hence the parse.
    return std::stoll(doc.body["fields"]["storageUsed"]["integerValue"].get<std::string>());
}

// Paths are relative to the objects folder, such as users/<id>/pastes/<paste>/<name>, the form in
// which file pastes name their object, so the result compares directly with objectsNamed.
std::set<std::string> objectsOnDisk(const LocalServer &server, const TestUser &user)
{
    std::set<std::string> out;
    fs::path root = fs::path(server.dataDir()) / "objects";
    fs::path mine = root / "users" / user.localId;
    // A user without stored files may have no folder, and iterating over a missing one throws;
    // that case yields an empty set.
    if (fs::exists(mine)) {
        for (const auto &entry : fs::recursive_directory_iterator(mine)) {
            if (entry.is_regular_file()) {
                out.insert(fs::relative(entry.path(), root).string());
            }
        }
    }
    return out;
}

std::set<std::string> objectsNamed(const json &docs)
{
    std::set<std::string> out;
    for (const auto &doc : docs) {
        // Only file pastes hold an object path in textContent; text pastes hold their encoded text
        // there.
        if (doc["fields"]["type"]["stringValue"] == "file") {
            out.insert(doc["fields"]["textContent"]["stringValue"].get<std::string>());
        }
    }
    return out;
}

TEST(Quota, FiftyConcurrentPastesNeverPassThePasteLimit)
{
    LocalServerOptions options;
    options.pasteLimit = 20;
    LocalServer server(options);
    Client c(server);
    // With automatic deletion on, calls over the limit would push out older pastes instead of
    // being refused.
    TestUser user = c.readyUser(/*autoDeleteWhenFull=*/false);
    const std::string text = base64Encode("twelve bytes"); // 16 characters

    Tally tally = race(50, [&](int) {
        return c.function("pasteText", user.idToken,
                          {{"textContent", text}, {"expireDate", 1.0e12}});
    });
    // The streamed message is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(tally.other.empty()) << tally.other.front();
    EXPECT_EQ(tally.ok, 20);
    EXPECT_EQ(tally.refused, 30);
    EXPECT_EQ(c.pastes(user).size(), 20u);
    // Text is charged by its encoded length: 20 pastes of 16 characters make 320, not 20 times 12.
    EXPECT_EQ(storageUsed(c, user), 20 * 16);
    EXPECT_EQ(c.function("pasteLimit", user.idToken).body["pastesLeft"], 0);
}

TEST(Quota, FiftyConcurrentPastesNeverPassThePlanStorage)
{
    LocalServerOptions options;
    // Far above the 50 calls, so only storage can cause a refusal.
    options.pasteLimit = 1000;
    options.planStorage = 1000;
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser(false);

    // 100 bytes each, half of them as files: exactly ten fit.
    Tally tally = race(50, [&](int i) {
        std::string bytes(75, static_cast<char>('a' + i % 26));
        // Odd calls send 75 bytes as text, charged as 100 base64 characters; even ones send a file
        // of 100 bytes, charged by its decoded size. With equal costs, ten fit whichever calls win
        // the race.
        if (i % 2) {
            return c.function("pasteText", user.idToken,
                              {{"textContent", base64Encode(bytes)}, {"expireDate", 1.0e12}});
        }
        return c.function("pasteFile", user.idToken,
                          {{"fileName", "f" + std::to_string(i)},
                           {"contentType", nullptr},
                           {"fileBase64", base64Encode(std::string(100, 'x'))},
                           {"expireDate", 1.0e12}});
    });
    EXPECT_TRUE(tally.other.empty()) << tally.other.front();
    EXPECT_EQ(tally.ok, 10);
    json docs = c.pastes(user);
    EXPECT_EQ(docs.size(), 10u);
    EXPECT_EQ(storageUsed(c, user), 1000);
    EXPECT_EQ(c.function("storageLeft", user.idToken).body["storageLeft"], 0);
    // Refused files left nothing behind.
    EXPECT_EQ(objectsOnDisk(server, user), objectsNamed(docs));
}

TEST(Quota, AutoDeleteRemovesTheOldestPastesAndTheirObjects)
{
    LocalServerOptions options;
    options.pasteLimit = 3;
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser(/*autoDeleteWhenFull=*/true);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(c.pasteFile(user, "file" + std::to_string(i), base64Encode("content")));
        ASSERT_FALSE(ids.back().empty());
    }
    json docs = c.pastes(user);
    // Fatal on mismatch, since the loop below indexes three entries.
    ASSERT_EQ(docs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        std::string name = docs[i]["name"];
        // The listing is newest first: docs[0] is ids[4] and docs[2] is ids[2], while file0 and
        // file1 are gone.
        EXPECT_EQ(name.substr(name.rfind('/') + 1), ids[4 - i]);
    }
    std::set<std::string> expected;
    for (int i = 2; i < 5; ++i) {
        expected.insert("users/" + user.localId + "/pastes/" + ids[i] + "/file" +
                        std::to_string(i));
    }
    EXPECT_EQ(objectsOnDisk(server, user), expected);
    EXPECT_EQ(storageUsed(c, user), 3 * 7);
}

TEST(Quota, AutoDeleteMakesRoomInThePlanStorageOldestFirst)
{
    LocalServerOptions options;
    // High enough that the count plays no part and storage alone forces deletions.
    options.pasteLimit = 100;
    options.planStorage = 300;
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser(true);
    std::string hundred = base64Encode(std::string(75, 'h')); // 100 characters
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(c.pasteText(user, hundred));
    }
    // The plan is full at 300. Dropping one paste would give 200 + 150 = 350, still too much;
    // dropping two gives 100 + 150 = 250.
    std::string big = c.pasteFile(user, "big", base64Encode(std::string(150, 'b')));
    ASSERT_FALSE(big.empty());
    json docs = c.pastes(user);
    ASSERT_EQ(docs.size(), 2u); // the two oldest made room for 150 bytes
    EXPECT_NE(docs[0]["name"].get<std::string>().find(big), std::string::npos);
    EXPECT_NE(docs[1]["name"].get<std::string>().find(ids[2]), std::string::npos);
    EXPECT_EQ(storageUsed(c, user), 250);

    // Larger than the whole plan: refused, and nothing is deleted for it.
    Answer huge = c.function("pasteFile", user.idToken,
                             {{"fileName", "huge"},
                              {"contentType", nullptr},
                              {"fileBase64", base64Encode(std::string(301, 'x'))},
                              {"expireDate", 1.0e12}});
    // 301 bytes exceed the plan of 300 even with everything else deleted, so the two remaining
    // pastes must survive the refusal.
    EXPECT_EQ(huge.status, 429);
    EXPECT_EQ(c.pastes(user).size(), 2u);
}

TEST(Quota, ConcurrentPastesWithAutoDeleteKeepEveryPasteWhole)
{
    LocalServerOptions options;
    options.pasteLimit = 7;
    options.planStorage = 5000;
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser(true);
    Tally tally = race(50, [&](int i) {
        if (i % 3 == 0) {
            return c.function(
                "pasteText", user.idToken,
                {{"textContent", base64Encode(std::string(300, 't'))}, {"expireDate", 1.0e12}});
        }
        // Files grow with the index, up to 200 + 10 * 49 = 690 bytes; the texts above are charged
        // 400 each.
        return c.function("pasteFile", user.idToken,
                          {{"fileName", "n" + std::to_string(i)},
                           {"contentType", "text/plain"},
                           {"fileBase64", base64Encode(std::string(200 + 10 * i, 'f'))},
                           {"expireDate", 1.0e12}});
    });
    EXPECT_TRUE(tally.other.empty()) << tally.other.front();
    EXPECT_EQ(tally.ok, 50) << "with automatic deletion every paste that fits the plan is taken";
    json docs = c.pastes(user);
    // Seven pastes take at most 7 * 690 = 4830 bytes, below the plan, so the paste limit decides
    // and exactly seven remain.
    EXPECT_EQ(docs.size(), 7u);
    long long bytes = 0;
    for (const auto &doc : docs) {
        bytes += std::stoll(doc["fields"]["storageUsed"]["integerValue"].get<std::string>());
    }
    EXPECT_LE(bytes, 5000);
    // The user's running total must equal the sum over the surviving pastes, which shows that
    // racing additions and deletions lost no update.
    EXPECT_EQ(storageUsed(c, user), bytes);
    // Equality checks both directions: no deleted paste left its object behind, and no surviving
    // file paste lost its own.
    EXPECT_EQ(objectsOnDisk(server, user), objectsNamed(docs));
}

} // namespace

// Sessions and deletion under concurrency: every password change ends every earlier session,
// whatever the timing, and a deleted account leaves nothing behind, whatever runs beside it.
#include "server_client.h"
#include "shared/encoding.h"
#include "sqlite_peek.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using namespace quillory::servertest;
using quillory::server::base64Encode;
namespace fs = std::filesystem;

namespace {

// Runs a local server, lets requests collide with a password change or a deletion, and then looks
// at what is left. Sessions are judged by presenting their tokens again, where an ID token works
// only if both accounts:lookup and the pasteLimit function accept it. Deletion is judged beneath
// the protocols, by counting rows and files in the server's data folder. Each test repeats its
// scenario with a new account per trial and counts the bad outcomes, because a race may show in
// only a few of them.
bool idTokenWorks(const Client &c, const std::string &idToken)
{
    return c.auth("accounts:lookup", {{"idToken", idToken}}).status == 200 &&
           c.function("pasteLimit", idToken).status == 200;
}

// Only the status matters, and the new tokens in the answer are dropped. The token enters the form
// body unescaped.
bool refreshTokenWorks(const Client &c, const std::string &refreshToken)
{
    return c.refresh("grant_type=refresh_token&refresh_token=" + refreshToken).status == 200;
}

// Two changes in quick succession, usually within one second: the session the first change
// handed out must end at the second.
TEST(Sessions, EveryPasswordChangeEndsEarlierSessions)
{
    LocalServer server;
    Client c(server);
    constexpr int kTrials = 20;
    int survived = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        TestUser user = server.createVerifiedUser(uniqueEmail(), "first-password");
        // returnSecureToken asks for a new session along with the change; its ID token and refresh
        // token are what the second change has to end.
        Answer first = c.auth("accounts:update", {{"idToken", user.idToken},
                                                  {"password", "second-password"},
                                                  {"returnSecureToken", true}});
        // An assertion, because without a successful answer there would be no tokens to read
        // below.
        ASSERT_EQ(first.status, 200) << first.raw.body;
        std::string between = first.body["idToken"];
        Answer second = c.auth(
            "accounts:update",
            {{"idToken", between}, {"password", "third-password"}, {"returnSecureToken", true}});
        ASSERT_EQ(second.status, 200) << second.raw.body;
        // The newest session must go on working; otherwise a server that ended every session, the
        // new one included, would pass too.
        EXPECT_TRUE(idTokenWorks(c, second.body["idToken"]));
        EXPECT_FALSE(idTokenWorks(c, user.idToken));
        // Either token still working counts the trial once. Counting instead of stopping lets the
        // final message say how many of the 20 trials failed.
        if (idTokenWorks(c, between) ||
            refreshTokenWorks(c, first.body["refreshToken"].get<std::string>())) {
            ++survived;
        }
    }
    EXPECT_EQ(survived, 0) << "of " << kTrials << " changes";
}

// A sign-in with the old password that runs while the password changes may succeed or fail, but
// what it hands out must not work after the change.
TEST(Sessions, SignInRacingAPasswordChangeKeepsNoSession)
{
    LocalServerOptions options;
    options.fastPasswordHashing = false; // the race lives in the time a hash takes
    LocalServer server(options);
    Client c(server);
    // The start delay depends on the trial modulo 10, so 30 trials use each delay from 0 to 90 ms
    // three times.
    constexpr int kTrials = 30;
    int survived = 0, signedIn = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        TestUser user = server.createVerifiedUser(uniqueEmail(), "old-password");
        // Made anew for each trial, so it starts at 0 and reaches 2 only when both threads have
        // arrived.
        std::atomic<int> ready{0};
        // A starting line for the two threads: the first to arrive sees 1 and spins until the
        // other raises it to 2. Spinning keeps the gap between their starts small compared with
        // the 10 ms steps of the delay.
        auto together = [&] {
            ++ready;
            while (ready < 2) {
            }
        };
        // Each answer is written by one thread and read only after both joins, so neither needs a
        // lock.
        Answer signIn, change;
        std::thread a([&] {
            together();
            // From one trial to the next the sign-in starts a little later, so that across the
            // trials the change lands everywhere within the sign-in's password check.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (trial % 10)));
            signIn = c.auth(
                "accounts:signInWithPassword",
                {{"email", user.email}, {"password", "old-password"}, {"returnSecureToken", true}});
        });
        std::thread b([&] {
            together();
            change = c.auth("accounts:update",
                            {{"idToken", user.idToken}, {"password", "new-password"}});
        });
        a.join();
        b.join();
        // Had the change failed, the old password would still be valid and a working session would
        // prove nothing.
        ASSERT_EQ(change.status, 200) << change.raw.body;
        // A refused sign-in handed out no tokens, so there is nothing to try.
        if (signIn.status != 200) {
            continue;
        }
        ++signedIn;
        if (idTokenWorks(c, signIn.body["idToken"]) ||
            refreshTokenWorks(c, signIn.body["refreshToken"].get<std::string>())) {
            ++survived;
        }
    }
    EXPECT_EQ(survived, 0) << "of " << kTrials << " changes (" << signedIn
                           << " sign-ins succeeded)";
}

// Adds up the account's rows in each table listed here; a new table keyed by uid has to be added
// to the list to be covered. Table names cannot be bound as SQL parameters, so they are joined
// into the text, while the uid is bound. The uid must not be empty: sqliteCount() would leave the
// parameter unbound, and a comparison with NULL matches no row.
std::int64_t rowsOf(const LocalServer &server, const std::string &uid)
{
    std::string db = server.dataDir() + "/quillory.sqlite3";
    std::int64_t rows = 0;
    for (const char *table : {"accounts", "refresh_tokens", "oob_codes", "user_docs", "pastes"}) {
        rows +=
            sqliteCount(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE uid = ?", uid);
    }
    return rows;
}

// Counts regular files at any depth. A missing folder gives 0, and empty folders left behind do
// not count.
int objectFilesOf(const LocalServer &server, const std::string &uid)
{
    fs::path dir = fs::path(server.dataDir()) / "objects" / "users" / uid;
    int files = 0;
    if (fs::exists(dir)) {
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            files += entry.is_regular_file();
        }
    }
    return files;
}

// Writers of every kind keep going until the account is gone; afterwards nothing keyed by the
// account may remain, in the database or among the stored files.
TEST(Deletion, DeletingAnAccountWhileItWritesLeavesNothing)
{
    LocalServerOptions options;
    // Both limits are far above what the writers can reach, so that a quota does not stop them
    // before the deletion does. Three paste writers make at most 15,000 pastes, and the two file
    // writers at most 2 x 5000 x 4000 = 40,000,000 bytes of content.
    options.pasteLimit = 1'000'000;
    options.planStorage = 1'000'000'000;
    LocalServer server(options);
    Client c(server);
    constexpr int kTrials = 20;
    int leftBehind = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        TestUser user = c.readyUser();
        std::atomic<int> written{0};
        // Calls write with 0, 1, 2 and so on until the first status other than 200. The bound of
        // 5000 ends the thread even if the account keeps accepting writes.
        auto writeUntilRefused = [&](auto write) {
            for (int i = 0; i < 5000; ++i) {
                if (write(i) != 200) {
                    return;
                }
                ++written;
            }
        };
        std::vector<std::thread> writers;
        writers.emplace_back([&] {
            writeUntilRefused([&](int) {
                return c
                    .function("pasteText", user.idToken,
                              {{"textContent", base64Encode("some text")}, {"expireDate", 1.0e12}})
                    .status;
            });
        });
        // Both threads count from 0 and so use the same file names, which makes file writes of one
        // account meet each other as well as the deletion.
        for (int t = 0; t < 2; ++t) {
            writers.emplace_back([&] {
                writeUntilRefused([&](int i) {
                    return c
                        .function("pasteFile", user.idToken,
                                  {{"fileName", "f" + std::to_string(i) + ".bin"},
                                   {"contentType", nullptr},
                                   {"fileBase64", base64Encode(std::string(4000, 'x'))},
                                   {"expireDate", 1.0e12}})
                        .status;
                });
            });
        }
        // Keeps switching one setting. This writer matters because a PATCH that lands late could
        // bring the user's document back after the deletion.
        writers.emplace_back([&] {
            writeUntilRefused([&](int i) {
                json fields = {{"fields",
                                {{"autoPaste", {{"booleanValue", i % 2 == 0}}},
                                 {"autoDeleteWhenFull", {{"booleanValue", false}}}}}};
                return c
                    .document("PATCH", "users/" + user.localId, user.idToken, fields.dump(),
                              "updateMask.fieldPaths=autoPaste")
                    .status;
            });
        });
        // The deletion waits for six successful writes, so the account already holds data and
        // writers are at work when it starts.
        while (written < 6) {
            std::this_thread::yield();
        }
        Answer deleted = c.auth("accounts:delete", {{"idToken", user.idToken}});
        // Joined before the assertion and the counts: a request still under way could add rows
        // afterwards, and leaving the test with unjoined threads would terminate the program.
        for (auto &w : writers) {
            w.join();
        }
        ASSERT_EQ(deleted.status, 200) << deleted.raw.body;
        std::int64_t rows = rowsOf(server, user.localId);
        int files = objectFilesOf(server, user.localId);
        if (rows != 0 || files != 0) {
            ++leftBehind;
            // Records the failure without leaving the test, so the remaining trials still run.
            ADD_FAILURE() << "trial " << trial << ": " << rows << " rows and " << files
                          << " object files of the deleted account remain";
        }
    }
    EXPECT_EQ(leftBehind, 0) << "of " << kTrials << " deletions";
}

} // namespace

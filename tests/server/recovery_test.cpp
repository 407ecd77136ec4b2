// Starting on a data folder that is not what it should be: a database missing, empty or damaged
// must never cost the stored files, and a damaged one is refused with the reason.
#include "server_client.h"
#include "shared/encoding.h"
#include "sqlite_peek.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

using namespace quillory::servertest;
using quillory::server::base64Encode;
namespace fs = std::filesystem;

namespace {

std::set<std::string> objectFiles(const fs::path &data)
{
    std::set<std::string> out;
    fs::path objects = data / "objects";
    if (!fs::exists(objects)) {
        return out;
    }
    for (const auto &entry : fs::recursive_directory_iterator(objects)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.front() != '.') {
            out.insert(fs::relative(entry.path(), objects).string());
        }
    }
    return out;
}

std::string readAll(const fs::path &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server with two file pastes, stopped; what it leaves on disk.
struct Stored
{
    TempDir dir{"recovery"};
    LocalServerOptions options;
    std::set<std::string> objects;
    TestUser user;

    Stored()
    {
        options.dataDir = (dir.path() / "data").string();
        options.logFile = (dir.path() / "server.log").string();
        LocalServer server(options);
        Client c(server);
        user = c.readyUser();
        c.pasteFile(user, "one.bin", base64Encode("first file"));
        c.pasteFile(user, "two.bin", base64Encode("second file"));
        c.pasteText(user, base64Encode("text"));
        EXPECT_EQ(server.stop(), 0);
        objects = objectFiles(options.dataDir);
        EXPECT_EQ(objects.size(), 2u);
    }
    fs::path db() const { return fs::path(options.dataDir) / "quillory.sqlite3"; }
    std::string log() const { return readAll(options.logFile); }
};

// A restore under way or a wrong --data: the database is not there, or is an empty file, while
// the objects are. Starting must not delete them.
TEST(Recovery, ObjectsSurviveAStartWithoutTheirDatabase)
{
    for (const char *state : {"missing", "empty"}) {
        SCOPED_TRACE(state);
        Stored stored;
        fs::remove(stored.db());
        if (std::string(state) == "empty") {
            std::ofstream(stored.db()).flush();
        }
        bool started = true;
        try {
            LocalServer again(stored.options);
        } catch (const std::runtime_error &) {
            started = false;
        }
        EXPECT_EQ(objectFiles(stored.options.dataDir), stored.objects);
        EXPECT_FALSE(started) << "a database that does not know the stored files is refused";
        EXPECT_NE(stored.log().find("does not belong"), std::string::npos) << stored.log();
    }
}

// The objects folder empty or gone (a volume that failed to mount) beside the database that
// names them, or holding objects without their .store-id: starting is refused with the reason,
// and once the folder is back every paste is still there.
TEST(Recovery, ObjectsFolderLostOrUnprovenIsRefusedAndNothingIsDeleted)
{
    for (const char *state : {"empty", "missing", "without its id"}) {
        SCOPED_TRACE(state);
        Stored stored;
        fs::path objects = fs::path(stored.options.dataDir) / "objects";
        fs::path aside = stored.dir.path() / "objects-aside";
        std::string s = state;
        if (s == "without its id") {
            fs::remove(objects / ".store-id");
        } else {
            fs::rename(objects, aside);
            if (s == "empty") {
                fs::create_directory(objects);
            }
        }
        bool started = true;
        try {
            LocalServer again(stored.options);
        } catch (const std::runtime_error &) {
            started = false;
        }
        EXPECT_FALSE(started);
        EXPECT_NE(stored.log().find("Nothing was deleted"), std::string::npos) << stored.log();
        if (s != "without its id") {
            fs::remove_all(objects);
            fs::rename(aside, objects);
        }
        EXPECT_EQ(objectFiles(stored.options.dataDir), stored.objects);
        EXPECT_EQ(sqliteCount(stored.db().string(),
                              "SELECT count(*) FROM pastes WHERE object_path IS NOT NULL"),
                  2);
    }
}

// A database of the schema before pastes named their device (two columns fewer): it is brought
// up to date at start, its pastes read as before without device fields, and new ones keep theirs.
TEST(Recovery, DatabaseFromBeforeDevicesIsUpgradedAndItsPastesStillRead)
{
    Stored stored;
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(stored.db().string().c_str(), &db), SQLITE_OK);
        char *error = nullptr;
        int rc = sqlite3_exec(db,
                              "ALTER TABLE pastes DROP COLUMN device_id;"
                              "ALTER TABLE pastes DROP COLUMN device_name;"
                              "PRAGMA user_version = 3;",
                              nullptr, nullptr, &error);
        std::string why = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << why;
    }
    LocalServer again(stored.options);
    Client c(again);
    EXPECT_EQ(sqliteCount(stored.db().string(), "PRAGMA user_version"), 4);
    json old = c.pastes(stored.user);
    ASSERT_EQ(old.size(), 3u);
    for (const auto &doc : old) {
        EXPECT_FALSE(doc["fields"].contains("deviceId")) << doc.dump();
        EXPECT_FALSE(doc["fields"].contains("deviceName")) << doc.dump();
    }
    auto a = c.function("pasteText", stored.user.idToken,
                        {{"textContent", base64Encode("new")},
                         {"expireDate", 1e13},
                         {"deviceName", "Büro"},
                         {"deviceId", "office-2"}});
    ASSERT_EQ(a.status, 200) << a.raw.body;
    json doc = c.pastes(stored.user).at(0);
    EXPECT_EQ(doc["fields"]["deviceId"], (json{{"stringValue", "office-2"}}));
    EXPECT_EQ(doc["fields"]["deviceName"], (json{{"stringValue", "Büro"}}));
}

// A table page zeroed on disk: the server refuses to start and says why, rather than answering
// 500 on every query.
TEST(Recovery, DamagedDatabaseIsRefusedWithTheReason)
{
    Stored stored;
    std::string db = stored.db().string();
    std::int64_t pageSize = sqliteCount(db, "PRAGMA page_size");
    std::int64_t root =
        sqliteCount(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", "pastes");
    ASSERT_GT(root, 1);
    {
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * pageSize);
        std::string zeros(static_cast<size_t>(pageSize), '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    EXPECT_THROW(LocalServer again(stored.options), std::runtime_error);
    EXPECT_NE(stored.log().find("damaged"), std::string::npos) << stored.log();
    EXPECT_EQ(objectFiles(stored.options.dataDir), stored.objects);
}

// A backup made while the server runs and keeps writing: a server started on the copy serves
// every paste the copy holds, each whole, and at least those made before the backup began.
TEST(Backup, CopyTakenWhileServingServesEveryPaste)
{
    TempDir dir{"recovery"};
    LocalServerOptions options;
    options.dataDir = (dir.path() / "data").string();
    options.pasteLimit = 100000;
    options.planStorage = 1'000'000'000;
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser();
    std::set<std::string> before;
    for (int i = 0; i < 10; ++i) {
        std::string name = "before" + std::to_string(i) + ".bin";
        before.insert(c.pasteFile(user, name, base64Encode("content of " + name)));
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            std::string name = "during" + std::to_string(i) + ".bin";
            c.pasteFile(user, name, base64Encode("content of " + name));
        }
    });
    fs::path copy = dir.path() / "copy";
    std::string command = std::string(std::getenv("QUILLORY_BIN_DIR")) +
                          "/quillory-server backup --data " + options.dataDir + " --to " +
                          copy.string();
    int status = std::system(command.c_str());
    stop = true;
    writer.join();
    ASSERT_EQ(status, 0) << command;

    LocalServerOptions copyOptions;
    copyOptions.dataDir = copy.string();
    LocalServer restored(copyOptions);
    Client r(restored);
    json docs = r.pastes(user);
    std::set<std::string> ids;
    for (const auto &doc : docs) {
        std::string name = doc["name"];
        ids.insert(name.substr(name.rfind('/') + 1));
        std::string objectPath = doc["fields"]["textContent"]["stringValue"];
        std::string fileName = objectPath.substr(objectPath.rfind('/') + 1);
        Answer file = r.download(objectPath, user.idToken);
        EXPECT_EQ(file.status, 200) << objectPath;
        EXPECT_EQ(file.raw.body, "content of " + fileName);
    }
    for (const auto &id : before) {
        EXPECT_TRUE(ids.count(id)) << "paste " << id << " missing from the copy";
    }
}

} // namespace

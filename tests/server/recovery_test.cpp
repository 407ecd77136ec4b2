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

/*
 * Copies a data folder into an empty target while its database may be in use. A read transaction
 * on the source stays open from before the objects are listed until the database is copied, so
 * both lists agree. Object files are linked or copied first, then the store id and the secret, and
 * the database last. Failures are thrown, and what was already written to the target stays there.
 */
#include "storage/backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace quillory::server {

namespace {

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

Db open(const std::string &path, int flags)
{
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Wrapped before the check, since SQLite may hand out a connection even when opening fails;
    // the throw then closes it too.
    Db handle(db, &sqlite3_close);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " +
                                 (db ? sqlite3_errmsg(db) : "out of memory"));
    }
    sqlite3_busy_timeout(db, 10000);
    return handle;
}

void exec(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(std::string("sqlite: ") + reason);
    }
}

void linkOrCopy(const fs::path &from, const fs::path &to)
{
    fs::create_directories(to.parent_path());
    if (::link(from.c_str(), to.c_str()) == 0) {
        return;
    }
    // Another file system, links not permitted, or too many links: these fall through to a copy.
    // Other errors are thrown.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK) {
        throw std::runtime_error("cannot link " + from.string() + ": " + std::strerror(errno));
    }
    fs::copy_file(from, to);
}

} // namespace

BackupSummary backupDataFolder(const std::string &dataDir, const std::string &to)
{
    fs::path source(dataDir), target(to);
    fs::path sourceDb = source / "quillory.sqlite3";
    if (!fs::exists(sourceDb)) {
        throw std::runtime_error("no database in " + dataDir);
    }
    // An existing target is accepted only when empty, so links and copies do not meet older files.
    if (fs::exists(target) && !fs::is_empty(target)) {
        throw std::runtime_error(to + " is not empty; back up into a new folder");
    }
    fs::create_directories(target / "tmp");
    fs::create_directories(target / "objects");

    // One read transaction: the objects listed and the database copied are the same snapshot,
    // whatever the running server commits meanwhile.
    Db src = open(sourceDb.string(), SQLITE_OPEN_READONLY);
    exec(src.get(), "BEGIN");
    exec(src.get(), "SELECT COUNT(*) FROM sqlite_master"); // starts the read snapshot now

    BackupSummary summary;
    {
        sqlite3_stmt *stmt = nullptr;
        // Pastes without a stored file have NULL here and need no copy.
        if (sqlite3_prepare_v2(src.get(),
                               "SELECT object_path FROM pastes WHERE object_path IS NOT NULL", -1,
                               &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(src.get()));
        }
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string path = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            fs::path from = source / "objects" / path;
            // Deleted after the snapshot: the copy's first start drops the paste, as it was
            // deleted anyway.
            if (fs::exists(from)) {
                linkOrCopy(from, target / "objects" / path);
                ++summary.objects;
            }
        }
    }
    fs::path storeId = source / "objects" / ".store-id";
    if (fs::exists(storeId)) {
        fs::copy_file(storeId, target / "objects" / ".store-id");
    }
    fs::path secret = source / "jwt-secret";
    if (fs::exists(secret)) {
        fs::copy_file(secret, target / "jwt-secret");
        // Only the owner may read or write the copy, whatever the mode of the source.
        fs::permissions(target / "jwt-secret", fs::perms::owner_read | fs::perms::owner_write);
    }

    Db dst =
        open((target / "quillory.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Destination first, then source. Reading through src keeps the copy within its open
    // transaction.
    sqlite3_backup *backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    if (!backup) {
        throw std::runtime_error(std::string("cannot start the backup: ") +
                                 sqlite3_errmsg(dst.get()));
    }
    int rc;
    // Copies up to 256 pages per step; SQLITE_OK means that more remain. A database of 600 pages
    // takes steps of 256, 256 and 88, the last returning SQLITE_DONE. Busy or locked is retried
    // after 50 ms, without a limit; other results end the loop.
    while ((rc = sqlite3_backup_step(backup, 256)) == SQLITE_OK || rc == SQLITE_BUSY ||
           rc == SQLITE_LOCKED) {
        if (rc != SQLITE_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Needed after a failed step too; rc keeps the step's result for the check below.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        throw std::runtime_error(std::string("backup failed: ") + sqlite3_errstr(rc));
    }
    exec(src.get(), "COMMIT");
    return summary;
}

} // namespace quillory::server

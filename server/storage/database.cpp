/*
 * Wraps SQLite behind one writing connection and a pool of reading ones, opened on the same file.
 * A Connection caches its prepared statements; a Statement borrows one, is bound, stepped and
 * read, and resets it when destroyed. SQLite errors become exceptions, with a full disk kept apart
 * as DiskFull. Opening a Database checks the file, brings its schema up to version 4 and then
 * tries to set aside a filler file that can be deleted to free space. Transactions roll back
 * unless committed, and leases return their connection to the pool.
 */
#include "storage/database.h"

#include "shared/errors.h"
#include "shared/ids.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillory::server {

namespace {

// Version 2. Times: *_ms milliseconds, *_us microseconds, *_s seconds since the Unix epoch.
// An account's generation counts its password changes; ID and refresh tokens carry the one they
// were issued under, so a change ends them whatever the clock says.
const char *const kSchema = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE accounts (
    uid TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    email_verified INTEGER NOT NULL DEFAULT 0,
    created_ms INTEGER NOT NULL,
    last_login_ms INTEGER,
    password_updated_ms INTEGER NOT NULL,
    valid_since_s INTEGER NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE refresh_tokens (
    token_hash BLOB PRIMARY KEY,
    uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,
    auth_time_s INTEGER NOT NULL,
    created_ms INTEGER NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX refresh_tokens_by_uid ON refresh_tokens(uid);
CREATE TABLE oob_codes (
    code_hash BLOB PRIMARY KEY,
    uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,
    email TEXT NOT NULL,
    request_type TEXT NOT NULL,
    created_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL,
    dev_code TEXT
);
CREATE INDEX oob_codes_by_uid ON oob_codes(uid);
CREATE TABLE user_docs (
    uid TEXT PRIMARY KEY,
    fields TEXT NOT NULL,
    create_us INTEGER NOT NULL,
    update_us INTEGER NOT NULL
);
CREATE TABLE pastes (
    uid TEXT NOT NULL,
    id TEXT NOT NULL,
    type TEXT NOT NULL,
    text_content TEXT NOT NULL,
    expire_date REAL NOT NULL,
    post_date INTEGER NOT NULL,
    storage_used INTEGER NOT NULL,
    object_path TEXT UNIQUE,
    content_type TEXT,
    create_us INTEGER NOT NULL,
    encrypted_name TEXT,
    device_id TEXT,
    device_name TEXT,
    PRIMARY KEY (uid, id)
);
CREATE INDEX pastes_by_post_date ON pastes(uid, post_date, id);
)sql";

// Version 1 to 2: adds the meta table and the generations. Both columns default to 0, so existing
// accounts and their refresh tokens start out with equal generations.
const char *const kFromVersion1 = R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
ALTER TABLE accounts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE refresh_tokens ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 3: the sealed real name of an encrypted file paste.
const char *const kFromVersion2 = R"sql(
ALTER TABLE pastes ADD COLUMN encrypted_name TEXT;
)sql";

// Version 4: the device that sent a paste (its id and name), when its program said so.
const char *const kFromVersion3 = R"sql(
ALTER TABLE pastes ADD COLUMN device_id TEXT;
ALTER TABLE pastes ADD COLUMN device_name TEXT;
)sql";

} // namespace

// Only borrows stmt: the connection's cache owns it, so a Statement must not outlive its
// Connection.
Statement::Statement(Connection &connection, sqlite3_stmt *stmt)
    : connection_(connection)
    , stmt_(stmt)
{}

Statement::~Statement()
{
    // Leaves the cached statement ready for its next use. Without the reset a half-read SELECT
    // would keep its read open, and without the clearing old values would stay bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    connection_.fail("step");
}

void Statement::run()
{
    while (step()) {
    }
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(stmt_, column);
}

// Reads by pointer and length, so zero bytes inside the value survive. NULL and an empty value
// both give an empty string; isNull tells them apart.
std::string Statement::text(int column) const
{
    const void *data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char *>(data), static_cast<size_t>(size))
                : std::string();
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Statement::bindOne(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        connection_.fail("bind");
    }
}

void Statement::bindOne(int index, double value)
{
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
        connection_.fail("bind");
    }
}

void Statement::bindOne(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's value may go away before
    // the statement runs.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        connection_.fail("bind");
    }
}

void Statement::bindOne(int index, std::nullopt_t)
{
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        connection_.fail("bind");
    }
}

void Statement::bindOne(int index, const std::optional<std::string> &value)
{
    if (value) {
        bindOne(index, std::string_view(*value));
    } else {
        bindOne(index, std::nullopt);
    }
}

void Statement::bindOne(int index, const Blob &value)
{
    if (sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                            SQLITE_TRANSIENT) != SQLITE_OK) {
        connection_.fail("bind");
    }
}

Connection::Connection(const std::string &path, bool readOnly, bool durable)
{
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX leaves out SQLite's own locking, so a connection must serve one thread at a time; a
    // Lease ensures this for readers.
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + reason);
    }
    // Extended codes keep the general kind of error in their low byte, which is why fail and exec
    // apply 0xff: 2067, a UNIQUE violation, gives 19, the general constraint error.
    sqlite3_extended_result_codes(db_, 1);
    // The write mutex keeps our own writers apart; the timeout covers checkpoints and the
    // sqlite3 shell of an administrator.
    sqlite3_busy_timeout(db_, 10000);
    if (!readOnly) {
        // WAL lets readers go on while the writer commits. The mode is kept in the file, so
        // read-only connections, which do not set it, find it there.
        exec("PRAGMA journal_mode = WAL");
    }
    exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    // Set per connection; the ON DELETE CASCADE clauses in the schema do nothing without it.
    exec("PRAGMA foreign_keys = ON");
}

Connection::~Connection()
{
    // SQLite refuses to close a connection that still has unfinalized statements.
    for (auto &[sql, stmt] : cache_) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db_);
}

// Compiles an SQL text once per connection and reuses it after that. Two Statements for the same
// text would share one cursor, so the first must be gone before the second is prepared. Values
// belong in bind, not in the text, or the cache grows with each new value.
Statement Connection::prepare(const std::string &sql)
{
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            fail("prepare " + sql);
        }
        it = cache_.emplace(sql, stmt).first;
    }
    return Statement(*this, it->second);
}

void Connection::exec(const std::string &sql)
{
    char *message = nullptr;
    if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        std::string reason = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        if ((rc & 0xff) == SQLITE_FULL) {
            throw DiskFull("sqlite: " + reason);
        }
        throw DatabaseError("sqlite: " + reason);
    }
}

// Counts the rows of the last INSERT, UPDATE or DELETE, without those removed by cascades; read it
// before the next write.
std::int64_t Connection::changes() const
{
    return sqlite3_changes64(db_);
}

void Connection::fail(const std::string &what) const
{
    int code = sqlite3_errcode(db_) & 0xff;
    if (code == SQLITE_FULL) {
        throw DiskFull("sqlite " + what + ": " + sqlite3_errmsg(db_));
    }
    throw DatabaseError("sqlite " + what + ": " + sqlite3_errmsg(db_));
}

Database::Transaction::Transaction(Connection &c, bool immediate)
    : connection(c)
{
    // IMMEDIATE takes the write lock now instead of at the first write, where a transaction that
    // has already read could fail as busy.
    connection.prepare(immediate ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

Database::Transaction::~Transaction()
{
    if (!done) {
        // Rolling back after a failure; the failure itself is what the caller reports.
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Database::Transaction::commit()
{
    connection.prepare("COMMIT").run();
    // Set only after COMMIT succeeds: if that throws, the destructor rolls back.
    done = true;
}

// Takes a free reader from the pool or opens a new one. No limit is set here, so the pool grows to
// the highest number of leases held at once.
Database::Lease::Lease(Database &database)
    : db(database)
{
    {
        std::lock_guard lock(db.poolMutex_);
        if (!db.readers_.empty()) {
            connection = std::move(db.readers_.back());
            db.readers_.pop_back();
        }
    }
    // Opened outside the lock, so other leases need not wait. If opening throws, the destructor
    // does not run and nothing goes into the pool.
    if (!connection) {
        connection = std::make_unique<Connection>(db.path_, true, db.durable_);
    }
}

Database::Lease::~Lease()
{
    std::lock_guard lock(db.poolMutex_);
    db.readers_.push_back(std::move(connection));
}

Database::Database(const std::string &path, bool durableCommits)
    : path_(path)
    , durable_(durableCommits)
    , writer_(std::make_unique<Connection>(path, false, durableCommits))
{
    // Comes first, so that migrate does not write into a damaged file.
    checkIntegrity();
    migrate();
    keepRoom();
}

// Fills a file beside the database with kRoomForDeletions zero bytes, which releaseRoom can give
// back to the disk. Failure is not reported: roomKept_ stays false, so a later call tries again.
void Database::keepRoom()
{
    if (roomKept_) {
        return;
    }
    std::lock_guard lock(roomMutex_);
    if (roomKept_) {
        return;
    }
    // Written, not only sized, so that its blocks are really taken from the disk.
    std::string room = path_ + "-room";
    int fd = ::open(room.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string zeros(64 * 1024, '\0');
    std::int64_t left = kRoomForDeletions;
    while (left > 0) {
        // A write may be short, so left counts what was really written: 100 KiB could go as 64 KiB
        // and then 36 KiB.
        ssize_t n = ::write(fd, zeros.data(), std::min<std::int64_t>(left, zeros.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        left -= n;
    }
    bool written = left == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(room.c_str()); // the disk is full: tried again after the next deletion
        return;
    }
    roomKept_ = true;
}

bool Database::releaseRoom()
{
    std::lock_guard lock(roomMutex_);
    if (!roomKept_) {
        return false;
    }
    // Cleared even if the unlink fails, so the next keepRoom writes the file afresh.
    roomKept_ = false;
    return ::unlink((path_ + "-room").c_str()) == 0;
}

void Database::checkIntegrity()
{
    // A damaged page would otherwise surface as a failed query per request, for ever.
    std::string problems;
    try {
        // Lists at most five problems; a sound file gives the single row ok.
        auto s = writer_->prepare("PRAGMA quick_check(5)");
        while (s.step()) {
            std::string line = s.text(0);
            if (line != "ok") {
                problems += (problems.empty() ? "" : "; ") + line;
            }
        }
    } catch (const DatabaseError &e) {
        problems = e.what();
    }
    if (!problems.empty()) {
        throw DatabaseError("the database " + path_ + " is damaged (" + problems +
                            "). Restore it from a backup (see quillory-server backup).");
    }
}

Database::~Database() = default;

// A new file has user_version 0 and gets the full schema. Older ones run the steps they lack, in
// order: version 1 all three, 2 the last two, 3 only the last; 4 needs nothing. The new number is
// set last, in the same write call as the changes.
void Database::migrate()
{
    int version = 0;
    {
        auto stmt = writer_->prepare("PRAGMA user_version");
        if (stmt.step()) {
            version = static_cast<int>(stmt.integer(0));
        }
    }
    // Used for a new store and for one coming from version 1, which had no meta table to hold an
    // id.
    auto setStoreId = [](Connection &c) {
        c.prepare("INSERT INTO meta (key, value) VALUES ('store_id', ?)")
            .bind(randomToken(24))
            .run();
    };
    if (version == 0) {
        write([&](Connection &c) {
            c.exec(kSchema);
            setStoreId(c);
            c.exec("PRAGMA user_version = 4");
        });
        origin_ = Origin::Created;
    } else if (version == 1) {
        write([&](Connection &c) {
            c.exec(kFromVersion1);
            setStoreId(c);
            c.exec(kFromVersion2);
            c.exec(kFromVersion3);
            c.exec("PRAGMA user_version = 4");
        });
        origin_ = Origin::Upgraded;
    } else if (version == 2 || version == 3) {
        // The store id is kept: the same store, columns more.
        write([&](Connection &c) {
            if (version == 2) {
                c.exec(kFromVersion2);
            }
            c.exec(kFromVersion3);
            c.exec("PRAGMA user_version = 4");
        });
    } else if (version > 4) {
        // Refused, because this code does not know what a later schema expects of its writers.
        throw DatabaseError("the database was written by a newer quillory-server (schema " +
                            std::to_string(version) + ")");
    }
}

// migrate gives a store its row, so a missing one is an error and not an empty id.
std::string Database::storeId()
{
    return read([](Connection &c) {
        auto s = c.prepare("SELECT value FROM meta WHERE key = 'store_id'");
        if (!s.step()) {
            throw DatabaseError("the database has no store_id");
        }
        return s.text(0);
    });
}

} // namespace quillory::server

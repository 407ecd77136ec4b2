// SQLite in WAL mode: one writer at a time (writes are short and serialised in-process, so
// no request spins on SQLITE_BUSY), any number of concurrent readers on pooled connections.
// Every statement binds its parameters; no SQL text is ever built from input.
#pragma once

#include "shared/errors.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillory::server {

struct DatabaseError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class Connection;

// Binds a value as a BLOB (hashes) rather than TEXT.
struct Blob
{
    std::string_view bytes;
};

// A prepared statement borrowed from its connection's cache; reset when it goes out of scope,
// so no read transaction stays open behind a forgotten statement.
class Statement
{
public:
    Statement(Connection &connection, sqlite3_stmt *stmt);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Binds parameters 1..n in order.
    template <class... Args> Statement &bind(const Args &...args)
    {
        int index = 1;
        (bindOne(index++, args), ...);
        return *this;
    }
    // true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;

private:
    void bindOne(int index, std::int64_t value);
    void bindOne(int index, int value) { bindOne(index, static_cast<std::int64_t>(value)); }
    void bindOne(int index, double value);
    void bindOne(int index, std::string_view value);
    void bindOne(int index, const std::string &value) { bindOne(index, std::string_view(value)); }
    void bindOne(int index, const char *value) { bindOne(index, std::string_view(value)); }
    void bindOne(int index, std::nullopt_t);
    void bindOne(int index, const std::optional<std::string> &value);
    void bindOne(int index, const Blob &value);

    Connection &connection_;
    sqlite3_stmt *stmt_;
};

class Connection
{
public:
    Connection(const std::string &path, bool readOnly, bool durable);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Statement prepare(const std::string &sql);
    void exec(const std::string &sql);
    std::int64_t changes() const;
    [[noreturn]] void fail(const std::string &what) const;
    sqlite3 *handle() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> cache_;
};

class Database
{
public:
    // Opens (creating if needed) the database file, refuses a damaged one (SQLite's quick
    // check) and brings its schema up to date.
    Database(const std::string &path, bool durableCommits);
    ~Database();

    enum class Origin
    {
        Existing, // opened as it was
        Created,  // new (the file was missing or empty): it knows nothing yet
        Upgraded  // written by an older server, which kept no store id
    };
    Origin origin() const { return origin_; }
    // Random, written once when the database is created; the object store keeps a copy, so
    // the two can tell whether they belong together.
    std::string storeId();

    // Runs fn(Connection&) inside BEGIN IMMEDIATE … COMMIT, rolled back if fn throws.
    template <class Fn> auto write(Fn &&fn)
    {
        std::lock_guard lock(writeMutex_);
        Transaction tx(*writer_);
        if constexpr (std::is_void_v<decltype(fn(*writer_))>) {
            fn(*writer_);
            tx.commit();
        } else {
            auto result = fn(*writer_);
            tx.commit();
            return result;
        }
    }

    // The same for a write that deletes, which must work on a full disk as well: SQLite needs
    // room in its WAL to commit even a deletion. When the disk is full, the room kept aside for
    // this (a file beside the database) is given back to the disk and fn runs once more. fn may
    // run twice, so it must not keep what a failed run gathered.
    template <class Fn> auto writeDeletion(Fn &&fn)
    {
        try {
            return write(fn);
        } catch (const DiskFull &) {
            if (!releaseRoom()) {
                throw;
            }
        }
        return write(fn);
    }
    // Puts the room for deletions aside again when it was given back and the disk has room now
    // (after a deletion has removed its files); cheap when it is in place.
    void keepRoom();

    // Runs fn(Connection&) on a pooled read-only connection, in one read transaction so that
    // several statements see the same state.
    template <class Fn> auto read(Fn &&fn)
    {
        Lease lease(*this);
        Transaction tx(*lease.connection, false);
        if constexpr (std::is_void_v<decltype(fn(*lease.connection))>) {
            fn(*lease.connection);
            tx.commit();
        } else {
            auto result = fn(*lease.connection);
            tx.commit();
            return result;
        }
    }

private:
    struct Transaction
    {
        explicit Transaction(Connection &c, bool immediate = true);
        ~Transaction();
        void commit();
        Connection &connection;
        bool done = false;
    };
    struct Lease
    {
        explicit Lease(Database &db);
        ~Lease();
        Database &db;
        std::unique_ptr<Connection> connection;
    };
    void checkIntegrity();
    void migrate();
    bool releaseRoom(); // false when there was none to give back

    // What is kept aside for deletions on a full disk: ample for the WAL frames of deleting
    // thousands of pastes.
    static constexpr std::int64_t kRoomForDeletions = 2 * 1024 * 1024;
    std::mutex roomMutex_;
    std::atomic<bool> roomKept_{false};

    std::string path_;
    Origin origin_ = Origin::Existing;
    bool durable_;
    std::mutex writeMutex_;
    std::unique_ptr<Connection> writer_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Connection>> readers_;
};

} // namespace quillory::server

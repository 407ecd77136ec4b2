// Stored file objects: one file per object under DATA/objects/<object path>. An object is first
// written whole to DATA/tmp and fsynced, and only then renamed into place, so a crash leaves
// either a whole object or none (plus a temporary file that the next start removes).
#pragma once

#include "net/http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::server {

class ObjectStore
{
public:
    // An object written to the temporary folder; removed again unless committed.
    class Pending
    {
    public:
        Pending(std::string path, std::uint64_t size)
            : path_(std::move(path))
            , size_(size)
        {}
        ~Pending();
        Pending(const Pending &) = delete;
        Pending &operator=(const Pending &) = delete;
        std::uint64_t size() const { return size_; }

    private:
        friend class ObjectStore;
        std::string path_;
        std::uint64_t size_;
        bool committed_ = false;
    };

    // An object written to the temporary folder piece by piece as its bytes arrive (an upload
    // decoded while it is received); removed again unless finished and committed.
    class TempWriter
    {
    public:
        // Throws DiskFull when `expectedSize` would leave less free than the store keeps.
        TempWriter(const ObjectStore &store, std::uint64_t expectedSize);
        ~TempWriter();
        TempWriter(const TempWriter &) = delete;
        TempWriter &operator=(const TempWriter &) = delete;
        void write(std::string_view bytes);
        std::uint64_t written() const { return written_; }
        // What was written so far, read back from the file.
        std::string contents() const;
        // Made durable (fsync); ready for commit().
        std::unique_ptr<Pending> finish();

    private:
        std::string path_;
        int fd_ = -1;
        std::uint64_t written_ = 0;
    };

    // minFreeBytes: new objects are refused (DiskFull) when they would leave less free.
    ObjectStore(std::string dataDir, std::uint64_t minFreeBytes = 0);

    using Sink = std::function<void(std::string_view)>;
    // Hands an object's bytes to the sink in order, in as many pieces as it likes.
    using Producer = std::function<void(const Sink &)>;

    std::unique_ptr<Pending> writeTemp(std::string_view bytes);
    // The same for an object produced piece by piece; `size` is its total, checked.
    std::unique_ptr<Pending> writeTemp(std::uint64_t size, const Producer &produce);
    // Moves the pending object to its place (made durable: file, then directory entry).
    void commit(Pending &pending, const std::string &objectPath);
    // Removes an object and the folders it leaves empty. A missing object is no error.
    void remove(const std::string &objectPath);
    // nullptr when the object does not exist.
    std::shared_ptr<OpenFile> open(const std::string &objectPath) const;
    bool exists(const std::string &objectPath) const;

    // The id of the database these objects belong to (objects/.store-id); nullopt when none
    // was written yet.
    std::optional<std::string> storeId() const;
    void setStoreId(const std::string &id);

    // At start: empties the temporary folder and lists every stored object path.
    void clearTemp();
    std::vector<std::string> list() const;
    void removeEmptyFolders();

private:
    std::string fullPath(const std::string &objectPath) const;
    void makeFolders(const std::string &dir);

    std::string root_;
    std::string tmp_;
    std::uint64_t minFree_;
};

} // namespace quillory::server

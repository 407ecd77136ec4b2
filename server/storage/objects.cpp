/*
 * Keeps each object as a plain file and makes writes all or nothing. Bytes go through a TempWriter
 * into a file in tmp_, finish() fsyncs it and hands it on as a Pending, and commit() renames it
 * into root_ and fsyncs the folder. Until that rename, destructors remove the temporary file, so
 * an exception on the way needs no clean-up by the caller. Object paths pass through fullPath(),
 * which rejects absolute paths and dot segments. Both folders sit under one data folder because
 * rename() can't cross file systems.
 */
#include "storage/objects.h"

#include "shared/errors.h"
#include "shared/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quillory::server {

namespace {

// A full disk (ENOSPC) or exhausted quota (EDQUOT) becomes DiskFull, so callers can catch it apart
// from other failures; the rest become a plain runtime_error with the system's text.
[[noreturn]] void throwSysError(const std::string &what)
{
    std::string text = what + ": " + std::strerror(errno);
    if (errno == ENOSPC || errno == EDQUOT) {
        throw DiskFull(text);
    }
    throw std::runtime_error(text);
}

// Syncs a folder, not a file: O_DIRECTORY makes open() fail on anything else. A rename or mkdir
// survives a power cut once the folder holding the entry is synced too.
void fsyncPath(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) {
        throwSysError("cannot open folder " + path);
    }
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
        throwSysError("cannot fsync " + path);
    }
}

std::string parentOf(const std::string &path)
{
    return path.substr(0, path.find_last_of('/'));
}

// Checks segment by segment, so a name such as "a..b" passes while "a/../b" doesn't. The loop runs
// up to and including path.size() so that a trailing slash is caught: for "a/" start becomes 2,
// the size, and the empty last segment is refused.
bool safeObjectPath(const std::string &path)
{
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string segment =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

} // namespace

ObjectStore::Pending::~Pending()
{
    if (!committed_) {
        ::unlink(path_.c_str());
    }
}

ObjectStore::ObjectStore(std::string dataDir, std::uint64_t minFreeBytes)
    : root_(dataDir + "/objects")
    , tmp_(dataDir + "/tmp")
    , minFree_(minFreeBytes)
{
    for (const auto &dir : {root_, tmp_}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throwSysError("cannot create " + dir);
        }
    }
}

std::string ObjectStore::fullPath(const std::string &objectPath) const
{
    if (!safeObjectPath(objectPath)) {
        throw std::runtime_error("refusing object path outside the store: " + objectPath);
    }
    return root_ + "/" + objectPath;
}

// Tries the wanted folder first and climbs on ENOENT until a parent exists, then creates the
// missing levels on the way back. The climb ends at root_, which is a prefix of every path from
// fullPath().
void ObjectStore::makeFolders(const std::string &dir)
{
    if (dir == root_ || ::mkdir(dir.c_str(), 0700) == 0) {
        if (dir != root_) {
            fsyncPath(parentOf(dir)); // the new folder's entry must outlive a power cut too
        }
        return;
    }
    if (errno == EEXIST) {
        return;
    }
    if (errno != ENOENT) {
        throwSysError("cannot create " + dir);
    }
    makeFolders(parentOf(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throwSysError("cannot create " + dir);
    }
    fsyncPath(parentOf(dir));
}

std::unique_ptr<ObjectStore::Pending> ObjectStore::writeTemp(std::string_view bytes)
{
    return writeTemp(bytes.size(), [bytes](const Sink &sink) { sink(bytes); });
}

ObjectStore::TempWriter::TempWriter(const ObjectStore &store, std::uint64_t expectedSize)
{
    // Objects stop short of filling the disk, so the database keeps room for sign-ins and
    // deletions.
    struct statvfs fsInfo
    {
    };
    // A disk that can't be measured doesn't stop the write. With 100 bytes free and a minFree_ of
    // 80, an object of 30 is refused, since 30 + 80 exceeds 100.
    if (::statvfs(store.tmp_.c_str(), &fsInfo) == 0) {
        std::uint64_t free = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
        if (free < expectedSize + store.minFree_) {
            throw DiskFull("the data folder's disk has " + std::to_string(free) +
                           " bytes free; an object of " + std::to_string(expectedSize) +
                           " bytes would leave less than " + std::to_string(store.minFree_));
        }
    }
    path_ = store.tmp_ + "/" + randomId(24);
    // O_EXCL makes a clash of random names fail instead of overwriting another writer's file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throwSysError("cannot create " + path_);
    }
}

ObjectStore::TempWriter::~TempWriter()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void ObjectStore::TempWriter::write(std::string_view bytes)
{
    written_ += bytes.size();
    // write() may take fewer bytes than offered, so the view shrinks by n until nothing is left;
    // an interrupted call is repeated.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throwSysError("cannot write " + path_);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

std::string ObjectStore::TempWriter::contents() const
{
    std::ifstream in(path_, std::ios::binary);
    std::string out(written_, '\0');
    if (!in.read(out.data(), static_cast<std::streamsize>(out.size()))) {
        throw std::runtime_error("cannot read back " + path_);
    }
    return out;
}

std::unique_ptr<ObjectStore::Pending> ObjectStore::TempWriter::finish()
{
    // If fsync fails, fd_ stays open and the destructor removes the file. After success the
    // Pending takes over that duty.
    if (::fsync(fd_) != 0) {
        throwSysError("cannot fsync " + path_);
    }
    ::close(fd_);
    fd_ = -1;
    return std::make_unique<Pending>(path_, written_);
}

std::unique_ptr<ObjectStore::Pending> ObjectStore::writeTemp(std::uint64_t size,
                                                             const Producer &produce)
{
    TempWriter writer(*this, size);
    produce([&](std::string_view bytes) { writer.write(bytes); });
    if (writer.written() != size) {
        throw std::runtime_error("object came out " + std::to_string(writer.written()) +
                                 " bytes long instead of " + std::to_string(size));
    }
    return writer.finish();
}

void ObjectStore::commit(Pending &pending, const std::string &objectPath)
{
    std::string target = fullPath(objectPath);
    std::string dir = parentOf(target);
    makeFolders(dir);
    if (::rename(pending.path_.c_str(), target.c_str()) != 0) {
        throwSysError("cannot move object into " + target);
    }
    // Set before the folder is synced: the temporary name is gone once rename() succeeds, even if
    // fsyncPath() throws.
    pending.committed_ = true;
    fsyncPath(dir);
}

void ObjectStore::remove(const std::string &objectPath)
{
    std::string path = fullPath(objectPath);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throwSysError("cannot remove " + path);
    }
    // Folders per paste would pile up otherwise; rmdir fails harmlessly on a non-empty one.
    for (std::string dir = parentOf(path); dir.size() > root_.size(); dir = parentOf(dir)) {
        // For users/u/pastes/p/f this tries p, pastes, u and users in turn; the length test in the
        // loop keeps root_ itself.
        if (::rmdir(dir.c_str()) != 0) {
            break;
        }
    }
}

std::shared_ptr<OpenFile> ObjectStore::open(const std::string &objectPath) const
{
    std::string path = fullPath(objectPath);
    // O_NOFOLLOW makes open() fail if the last part of the path is a symbolic link; fstat() then
    // checks the very file that was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return nullptr;
        }
        throwSysError("cannot open " + path);
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("not a regular file: " + path);
    }
    return std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

bool ObjectStore::exists(const std::string &objectPath) const
{
    struct stat st
    {
    };
    return ::stat(fullPath(objectPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
const char *const kStoreIdFile = ".store-id";
}

std::optional<std::string> ObjectStore::storeId() const
{
    std::ifstream in(root_ + "/" + kStoreIdFile);
    std::string id;
    // An empty file counts as no id, because getline() then reads nothing.
    if (!in || !std::getline(in, id)) {
        return std::nullopt;
    }
    return id;
}

void ObjectStore::setStoreId(const std::string &id)
{
    auto pending = writeTemp(id + "\n");
    std::string target = root_ + "/" + kStoreIdFile;
    if (::rename(pending->path_.c_str(), target.c_str()) != 0) {
        throwSysError("cannot write " + target);
    }
    pending->committed_ = true;
    fsyncPath(root_);
}

// Would also delete files that a running TempWriter still needs, so it must come before the first
// write.
void ObjectStore::clearTemp()
{
    for (const auto &entry : fs::directory_iterator(tmp_)) {
        fs::remove_all(entry.path());
    }
}

std::vector<std::string> ObjectStore::list() const
{
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
        std::string path = entry.path().string().substr(root_.size() + 1);
        // Without this test recover() in store.cpp would take the id file for an orphan and delete
        // it.
        if (!entry.is_directory() && path != kStoreIdFile) {
            out.push_back(std::move(path));
        }
    }
    return out;
}

void ObjectStore::removeEmptyFolders()
{
    // Deepest first, so that a folder emptied by its children's removal goes too.
    std::vector<fs::path> dirs;
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_directory()) {
            dirs.push_back(entry.path());
        }
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        std::error_code ec;
        if (fs::is_empty(*it, ec) && !ec) {
            fs::remove(*it, ec);
        }
    }
}

} // namespace quillory::server

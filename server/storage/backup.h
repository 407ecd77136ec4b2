// `quillory-server backup`: a consistent copy of a data folder, made while a server may be
// running on it.
#pragma once

#include <cstddef>
#include <string>

namespace quillory::server {

struct BackupSummary
{
    std::size_t objects = 0; // stored files copied or linked
};

// Copies the database (SQLite's online backup, from one read snapshot), the signing secret and
// every object that snapshot names into `to`, which must not exist yet or be empty. Objects are
// hard-linked when both folders are on one file system (they are never changed in place, only
// replaced), copied otherwise. Throws std::runtime_error with the reason.
BackupSummary backupDataFolder(const std::string &dataDir, const std::string &to);

} // namespace quillory::server

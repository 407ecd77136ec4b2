// A fresh folder under the system's temporary folder, removed with the object: data folders of
// tests that stop and start servers on them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillory::servertest {

class TempDir
{
public:
    explicit TempDir(const std::string &tag)
    {
        path_ =
            std::filesystem::temp_directory_path() /
            ("quillory-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::filesystem::path path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
    static inline int count_ = 0;
};

} // namespace quillory::servertest

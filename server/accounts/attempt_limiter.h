// Counts attempts per key and refuses further ones for a while once there were too many.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillory::server {

// Slows down guessing and bulk sign-ups: after too many counted attempts for one key (failed
// sign-ins of an address or an account, accounts created from an address), further attempts are
// refused until the lockout ends.
class AttemptLimiter
{
public:
    AttemptLimiter(int maxFailures, int lockoutSeconds);
    bool blocked(const std::string &key);
    void count(const std::string &key);
    void clear(const std::string &key);

private:
    struct Entry
    {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
        std::chrono::steady_clock::time_point lockedUntil;
    };
    int maxFailures_;
    std::chrono::seconds lockout_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace quillory::server

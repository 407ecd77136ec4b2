/*
 * Keeps a failure count and a lockout end for each key in one map, guarded by one mutex. count()
 * sets the lockout, blocked() only reads it, and clear() forgets both.
 */
#include "accounts/attempt_limiter.h"

#include <algorithm>

namespace quillory::server {

AttemptLimiter::AttemptLimiter(int maxFailures, int lockoutSeconds)
    : maxFailures_(maxFailures)
    , lockout_(lockoutSeconds)
{}

bool AttemptLimiter::blocked(const std::string &key)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.lockedUntil > std::chrono::steady_clock::now();
}

void AttemptLimiter::count(const std::string &key)
{
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (entries_.size() > 100'000) {
        // Forget keys whose failures are old, so that guessing many keys cannot fill memory.
        std::erase_if(entries_, [&](const auto &item) {
            return item.second.lockedUntil < now && now - item.second.last > lockout_;
        });
    }
    Entry &e = entries_[key];
    // The window runs from the last attempt, not the first: with a 60 s lockout, failures 50 s
    // apart still add up.
    if (now - e.last > lockout_) {
        e.failures = 0; // failures long ago no longer count
    }
    e.last = now;
    // The count restarts with the lockout, so a key gets its full allowance again afterwards.
    if (++e.failures >= maxFailures_) {
        e.lockedUntil = now + lockout_;
        e.failures = 0;
    }
}

void AttemptLimiter::clear(const std::string &key)
{
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

} // namespace quillory::server

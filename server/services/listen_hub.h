// The live listens' side of every write: the store announces, after each commit that changed
// what a user's listens see (their pastes, their account), the user's id here, and the hub wakes
// that user's listens. It also keeps the listens' bounds and runs their work and timers
// (heartbeats, token expiry) on a few threads of its own, so an idle listen holds no thread and
// nothing polls.
//
// Accounts are spread over the threads by their id: an account's listens all run on one thread,
// in order, and one account's burst of work holds up only the accounts that share its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillory::server {

class ListenHub
{
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    // `threads` 0: a few, by the machine's cores.
    explicit ListenHub(int threads = 0);
    ~ListenHub(); // stops the threads; tasks not yet run are dropped
    ListenHub(const ListenHub &) = delete;
    ListenHub &operator=(const ListenHub &) = delete;

    // The thread (0 .. threads()-1) whose queue serves `key`, a user's id.
    int shardOf(const std::string &key) const;
    int threads() const { return static_cast<int>(shards_.size()); }

    // After a commit: runs the watchers of this user, each on its own thread. A watcher whose
    // run is still waiting is not queued again: changes that come faster than it runs are
    // combined into one run.
    void changed(const std::string &uid);

    // `onChange` runs on thread `shard` after changed(uid) until unwatch().
    std::uint64_t watch(const std::string &uid, int shard, Task onChange);
    void unwatch(std::uint64_t id);

    // Runs `task` on thread `shard`, in the order posted there.
    void post(int shard, Task task);
    // Runs `task` on thread `shard` at `when`, unless cancelled first.
    std::uint64_t schedule(int shard, Clock::time_point when, Task task);
    void cancel(std::uint64_t timerId);

    // Takes one of a user's listens if its bounds allow it; false (nothing taken) otherwise.
    // Listens of callers without a verified address (and without a token: uid empty) share a
    // pool of their own, so they can never take what the server-wide bound keeps for the
    // verified accounts.
    bool reserve(const std::string &uid, bool verified, int maxPerAccount, int maxTotal);
    void release(const std::string &uid, bool verified);
    int listens() const; // both pools
    // The share of the server-wide bound open to unverified callers.
    static int unverifiedBound(int maxTotal);

private:
    struct Shard;
    struct Watcher
    {
        std::string uid;
        int shard = 0;
        std::shared_ptr<std::atomic<bool>> queued; // a run waits in the shard's queue
        std::shared_ptr<Task> onChange;
    };

    std::vector<std::unique_ptr<Shard>> shards_;

    mutable std::mutex mutex_; // the watchers and the bounds
    std::uint64_t nextWatch_ = 1;
    std::atomic<std::uint64_t> nextTimer_{1};
    std::unordered_map<std::uint64_t, Watcher> watchers_;
    std::unordered_multimap<std::string, std::uint64_t> watchersByUid_;
    std::unordered_map<std::string, int> perAccount_;
    int verifiedTotal_ = 0;
    int unverifiedTotal_ = 0;
};

} // namespace quillory::server

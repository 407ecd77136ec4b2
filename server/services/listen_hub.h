// The live listens' side of every write: the store announces, after each commit that changed
// what a user's listens see (their pastes, their account), the user's id here, and the hub wakes
// that user's listens. It also keeps the listens' bounds and runs their timers (heartbeats, token
// expiry) on one thread of its own, so an idle listen holds no thread and nothing polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

    ListenHub();
    ~ListenHub(); // stops the thread; tasks not yet run are dropped
    ListenHub(const ListenHub &) = delete;
    ListenHub &operator=(const ListenHub &) = delete;

    // After a commit: runs, on the hub's thread, the watchers of this user.
    void changed(const std::string &uid);

    // `onChange` runs on the hub's thread after each changed(uid) until unwatch().
    std::uint64_t watch(const std::string &uid, Task onChange);
    void unwatch(std::uint64_t id);

    // Runs `task` on the hub's thread, in the order posted.
    void post(Task task);
    // Runs `task` on the hub's thread at `when`, unless cancelled first.
    std::uint64_t schedule(Clock::time_point when, Task task);
    void cancel(std::uint64_t timerId);

    // Takes one of a user's listens if both bounds allow it; false (nothing taken) otherwise.
    bool reserve(const std::string &uid, int maxPerAccount, int maxTotal);
    void release(const std::string &uid);
    int listens() const;

private:
    void run();

    struct Watcher
    {
        std::string uid;
        Task onChange;
    };
    struct Due
    {
        Clock::time_point when;
        std::uint64_t id;
        bool operator>(const Due &other) const { return when > other.when; }
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t nextId_ = 1;
    std::vector<Task> queue_;
    std::unordered_map<std::uint64_t, Watcher> watchers_;
    std::unordered_multimap<std::string, std::uint64_t> watchersByUid_;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    std::unordered_map<std::uint64_t, Task> timers_;
    std::unordered_map<std::string, int> perAccount_;
    int total_ = 0;
    std::thread thread_;
};

} // namespace quillory::server

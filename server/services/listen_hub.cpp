/*
 * Runs posted tasks and one-shot timers on a fixed set of threads, and turns the announcement that
 * a user changed into at most one waiting run per watcher. A watcher's run goes through post()
 * into a shard's queue; that shard's loop takes due timers and queued tasks together as a batch
 * and runs them without its lock. The hub's mutex_ covers the watchers and the listen counts,
 * while each shard has a mutex for its queue and timers. changed() lets go of mutex_ before it
 * posts, so the two kinds of lock are not held together.
 */
#include "services/listen_hub.h"

#include "shared/log.h"

#include <algorithm>
#include <exception>

namespace quillory::server {

// One thread with its queue and timers.
struct ListenHub::Shard
{
    // A heap entry. With std::greater the priority_queue keeps the earliest time on top.
    struct Due
    {
        Clock::time_point when;
        std::uint64_t id;
        bool operator>(const Due &other) const { return when > other.when; }
    };

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Task> queue;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    // The tasks of timers still to run. An id that is in due but not here was cancelled.
    std::unordered_map<std::uint64_t, Task> timers;
    std::thread thread;

    void run()
    {
        std::unique_lock lock(mutex);
        std::vector<Task> batch;
        while (!stopping) {
            auto now = Clock::now();
            while (!due.empty() && due.top().when <= now) {
                auto found = timers.find(due.top().id);
                due.pop();
                if (found != timers.end()) {
                    batch.push_back(std::move(found->second));
                    timers.erase(found);
                }
            }
            // Posted tasks follow the due timers of this round and keep the order in which they
            // were posted.
            batch.insert(batch.end(), std::make_move_iterator(queue.begin()),
                         std::make_move_iterator(queue.end()));
            queue.clear();
            if (batch.empty()) {
                // Cancelled timers leave entries behind; drop them before sleeping on one.
                while (!due.empty() && !timers.count(due.top().id)) {
                    due.pop();
                }
                if (due.empty()) {
                    wake.wait(lock);
                } else {
                    wake.wait_until(lock, due.top().when);
                }
                continue;
            }
            // Tasks run unlocked, so a task may itself post, schedule or cancel on this shard.
            lock.unlock();
            for (auto &task : batch) {
                try {
                    task();
                } catch (const std::exception &e) {
                    Log::error(std::string("listen: ") + e.what());
                }
            }
            // Destroys what the tasks captured while the mutex is still free, so a destructor that
            // calls the hub cannot block on it.
            batch.clear();
            lock.lock();
        }
    }
};

namespace {

// Timer ids carry their thread in the low byte.
constexpr int kShardBits = 8;
constexpr int kMaxShards = 1 << kShardBits;

} // namespace

ListenHub::ListenHub(int threads)
{
    if (threads <= 0) {
        // 16 cores give 4 threads and 2 give 1; an unknown count, reported as 0, also gives 1.
        threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    }
    threads = std::min(threads, kMaxShards);
    for (int i = 0; i < threads; ++i) {
        shards_.push_back(std::make_unique<Shard>());
    }
    // Threads start once shards_ is complete: tasks read it without a lock, so it must not grow
    // afterwards.
    for (auto &shard : shards_) {
        shard->thread = std::thread([s = shard.get()] { s->run(); });
    }
}

ListenHub::~ListenHub()
{
    // Every shard is told to stop before the first join, so they wind down side by side.
    for (auto &shard : shards_) {
        {
            std::lock_guard lock(shard->mutex);
            shard->stopping = true;
        }
        shard->wake.notify_all();
    }
    for (auto &shard : shards_) {
        shard->thread.join();
    }
}

int ListenHub::shardOf(const std::string &key) const
{
    return static_cast<int>(std::hash<std::string>{}(key) % shards_.size());
}

void ListenHub::changed(const std::string &uid)
{
    std::vector<std::pair<int, Task>> runs;
    {
        std::lock_guard lock(mutex_);
        auto [begin, end] = watchersByUid_.equal_range(uid);
        for (auto it = begin; it != end; ++it) {
            const Watcher &w = watchers_.at(it->second);
            if (w.queued->exchange(true)) {
                continue; // its waiting run will see this change too
            }
            // The run shares ownership of the flag and the callback, so it stays valid if
            // unwatch() comes first; it may then still run once.
            runs.emplace_back(w.shard, [queued = w.queued, onChange = w.onChange] {
                queued->store(false); // a change from here on queues another run
                (*onChange)();
            });
        }
    }
    for (auto &[shard, task] : runs) {
        post(shard, std::move(task));
    }
}

std::uint64_t ListenHub::watch(const std::string &uid, int shard, Task onChange)
{
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextWatch_++;
    watchers_.emplace(id, Watcher{uid, shard, std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<Task>(std::move(onChange))});
    watchersByUid_.emplace(uid, id);
    return id;
}

void ListenHub::unwatch(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto found = watchers_.find(id);
    if (found == watchers_.end()) {
        return;
    }
    // A user can have several watchers under one key, so the entry to erase is found by its id.
    auto [begin, end] = watchersByUid_.equal_range(found->second.uid);
    for (auto it = begin; it != end; ++it) {
        if (it->second == id) {
            watchersByUid_.erase(it);
            break;
        }
    }
    watchers_.erase(found);
}

void ListenHub::post(int shard, Task task)
{
    Shard &s = *shards_.at(static_cast<size_t>(shard));
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(std::move(task));
    }
    s.wake.notify_one();
}

std::uint64_t ListenHub::schedule(int shard, Clock::time_point when, Task task)
{
    Shard &s = *shards_.at(static_cast<size_t>(shard));
    // Timer 5 on shard 2 becomes 5 * 256 + 2 = 1282. The counter starts at 1, so 0 is free to mean
    // "no timer".
    std::uint64_t id = (nextTimer_++ << kShardBits) | static_cast<std::uint64_t>(shard);
    bool earliest;
    {
        std::lock_guard lock(s.mutex);
        // The thread needs waking only when its present sleep would last too long.
        earliest = s.due.empty() || when < s.due.top().when;
        s.timers.emplace(id, std::move(task));
        s.due.push({when, id});
    }
    if (earliest) {
        s.wake.notify_one();
    }
    return id;
}

void ListenHub::cancel(std::uint64_t timerId)
{
    // Takes the shard back out of the id: 1282 & 255 = 2.
    size_t shard = timerId & (kMaxShards - 1);
    if (timerId == 0 || shard >= shards_.size()) {
        return;
    }
    Shard &s = *shards_[shard];
    std::lock_guard lock(s.mutex);
    s.timers.erase(timerId); // its entry in due is skipped when it comes up
}

int ListenHub::unverifiedBound(int maxTotal)
{
    // A total of 200 leaves 20 for unverified callers; a total of 5 still leaves 1.
    return std::max(1, maxTotal / 10);
}

bool ListenHub::reserve(const std::string &uid, bool verified, int maxPerAccount, int maxTotal)
{
    std::lock_guard lock(mutex_);
    int &total = verified ? verifiedTotal_ : unverifiedTotal_;
    int bound = verified ? maxTotal : unverifiedBound(maxTotal);
    if (total >= bound) {
        return false;
    }
    if (!uid.empty()) {
        // operator[] creates a missing count as 0; a refusal at that point removes it again, so
        // refused users leave no entries.
        int &mine = perAccount_[uid];
        if (mine >= maxPerAccount) {
            if (mine == 0) {
                perAccount_.erase(uid);
            }
            return false;
        }
        ++mine;
    }
    ++total;
    return true;
}

void ListenHub::release(const std::string &uid, bool verified)
{
    std::lock_guard lock(mutex_);
    if (!uid.empty()) {
        auto it = perAccount_.find(uid);
        if (it == perAccount_.end()) {
            return;
        }
        // The entry goes with the user's last listen, which keeps the map to users who hold one.
        if (--it->second == 0) {
            perAccount_.erase(it);
        }
    }
    --(verified ? verifiedTotal_ : unverifiedTotal_);
}

int ListenHub::listens() const
{
    std::lock_guard lock(mutex_);
    return verifiedTotal_ + unverifiedTotal_;
}

} // namespace quillory::server

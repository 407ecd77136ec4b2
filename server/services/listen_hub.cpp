/*
 * Runs callbacks one after another on a single thread that sleeps until a task is queued or a
 * timer falls due. Callers on other threads only edit the shared tables under one mutex and, where
 * needed, wake that thread; run() gathers the ready work into a batch and executes it with the
 * mutex released. A change to a user becomes ordinary queued tasks, one per watcher. The listen
 * counts share the mutex but never involve the thread.
 */
#include "services/listen_hub.h"

#include "shared/log.h"

#include <exception>

namespace quillory::server {

// The thread may start at once, so thread_ is declared last, after every member that run()
// touches.
ListenHub::ListenHub()
    : thread_([this] { run(); })
{}

ListenHub::~ListenHub()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ListenHub::changed(const std::string &uid)
{
    {
        std::lock_guard lock(mutex_);
        auto [begin, end] = watchersByUid_.equal_range(uid);
        if (begin == end) {
            return;
        }
        // Each callback is copied into the queue, so one queued before unwatch() still runs after
        // it, and two changes in a row queue it twice.
        for (auto it = begin; it != end; ++it) {
            queue_.push_back(watchers_.at(it->second).onChange);
        }
    }
    wake_.notify_one();
}

std::uint64_t ListenHub::watch(const std::string &uid, Task onChange)
{
    std::lock_guard lock(mutex_);
    // Watches and timers draw on the same counter, which starts at 1, so 0 is free to mean none.
    std::uint64_t id = nextId_++;
    watchers_.emplace(id, Watcher{uid, std::move(onChange)});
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
    auto [begin, end] = watchersByUid_.equal_range(found->second.uid);
    for (auto it = begin; it != end; ++it) {
        if (it->second == id) {
            watchersByUid_.erase(it);
            break;
        }
    }
    watchers_.erase(found);
}

void ListenHub::post(Task task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::uint64_t ListenHub::schedule(Clock::time_point when, Task task)
{
    std::uint64_t id;
    bool earliest;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // The thread already sleeps until the top entry: with one due in 10 s, a timer for 30 s
        // needs no wake, one for 5 s does.
        earliest = due_.empty() || when < due_.top().when;
        timers_.emplace(id, std::move(task));
        due_.push({when, id});
    }
    if (earliest) {
        wake_.notify_one();
    }
    return id;
}

void ListenHub::cancel(std::uint64_t timerId)
{
    std::lock_guard lock(mutex_);
    timers_.erase(timerId); // its entry in due_ is skipped when it comes up
}

bool ListenHub::reserve(const std::string &uid, int maxPerAccount, int maxTotal)
{
    std::lock_guard lock(mutex_);
    int &mine = perAccount_[uid];
    if (mine >= maxPerAccount || total_ >= maxTotal) {
        // The lookup above inserts a zero for a new user; a refusal removes it, so only users
        // holding listens keep an entry.
        if (mine == 0) {
            perAccount_.erase(uid);
        }
        return false;
    }
    ++mine;
    ++total_;
    return true;
}

void ListenHub::release(const std::string &uid)
{
    std::lock_guard lock(mutex_);
    auto it = perAccount_.find(uid);
    if (it == perAccount_.end()) {
        return;
    }
    if (--it->second == 0) {
        perAccount_.erase(it);
    }
    --total_;
}

int ListenHub::listens() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

void ListenHub::run()
{
    std::unique_lock lock(mutex_);
    std::vector<Task> batch;
    while (!stopping_) {
        auto now = Clock::now();
        while (!due_.empty() && due_.top().when <= now) {
            auto found = timers_.find(due_.top().id);
            due_.pop();
            if (found != timers_.end()) {
                batch.push_back(std::move(found->second));
                timers_.erase(found);
            }
        }
        batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.end()));
        queue_.clear();
        if (batch.empty()) {
            // Cancelled timers leave entries behind; drop them before sleeping on one.
            while (!due_.empty() && !timers_.count(due_.top().id)) {
                due_.pop();
            }
            if (due_.empty()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, due_.top().when);
            }
            continue;
        }
        // Tasks may call back into the hub, which would deadlock on this non-recursive mutex if it
        // were still held.
        lock.unlock();
        for (auto &task : batch) {
            try {
                task();
            } catch (const std::exception &e) {
                Log::error(std::string("listen: ") + e.what());
            }
        }
        batch.clear();
        lock.lock();
    }
}

} // namespace quillory::server

/*
 * Runs jobs on a fixed set of threads, giving turns to clients rather than to jobs. clients_ holds
 * each client's queue and running count, and turns_ names every client with queued jobs exactly
 * once: tryPost adds the name when the queue was empty, work puts it back while jobs remain.
 * mutex_ guards both, but jobs run without it.
 */
#include "net/fair_pool.h"

#include <algorithm>

namespace quillory::server {

FairPool::FairPool(std::size_t threads, std::size_t maxPerClient)
    : maxPerClient_(maxPerClient)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

FairPool::~FairPool()
{
    // After an explicit join() this finds no joinable thread and does nothing more.
    join();
}

bool FairPool::tryPost(const std::string &client, std::function<void()> &&job)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        Client &c = clients_[client];
        // Running jobs count too: with a limit of 2, one running and one queued refuse a third.
        if (c.queued.size() + c.running >= maxPerClient_) {
            if (c.queued.empty() && c.running == 0) {
                clients_.erase(client); // maxPerClient_ 0: keep no entry for nothing
            }
            return false;
        }
        if (c.queued.empty()) {
            turns_.push_back(client);
        }
        c.queued.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void FairPool::join()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void FairPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (turns_.empty()) {
            return; // stopping, and nothing is left to run
        }
        std::string name = std::move(turns_.front());
        turns_.pop_front();
        Client &client = clients_[name];
        std::function<void()> job = std::move(client.queued.front());
        client.queued.pop_front();
        ++client.running;
        if (!client.queued.empty()) {
            turns_.push_back(name); // its next job waits for every other client's turn
        }
        lock.unlock();
        job();
        job = nullptr; // the job's captures go before the lock is taken again
        lock.lock();
        // The entry still exists, as a running count above 0 keeps it from being erased.
        Client &after = clients_[name];
        if (--after.running == 0 && after.queued.empty()) {
            clients_.erase(name);
        }
    }
}

} // namespace quillory::server

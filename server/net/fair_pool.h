// A few threads for costly work (password hashing), shared out in turns among clients so that
// one client's burst cannot starve the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillory::server {

// Each client (a remote address) has a queue of its own; a free thread takes the next job of the
// next client in turn (round robin), so a newcomer waits for the jobs already running and at
// most one more of each other client, however many a flooding client has queued. A client may
// have only so many jobs queued or running at once; a further one is refused, so that a flood
// gets its answer at once instead of holding memory and connections.
class FairPool
{
public:
    FairPool(std::size_t threads, std::size_t maxPerClient);
    ~FairPool(); // join()
    FairPool(const FairPool &) = delete;
    FairPool &operator=(const FairPool &) = delete;

    // Queues `job` (which must not throw) for `client`, taking it only then; false, leaving
    // `job` untouched, when the client already has maxPerClient jobs queued or running, or
    // after join().
    bool tryPost(const std::string &client, std::function<void()> &&job);
    // Runs what is queued, then ends the threads. Further jobs are refused.
    void join();

private:
    struct Client
    {
        std::deque<std::function<void()>> queued;
        std::size_t running = 0;
    };
    void work();

    std::size_t maxPerClient_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Client> clients_;
    std::deque<std::string> turns_; // clients with queued jobs, in the order they are served
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace quillory::server

// The hashing pool in-process: jobs are served in turns among clients whatever order they were
// queued in, and a client's jobs in hand are bounded.
#include "net/fair_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace quillory::server;

namespace {

// Records the order jobs run in; a gate job holds the pool's one thread until opened, so that
// every other job is queued before any of them runs.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    std::promise<void> gateStarted;
    std::promise<void> gateOpen;

    std::function<void()> job(const std::string &name)
    {
        return [this, name] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
            changed.notify_all();
        };
    }
    std::function<void()> gate(const std::string &name)
    {
        return [this, name, open = gateOpen.get_future().share()] {
            gateStarted.set_value();
            open.wait();
            std::lock_guard lock(mutex);
            ran.push_back(name);
            changed.notify_all();
        };
    }
    void waitForRuns(size_t count)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ran.size() >= count; });
    }
};

TEST(FairPool, ServesClientsInTurns)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> posted; // clients, in the order their jobs are queued
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a newcomer waits for one job of the flood, not all of it",
         {"flood", "flood", "flood", "flood", "owner"},
         {"flood", "owner", "flood", "flood", "flood"}},
        {"three clients take turns",
         {"f", "f", "f", "a", "a", "b"},
         {"f", "a", "b", "f", "a", "f"}},
        {"one client alone keeps its order", {"x", "x", "x"}, {"x", "x", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        FairPool pool(1, 100);
        ASSERT_TRUE(pool.tryPost("gate", r.gate("gate")));
        r.gateStarted.get_future().wait();
        for (const auto &client : c.posted) {
            ASSERT_TRUE(pool.tryPost(client, r.job(client)));
        }
        r.gateOpen.set_value();
        pool.join();
        std::vector<std::string> expected = {"gate"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(r.ran, expected);
    }
}

TEST(FairPool, BoundsTheJobsOfEachClientInHand)
{
    Recorder r;
    FairPool pool(1, 2);
    ASSERT_TRUE(pool.tryPost("a", r.gate("a running")));
    r.gateStarted.get_future().wait();
    EXPECT_TRUE(pool.tryPost("a", r.job("a queued")));
    // One running and one queued: a third is refused and left with the caller.
    std::function<void()> refused = r.job("a refused");
    EXPECT_FALSE(pool.tryPost("a", std::move(refused)));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(pool.tryPost("b", r.job("b"))); // another client is not held by a's bound

    r.gateOpen.set_value();
    r.waitForRuns(3);
    // Finished jobs no longer count against the client.
    EXPECT_TRUE(pool.tryPost("a", r.job("a later")));
    pool.join();
    EXPECT_EQ(r.ran, (std::vector<std::string>{"a running", "a queued", "b", "a later"}));
    EXPECT_FALSE(pool.tryPost("a", r.job("after join")));
}

} // namespace

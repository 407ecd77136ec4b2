// The listen hub on its own: changes combined while a watcher waits to run, accounts on other
// threads going on while one thread is busy, and the bounds of the two pools.
#include "services/listen_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

using quillory::server::ListenHub;

namespace {

// Runs on `shard` and waits there until opened: what a long piece of an account's work does.
class Gate
{
public:
    Gate(ListenHub &hub, int shard)
    {
        std::promise<void> started;
        auto running = started.get_future();
        hub.post(shard, [this, &started] {
            started.set_value();
            open_.get_future().wait();
        });
        running.wait();
    }
    void open() { open_.set_value(); }

private:
    std::promise<void> open_;
};

// Waits until everything posted on `shard` before this call has run.
void drain(ListenHub &hub, int shard)
{
    std::promise<void> done;
    hub.post(shard, [&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(ListenHub, ChangesThatComeWhileAWatcherWaitsAreCombinedIntoOneRun)
{
    ListenHub hub(2);
    const int shard = hub.shardOf("alice");
    std::atomic<int> runs{0};
    hub.watch("alice", shard, [&runs] { ++runs; });

    Gate busy(hub, shard);
    for (int i = 0; i < 100; ++i) {
        hub.changed("alice");
    }
    busy.open();
    drain(hub, shard);
    EXPECT_EQ(runs.load(), 1);

    // A change after the run queues the next one.
    hub.changed("alice");
    drain(hub, shard);
    EXPECT_EQ(runs.load(), 2);
}

TEST(ListenHub, AnAccountOnAnotherThreadIsNotHeldUpByABusyOne)
{
    ListenHub hub(4);
    // Two accounts the hub puts on different threads.
    std::string busyUid = "account-0";
    std::string otherUid;
    for (int i = 1; otherUid.empty(); ++i) {
        std::string candidate = "account-" + std::to_string(i);
        if (hub.shardOf(candidate) != hub.shardOf(busyUid)) {
            otherUid = candidate;
        }
    }
    std::promise<void> woken;
    hub.watch(otherUid, hub.shardOf(otherUid), [&woken] { woken.set_value(); });

    Gate busy(hub, hub.shardOf(busyUid));
    hub.changed(otherUid);
    // Returns while the busy account's thread is still held.
    woken.get_future().wait();
    busy.open();
}

TEST(ListenHub, UnverifiedCallersHaveAPoolOfTheirOwn)
{
    ListenHub hub(1);
    const int maxTotal = 20; // a tenth for the unverified: 2
    ASSERT_EQ(ListenHub::unverifiedBound(maxTotal), 2);
    EXPECT_TRUE(hub.reserve("new-1", false, 10, maxTotal));
    EXPECT_TRUE(hub.reserve("", false, 10, maxTotal)); // no token at all
    EXPECT_FALSE(hub.reserve("new-2", false, 10, maxTotal));
    // The verified accounts still have all of theirs.
    for (int i = 0; i < maxTotal; ++i) {
        EXPECT_TRUE(hub.reserve("verified-" + std::to_string(i % 4), true, 10, maxTotal)) << i;
    }
    EXPECT_FALSE(hub.reserve("verified-0", true, 10, maxTotal));
    EXPECT_EQ(hub.listens(), maxTotal + 2);

    hub.release("", false);
    EXPECT_TRUE(hub.reserve("new-2", false, 10, maxTotal));
    // The per-account bound holds in either pool.
    hub.release("new-2", false);
    EXPECT_TRUE(hub.reserve("new-1", false, 2, maxTotal));
    EXPECT_FALSE(hub.reserve("new-1", false, 2, maxTotal));
}

} // namespace

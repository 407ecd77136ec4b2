// The Listen service driven in-process through a fake transport (services/rpc_call.h): it takes
// no further request while the peer is far behind in reading its answers, asks again when they
// drain, and gives an ended stream's listen back before anything else happens.
#include "app.h"
#include "firestore_listen.pb.h"
#include "services/listen_service.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace quillory::server;
using quillory::servertest::TempDir;
namespace v1 = google::firestore::v1;

namespace {

// The transport's side, as a test sees it: what was sent, how often the next request was asked
// for, and a pending() the test sets.
class FakeStream final : public RpcStream
{
public:
    void send(std::string message) override
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(message));
        changed_.notify_all();
    }
    std::size_t pending() const override
    {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    void requestNext() override
    {
        std::lock_guard lock(mutex_);
        ++requested_;
        changed_.notify_all();
    }
    void finish(RpcStatus status) override
    {
        std::lock_guard lock(mutex_);
        finished_ = status;
        changed_.notify_all();
    }

    void setPending(std::size_t bytes)
    {
        std::lock_guard lock(mutex_);
        pending_ = bytes;
    }
    // Waits until `count` messages were sent; the last of them.
    v1::ListenResponse waitForSent(size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sent_.size() >= count || finished_; });
        v1::ListenResponse r;
        if (sent_.size() >= count) {
            r.ParseFromString(sent_[count - 1]);
        }
        return r;
    }
    int requested() const
    {
        std::lock_guard lock(mutex_);
        return requested_;
    }
    void waitForRequested(int count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return requested_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::size_t pending_ = 0;
    int requested_ = 0;
    std::optional<RpcStatus> finished_;
};

class ListenServiceTest : public ::testing::Test
{
protected:
    ListenServiceTest()
        : dir_("listen-service")
        , app_(Config(), dir_.str())
        , service_(app_.config(), app_.accounts(), app_.store(), app_.documents(), app_.listenHub())
    {}

    // A Listen call without a token: every target is refused, which makes a small answer.
    std::shared_ptr<RpcCall> open(const std::shared_ptr<FakeStream> &stream)
    {
        RpcContext context;
        context.method = "/google.firestore.v1.Firestore/Listen";
        return service_.open(context, stream);
    }
    static std::string addTarget(int id)
    {
        v1::ListenRequest request;
        request.set_database("projects/demo-quillory/databases/(default)");
        request.mutable_add_target()->set_target_id(id);
        request.mutable_add_target()->mutable_documents()->add_documents(
            "projects/demo-quillory/databases/(default)/documents/users/someone");
        return request.SerializeAsString();
    }
    // Waits until the hub's threads ran everything posted so far.
    void settle()
    {
        for (int shard = 0; shard < app_.listenHub().threads(); ++shard) {
            std::promise<void> done;
            app_.listenHub().post(shard, [&done] { done.set_value(); });
            done.get_future().wait();
        }
    }

    TempDir dir_;
    App app_;
    ListenService service_;
};

TEST_F(ListenServiceTest, NoRequestIsTakenWhileThePeerIsFarBehindInReading)
{
    auto stream = std::make_shared<FakeStream>();
    auto call = open(stream);
    call->onMessage(addTarget(1));
    EXPECT_EQ(stream->waitForSent(1).target_change().target_ids(0), 1);
    stream->waitForRequested(1);

    // 4 MiB of answers wait for the peer: the next request is answered, but none more is read.
    stream->setPending(4 << 20);
    call->onMessage(addTarget(2));
    EXPECT_EQ(stream->waitForSent(2).target_change().target_ids(0), 2);
    settle();
    EXPECT_EQ(stream->requested(), 1);

    // Once the peer has read on, the call asks for the next.
    stream->setPending(0);
    call->onDrained();
    stream->waitForRequested(2);
    call->onCancel();
}

TEST_F(ListenServiceTest, AnEndedStreamGivesItsListenBackAtOnce)
{
    for (bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled by the peer" : "ended by the server");
        auto stream = std::make_shared<FakeStream>();
        auto call = open(stream);
        settle();
        ASSERT_EQ(app_.listenHub().listens(), 1);
        if (cancelled) {
            call->onCancel();
        } else {
            call->onHalfClose(); // ends the stream, OK
        }
        // No wait for the hub's threads: the listen is free when the call returns.
        EXPECT_EQ(app_.listenHub().listens(), 0);
    }
}

} // namespace

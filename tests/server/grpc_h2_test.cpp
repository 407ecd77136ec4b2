// The RPC port's transport in-process, serving a small service of the test's own: a real gRPC
// client's calls through it (messages both ways, statuses, sizes), and what it holds back: the
// requests a call has not asked for, and the answers a client does not read.
#include "h2_wire.h"
#include "net/grpc_h2_server.h"

#include "firestore_listen.grpc.pb.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace quillory::server;
using namespace quillory::servertest;
namespace v1 = google::firestore::v1;

namespace {

const std::string kListen = "/google.firestore.v1.Firestore/Listen";

// What the service saw, for the test thread to wait on.
struct Seen
{
    // Guards the fields below, which the server's io thread writes while the test thread reads
    // them. It is not recursive, so nothing that ends in add() may run while it is held.
    std::mutex mutex;
    std::condition_variable changed;
    // Events are appended and never removed, so waitFor() and count() also cover what happened
    // before they were called.
    std::vector<std::string> events;
    std::string authorization;
    std::size_t mostPending = 0;
    // The stream of the latest accepted call. It lets the test thread act on a call from outside,
    // as when it resumes one that is held.
    std::shared_ptr<RpcStream> last;

    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    void waitFor(const std::string &event)
    {
        // Returns at once if the event has already been recorded. There is no timeout: an event
        // that never comes blocks the test.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return std::count(events.begin(), events.end(), event) > 0; });
    }
    int count(const std::string &event)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// Listen requests answered one by one: a target change naming the request's target id, with a
// resume token of labels["size"] bytes; labels["finish"] = "CODE message" ends the call instead.
// labels["hold"]: the call asks for no further request. labels["flood"] = "N": N answers of
// 256 KiB at once.
class TestCall final : public RpcCall
{
public:
    TestCall(std::shared_ptr<RpcStream> stream, Seen &seen)
        : stream_(std::move(stream))
        , seen_(seen)
    {}
    // Messages come one at a time, and the next is delivered after requestNext(). The paths that
    // finish, flood or hold return without asking, which leaves later requests waiting in the
    // transport.
    void onMessage(std::string bytes) override
    {
        // Recorded before parsing, so the count is of messages delivered, whether or not they
        // parse.
        seen_.add("message");
        v1::ListenRequest request;
        if (!request.ParseFromString(bytes)) {
            return stream_->finish({kRpcInvalidArgument, "unparsable"});
        }
        const auto &labels = request.labels();
        if (auto it = labels.find("finish"); it != labels.end()) {
            // The label splits at its first space: "7 Missing or insufficient permissions." gives
            // code 7 and the rest as message. For "16 " the message is empty, and without a space
            // the whole label is the code, because substr accepts npos as a length.
            size_t space = it->second.find(' ');
            return stream_->finish(
                {std::stoi(it->second.substr(0, space)),
                 space == std::string::npos ? "" : it->second.substr(space + 1)});
        }
        if (auto it = labels.find("flood"); it != labels.end()) {
            // The answers are queued without waiting for the client to read them. With N = 64 that
            // is 16 MiB, far past the 2 MiB cap of the test that uses it.
            for (int i = 0, n = std::stoi(it->second); i < n; ++i) {
                v1::ListenResponse r;
                r.mutable_target_change()->set_resume_token(std::string(256 * 1024, 'f'));
                stream_->send(r.SerializeAsString());
                // Taken after send() has returned and released on each pass, so the stream is not
                // called with the mutex held.
                std::lock_guard lock(seen_.mutex);
                seen_.mostPending = std::max(seen_.mostPending, stream_->pending());
            }
            return;
        }
        v1::ListenResponse r;
        r.mutable_target_change()->add_target_ids(request.add_target().target_id());
        if (auto it = labels.find("size"); it != labels.end()) {
            r.mutable_target_change()->set_resume_token(std::string(std::stoul(it->second), 'r'));
        }
        stream_->send(r.SerializeAsString());
        if (!labels.count("hold")) {
            stream_->requestNext();
        }
    }
    // The client has finished sending, and the call is closed with OK. This is what lets a
    // client's WritesDone lead to a successful Finish.
    void onHalfClose() override
    {
        seen_.add("half-close");
        stream_->finish({kRpcOk, ""});
    }
    void onDrained() override {}
    void onCancel() override { seen_.add("cancel"); }

private:
    std::shared_ptr<RpcStream> stream_;
    // A reference to the Seen inside InProcess, which therefore has to outlive the calls.
    Seen &seen_;
};

class InProcess
{
public:
    // The work guard keeps io_.run() from returning while there is nothing to do, for example
    // before the first client connects.
    explicit InProcess(GrpcH2Server::Options options = {})
        : work_(boost::asio::make_work_guard(io_))
    {
        options.host = "127.0.0.1";
        // Port 0 lets the system pick a free port, so tests can run side by side; port() reports
        // the one chosen. Host and port are overwritten here whatever the caller passed, and the
        // other options are kept.
        options.port = 0;
        server_ = std::make_unique<GrpcH2Server>(
            io_, options, [this](const RpcContext &context, std::shared_ptr<RpcStream> stream) {
                // A null call tells the transport that the method is not served. The client then
                // gets UNIMPLEMENTED, as the test with the Commit path checks.
                if (context.method != kListen) {
                    return std::shared_ptr<RpcCall>();
                }
                {
                    std::lock_guard lock(seen.mutex);
                    // The key is in lower case because HTTP/2 header names are.
                    auto found = context.metadata.find("authorization");
                    seen.authorization = found == context.metadata.end() ? "" : found->second;
                    seen.last = stream;
                }
                return std::shared_ptr<RpcCall>(std::make_shared<TestCall>(stream, seen));
            });
        // Started before the io thread exists, so the port is known by the time the constructor
        // returns and a client can connect at once.
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~InProcess()
    {
        // The order matters. The server is stopped while the io thread still runs, then the guard
        // is released so that run() can return, and then the thread is joined. Joining first would
        // wait forever, and destroying an unjoined thread terminates the program.
        server_->stop();
        work_.reset();
        thread_.join();
    }
    int port() const { return server_->port(); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port()); }

    // Declared before io_ and server_, and so destroyed after them: handlers or calls released
    // with those still hold references to it.
    Seen seen;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<GrpcH2Server> server_;
    std::thread thread_;
};

// The labels are the commands that TestCall reads. It does not look at "pad", which merely makes a
// request larger.
v1::ListenRequest request(int targetId, std::map<std::string, std::string> labels = {})
{
    v1::ListenRequest r;
    r.mutable_add_target()->set_target_id(targetId);
    for (auto &[k, v] : labels) {
        (*r.mutable_labels())[k] = v;
    }
    return r;
}

struct RealClient
{
    explicit RealClient(const InProcess &server)
        : channel(grpc::CreateChannel(server.target(), grpc::InsecureChannelCredentials()))
        , stub(v1::Firestore::NewStub(channel))
    {
        // Metadata must be in the context before Listen starts the call. The context serves that
        // one call, so a RealClient stands for a single Listen.
        context.AddMetadata("authorization", "Bearer abc");
        stream = stub->Listen(&context);
    }
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<v1::Firestore::Stub> stub;
    // Declared before the stream, so that the stream is destroyed first; it uses the context for
    // as long as it lives.
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<v1::ListenRequest, v1::ListenResponse>> stream;
};

TEST(GrpcH2, ARealClientsMessagesGoBothWaysInOrderAndItsHalfCloseEndsTheCall)
{
    InProcess server;
    RealClient client(server);
    // All three are written before anything is read, so the order of the answers shows that the
    // requests queued up and were handled in turn.
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(client.stream->Write(request(id)));
    }
    for (int id = 1; id <= 3; ++id) {
        v1::ListenResponse r;
        ASSERT_TRUE(client.stream->Read(&r));
        ASSERT_EQ(r.target_change().target_ids_size(), 1);
        EXPECT_EQ(r.target_change().target_ids(0), id);
    }
    // Larger than any window on the way, both ways.
    ASSERT_TRUE(client.stream->Write(
        request(4, {{"size", std::to_string(3 << 20)}, {"pad", std::string(900 * 1024, 'p')}})));
    v1::ListenResponse large;
    ASSERT_TRUE(client.stream->Read(&large));
    // 3 MiB is well above the 65,535 bytes of an initial HTTP/2 window, yet below the 4 MiB a gRPC
    // client accepts by default, so the answer needs window updates but no change to the channel.
    EXPECT_EQ(large.target_change().resume_token().size(), 3u << 20);
    client.stream->WritesDone();
    v1::ListenResponse none;
    EXPECT_FALSE(client.stream->Read(&none));
    grpc::Status status = client.stream->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(server.seen.authorization, "Bearer abc");
    EXPECT_EQ(server.seen.count("half-close"), 1);
}

TEST(GrpcH2, TheServicesStatusReachesARealClientWithItsMessage)
{
    struct Case
    {
        bool answerFirst; // trailers after a message, or trailers only
        int code;
        std::string message;
    };
    // The third message tests the encoding of grpc-message, which is percent-encoded in the
    // trailers: the percent sign travels as %25 and the line break as %0A. Sent raw, a line break
    // would not be a valid header value.
    const std::vector<Case> cases = {
        {false, 7, "Missing or insufficient permissions."},
        {true, 7, "Missing or insufficient permissions."},
        {false, 3, "Ce n'est pas 100% sûr: \"quoted\"\nnext line"},
        {true, 16, ""},
    };
    InProcess server;
    for (const Case &c : cases) {
        RealClient client(server);
        if (c.answerFirst) {
            ASSERT_TRUE(client.stream->Write(request(1)));
            v1::ListenResponse r;
            ASSERT_TRUE(client.stream->Read(&r));
        }
        // The result of Write is not checked, since what counts is the status that the call ends
        // with.
        client.stream->Write(request(2, {{"finish", std::to_string(c.code) + " " + c.message}}));
        v1::ListenResponse r;
        EXPECT_FALSE(client.stream->Read(&r));
        grpc::Status status = client.stream->Finish();
        EXPECT_EQ(status.error_code(), c.code) << c.message;
        EXPECT_EQ(status.error_message(), c.message);
    }
}

TEST(GrpcH2, RequestsTooLargeOrForAnotherMethodAreRefusedWithAStatus)
{
    GrpcH2Server::Options options;
    options.maxMessageBytes = 64 * 1024;
    InProcess server(options);
    {
        RealClient client(server);
        // The padding alone is 66,560 bytes against a limit of 65,536. Write may fail or succeed,
        // depending on how soon the server ends the call, so its result is left out.
        client.stream->Write(request(1, {{"pad", std::string(65 * 1024, 'p')}}));
        v1::ListenResponse r;
        EXPECT_FALSE(client.stream->Read(&r));
        EXPECT_EQ(client.stream->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
    h2::Client raw(server.port());
    // The headers also end the stream, so the server has to refuse on the path alone, without
    // waiting for a message.
    raw.send(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1,
                       h2::requestBlock("/google.firestore.v1.Firestore/Commit")));
    auto answer = raw.readUntil([](const h2::Frame &f) { return f.type == h2::kHeaders; });
    ASSERT_TRUE(answer);
    // 12 is UNIMPLEMENTED. It is looked for in the first HEADERS frame, because a call refused
    // without a message is answered with trailers only.
    EXPECT_EQ(answer->header("grpc-status"), "12");
}

// A call that has not asked for its next request does not get it, and its window stays shut:
// a client cannot pile requests up in the server while the earlier ones wait.
TEST(GrpcH2, ACallThatWaitsStopsTakingRequestsUntilItAsksAgain)
{
    InProcess server;
    h2::Client raw(server.port());
    ASSERT_TRUE(raw.roundTrip());
    raw.send(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::requestBlock(kListen)));
    std::string first = h2::message(request(1, {{"hold", "1"}}).SerializeAsString());
    std::string next =
        h2::message(request(2, {{"pad", std::string(4000, 'p')}}).SerializeAsString());
    // The whole initial window: the held request, then as many more as fit.
    size_t window = 65535;
    std::string data = first;
    int more = 0;
    // Counts whole messages only. At a little over 4,000 bytes each, 16 fit behind the short first
    // one.
    for (; data.size() + next.size() <= window; ++more) {
        data += next;
    }
    // 16,384 bytes is the largest frame a peer must accept by default. The cuts ignore message
    // boundaries, so the server also has to join messages that span frames.
    for (size_t at = 0; at < data.size(); at += 16384) {
        raw.send(h2::frame(h2::kData, 0, 1, data.substr(at, 16384)));
    }
    server.seen.waitFor("message");
    // The round trips give the server the chance to act on all the data sent, so that a wrongly
    // delivered request or an early window update would show in the checks below.
    ASSERT_TRUE(raw.roundTrip());
    ASSERT_TRUE(raw.roundTrip());
    auto granted = [&] {
        std::uint64_t sum = 0;
        for (const auto &f : raw.seen()) {
            if (f.type == h2::kWindowUpdate && f.stream == 1) {
                // The top bit of the increment is reserved and masked off. Updates on stream 0 are
                // not counted, because the connection's window may be refilled without letting
                // this call take more.
                sum += f.u32(0) & 0x7fffffff;
            }
        }
        return sum;
    };
    EXPECT_EQ(server.seen.count("message"), 1);
    // At most the bytes of the one message consumed may be given back; more would mean that the
    // waiting requests had been credited as well.
    EXPECT_LE(granted(), first.size());

    // Asked again: it takes the next request, and the window opens for more.
    {
        std::lock_guard lock(server.seen.mutex);
        // Called with the mutex held, so requestNext() must not deliver a message before it
        // returns: onMessage takes the same mutex through add().
        server.seen.last->requestNext();
    }
    // One push is enough. The queued requests carry no "hold", so TestCall asks for the next after
    // each of them until all have been delivered.
    while (server.seen.count("message") < 1 + more) {
        raw.roundTrip();
    }
    ASSERT_TRUE(raw.roundTrip());
    EXPECT_GT(granted(), first.size());
}

// A client that never reads (its window is 0) cannot make the server hold more than the cap:
// the call is ended with UNAVAILABLE and what it had not read is dropped.
TEST(GrpcH2, ACallWhoseClientDoesNotReadIsEndedAtTheOutboxCap)
{
    GrpcH2Server::Options options;
    options.outboxCapBytes = 2 * 1024 * 1024;
    InProcess server(options);
    // A window of 0 stops DATA frames but not HEADERS, which are outside flow control. The closing
    // status can therefore still reach a client that takes no data.
    h2::Client raw(server.port(), h2::settings({{h2::kInitialWindowSize, 0}}));
    raw.send(h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2::requestBlock(kListen)));
    raw.send(
        h2::frame(h2::kData, 0, 1, h2::message(request(1, {{"flood", "64"}}).SerializeAsString())));
    // END_STREAM tells the trailers apart from response headers that may have been sent earlier.
    auto trailers = raw.readUntil([](const h2::Frame &f) {
        return f.type == h2::kHeaders && f.stream == 1 && (f.flags & h2::kEndStream);
    });
    ASSERT_TRUE(trailers);
    // 14 is UNAVAILABLE.
    EXPECT_EQ(trailers->header("grpc-status"), "14");
    server.seen.waitFor("cancel");
    // A last exchange, so that DATA sent around the end of the call would be among the frames seen
    // before they are searched.
    ASSERT_TRUE(raw.roundTrip());
    for (const auto &f : raw.seen()) {
        EXPECT_NE(f.type, h2::kData) << "a DATA frame through a window of 0";
    }
}

// The advertised limit holds: with as many calls open as it allows, one more is refused, and
// the calls already open are not.
TEST(GrpcH2, OneCallMoreThanAdvertisedIsRefused)
{
    GrpcH2Server::Options options;
    options.maxConcurrentStreams = 10;
    InProcess server(options);
    h2::Client raw(server.port());
    auto settings = raw.readUntil(
        [](const h2::Frame &f) { return f.type == h2::kSettings && !(f.flags & h2::kAck); });
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->setting(h2::kMaxConcurrentStreams), 10u);
    ASSERT_TRUE(raw.roundTrip()); // our ACK of them is in
    // Client streams have odd ids, so the loop opens eleven calls, 1 to 21. None carries
    // END_STREAM, so all of them are still open when the eleventh arrives.
    for (std::uint32_t id = 1; id <= 2 * 11 - 1; id += 2) {
        raw.send(h2::frame(h2::kHeaders, h2::kEndHeaders, id, h2::requestBlock(kListen)));
    }
    auto refused = raw.readUntil(
        [](const h2::Frame &f) { return f.type == h2::kGoaway || f.type == h2::kRstStream; });
    ASSERT_TRUE(refused);
    if (refused->type == h2::kGoaway) {
        // The id in a GOAWAY is the last stream the server took on. The tenth call is stream 2 *
        // 10 - 1 = 19; a lower id would tell the client that calls already open had been dropped.
        EXPECT_EQ(refused->u32(0) & 0x7fffffff, 19u) << "GOAWAY must keep the 10 calls it took";
    } else {
        EXPECT_EQ(refused->stream, 21u);
    }
}

// Frames no client may send end the connection (GOAWAY, or at once); the server goes on serving.
TEST(GrpcH2, MalformedFramesEndOnlyTheirConnection)
{
    struct Case
    {
        const char *name;
        std::string bytes;
        bool preface = true;
    };
    // A valid header block, so that in the rows that use it the fault lies in the frame's id,
    // order or size and not in the headers.
    const std::string block = h2::requestBlock(kListen);
    const std::vector<Case> cases = {
        {"not HTTP/2 at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"DATA on stream 0", h2::frame(h2::kData, 0, 0, "abc")},
        {"HEADERS on a server's stream id", h2::frame(h2::kHeaders, h2::kEndHeaders, 2, block)},
        {"a frame over the maximum size", h2::frame(h2::kHeaders, h2::kEndHeaders, 1, block) +
                                              h2::frame(h2::kData, 0, 1, std::string(16385, 'x'))},
        {"WINDOW_UPDATE of 0", h2::frame(h2::kWindowUpdate, 0, 0, h2::u32(0))},
        {"SETTINGS of 7 bytes", h2::frame(h2::kSettings, 0, 0, std::string(7, '\0'))},
        {"PING of 7 bytes", h2::frame(h2::kPing, 0, 0, std::string(7, '\0'))},
        {"HPACK that does not decode",
         h2::frame(h2::kHeaders, h2::kEndHeaders, 1, std::string(12, '\xff'))},
        {"CONTINUATION without HEADERS", h2::frame(h2::kContinuation, h2::kEndHeaders, 1, block)},
        {"RST_STREAM on an idle stream", h2::frame(h2::kRstStream, 0, 5, h2::u32(8))},
        {"a stream id that goes back", h2::frame(h2::kHeaders, h2::kEndHeaders, 5, block) +
                                           h2::frame(h2::kHeaders, h2::kEndHeaders, 3, block)},
    };
    // One server takes all the cases in turn, so a case that brought it down would also fail the
    // ones after it and the real client at the end.
    InProcess server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h2::Client raw(server.port(), c.bytes, c.preface);
        // The result is ignored because a GOAWAY is optional: the connection may simply close.
        // What must hold is that nothing more can be read afterwards.
        raw.readUntil([](const h2::Frame &f) { return f.type == h2::kGoaway; });
        EXPECT_FALSE(raw.read()) << "the connection is still open";
    }
    RealClient client(server);
    ASSERT_TRUE(client.stream->Write(request(1)));
    v1::ListenResponse r;
    EXPECT_TRUE(client.stream->Read(&r));
}

} // namespace

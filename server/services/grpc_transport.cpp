#include "services/grpc_transport.h"

#include "shared/config.h"

#include <grpcpp/generic/async_generic_service.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quillory::server {

namespace {

// The size of the Listen port's reads while a connection is quiet (bytes).
constexpr int kListenReadChunk = 256;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string toString(const grpc::ByteBuffer &buffer)
{
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Dump(&slices).ok()) {
        return out;
    }
    out.reserve(buffer.Length());
    for (const auto &slice : slices) {
        out.append(reinterpret_cast<const char *>(slice.begin()), slice.size());
    }
    return out;
}

// One call: gRPC's reactor on one side, the service's RpcCall on the other.
class Reactor final : public grpc::ServerGenericBidiReactor,
                      public RpcStream,
                      public std::enable_shared_from_this<Reactor>
{
public:
    void start(grpc::GenericCallbackServerContext *context, const RpcOpen &open,
               std::shared_ptr<Reactor> self)
    {
        self_ = std::move(self);
        RpcContext rpc;
        rpc.method = context->method();
        for (const auto &[name, value] : context->client_metadata()) {
            rpc.metadata.emplace(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
        }
        rpc.peer = context->peer();
        auto call = open(rpc, shared_from_this());
        std::lock_guard lock(mutex_);
        if (!call) {
            finishing_ = finishCalled_ = true;
            Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                "Method " + rpc.method + " is not served here."));
            return;
        }
        call_ = std::move(call);
        if (!finishing_) {
            reading_ = true;
            StartRead(&incoming_);
        }
    }

    // RpcStream

    void send(std::string message) override
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || done_) {
            return;
        }
        pending_ += message.size();
        grpc::Slice slice(std::move(message));
        outbox_.emplace_back(&slice, 1);
        if (!writing_) {
            writing_ = true;
            StartWrite(&outbox_.front());
        }
    }

    std::size_t pending() const override
    {
        std::lock_guard lock(mutex_);
        return pending_;
    }

    void requestNext() override
    {
        std::lock_guard lock(mutex_);
        if (reading_ || halfClosed_ || finishing_ || done_) {
            return;
        }
        reading_ = true;
        StartRead(&incoming_);
    }

    void finish(RpcStatus status) override
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || done_) {
            return;
        }
        finishing_ = true;
        status_ = grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
        if (!writing_) {
            finishCalled_ = true;
            Finish(status_);
        }
    }

    // gRPC's reactions

    void OnReadDone(bool ok) override
    {
        std::shared_ptr<RpcCall> call;
        std::string message;
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
            if (!ok) {
                halfClosed_ = true;
            } else {
                message = toString(incoming_);
                incoming_.Clear();
            }
            if (!finishing_) {
                call = call_;
            }
        }
        if (!call) {
            return;
        }
        if (ok) {
            call->onMessage(std::move(message));
        } else {
            call->onHalfClose();
        }
    }

    void OnWriteDone(bool ok) override
    {
        std::shared_ptr<RpcCall> drained;
        {
            std::lock_guard lock(mutex_);
            bool wasHigh = pending_ >= GrpcTransport::kLowWater;
            pending_ -= outbox_.front().Length();
            outbox_.pop_front();
            if (!ok) {
                // The peer is gone: what is still queued can no longer reach it.
                outbox_.clear();
                pending_ = 0;
                if (!finishing_) {
                    finishing_ = true;
                    status_ = grpc::Status(grpc::StatusCode::CANCELLED, "the stream broke");
                }
            }
            if (!outbox_.empty()) {
                StartWrite(&outbox_.front());
            } else {
                writing_ = false;
                if (finishing_ && !finishCalled_) {
                    finishCalled_ = true;
                    Finish(status_);
                }
            }
            if (wasHigh && pending_ < GrpcTransport::kLowWater && !finishing_) {
                drained = call_;
            }
        }
        if (drained) {
            drained->onDrained();
        }
    }

    void OnCancel() override { cancel(); }

    void OnDone() override
    {
        cancel(); // a call that ends without its service having finished it was cut off
        std::lock_guard lock(mutex_);
        done_ = true;
        outbox_.clear();
        pending_ = 0;
        self_.reset(); // the service may still hold the RpcStream; it is inert from here
    }

private:
    void cancel()
    {
        std::shared_ptr<RpcCall> call;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            bool finishedByService = finishing_ && status_.error_code() != grpc::CANCELLED;
            finishing_ = true;
            if (!finishedByService) {
                call = std::move(call_);
            }
            call_.reset();
        }
        if (call) {
            call->onCancel();
        }
    }

    // Recursive: gRPC may run a reaction inline, on the thread that started the operation.
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Reactor> self_; // until OnDone
    std::shared_ptr<RpcCall> call_; // until the call ends
    grpc::ByteBuffer incoming_;
    // A list, not a deque: an empty deque already holds a 512-byte block, and nearly every
    // call is idle with nothing queued.
    std::list<grpc::ByteBuffer> outbox_;
    std::size_t pending_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool halfClosed_ = false;
    bool finishing_ = false;
    bool finishCalled_ = false;
    bool cancelled_ = false;
    bool done_ = false;
    grpc::Status status_;
};

} // namespace

class GrpcTransport::Service final : public grpc::CallbackGenericService
{
public:
    explicit Service(RpcOpen open)
        : open_(std::move(open))
    {}

    grpc::ServerGenericBidiReactor *
    CreateReactor(grpc::GenericCallbackServerContext *context) override
    {
        auto reactor = std::make_shared<Reactor>();
        reactor->start(context, open_, reactor);
        return reactor.get();
    }

private:
    RpcOpen open_;
};

void prepareListenTransport()
{
    // gRPC 1.51 reads a socket into buffers of at least 8 kB ("tcp_read_chunks"), whatever the
    // read chunk size asks, and each idle connection keeps one waiting: a quarter of an idle
    // listen's memory. Turned off here unless the operator set gRPC's experiments themselves.
    // gRPC reads this once, at its first use, so this runs before anything else of gRPC.
    ::setenv("GRPC_EXPERIMENTS", "-tcp_read_chunks", 0);
}

GrpcTransport::GrpcTransport(RpcOpen open, const std::string &address, const Config &config)
    : service_(std::make_unique<Service>(std::move(open)))
{
    std::shared_ptr<grpc::ServerCredentials> credentials;
    if (!config.tlsCert.empty() && !config.tlsKey.empty()) {
        grpc::SslServerCredentialsOptions options;
        options.pem_key_cert_pairs.push_back({readFile(config.tlsKey), readFile(config.tlsCert)});
        credentials = grpc::SslServerCredentials(options);
    } else {
        credentials = grpc::InsecureServerCredentials();
    }
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(address, credentials, &port);
    builder.RegisterCallbackGenericService(service_.get());
    // Requests carry a target or a write each; nothing larger is needed.
    builder.SetMaxReceiveMessageSize(1 << 20);
    // What an idle listen costs is mostly gRPC's: its call arena (about 12 kB, fixed) and, per
    // connection, the transport and the read buffer that waits on the socket. Requests are small,
    // so a small first read is enough; the read size still grows at once when a client sends more.
    builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, kListenReadChunk);
    server_ = builder.BuildAndStart();
    if (!server_ || port == 0) {
        throw std::runtime_error("cannot serve the Listen stream on " + address);
    }
    endpoint_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
}

GrpcTransport::~GrpcTransport()
{
    // Open listens end at once (CANCELLED); their clients listen again elsewhere.
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
}

} // namespace quillory::server

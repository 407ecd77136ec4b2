// One streaming call of an RPC method, between a service and the transport that carries it. The
// transport frames and flow-controls the messages; the service sees whole serialized messages and
// decides when it wants the next one, so a client that sends faster than it is served is held
// back by the transport instead of being buffered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillory::server {

// Status codes as the RPC protocol numbers them.
enum class RpcCode : int {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

struct RpcContext
{
    std::string method; // "/package.Service/Method"
    // Request metadata with lower-case names (binary "-bin" values as sent, not decoded).
    std::multimap<std::string, std::string> metadata;
    std::string peer; // "127.0.0.1:53412"
    // When the client's grpc-timeout runs out, if it sent one.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // The first value of `name`, or empty.
    std::string header(const std::string &name) const
    {
        auto it = metadata.find(name);
        return it == metadata.end() ? std::string() : it->second;
    }
};

// The transport's half. Thread-safe: any thread may call it, at any time, also after the call
// has ended (then it does nothing).
class RpcStream
{
public:
    virtual ~RpcStream() = default;
    // Queues one serialized response message. A listener whose queue stays over the transport's
    // cap is ended (UNAVAILABLE) and its queue dropped: it can listen again from where it was.
    virtual void send(std::string message) = 0;
    // Bytes queued for this call and not yet written to the connection.
    virtual std::size_t pending() const = 0;
    // Asks for the next request message (RpcCall::onMessage, or onHalfClose at the end). The
    // transport reads nothing of this call until asked: the first request too needs it.
    virtual void requestNext() = 0;
    // Ends the call with a status once what is queued has been written.
    virtual void finish(RpcCode code, std::string message = {}) = 0;
};

// The service's half. The transport calls it from its own threads, one call at a time per call.
class RpcCall
{
public:
    virtual ~RpcCall() = default;
    virtual void onMessage(std::string message) = 0;
    // The client will send nothing more.
    virtual void onHalfClose() = 0;
    // Everything queued with send() has been written (pending() is 0).
    virtual void onDrained() = 0;
    // The call ended before finish(): the client cancelled, the connection broke, the deadline
    // passed or the server stops. Nothing sent after it reaches the client.
    virtual void onCancel() = 0;
};

// Opens a call for a new request stream; nullptr: the method is not served (UNIMPLEMENTED).
using RpcOpen = std::function<std::shared_ptr<RpcCall>(const RpcContext &context,
                                                       std::shared_ptr<RpcStream> stream)>;

} // namespace quillory::server

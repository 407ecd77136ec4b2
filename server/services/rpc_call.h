// One RPC between the server's transport and a service, whatever carries it: the transport owns
// the connection and gRPC's framing (a message per length prefix, status in trailers) and hands
// each call's messages, serialized, to the service that opened it. The service answers through
// the call's RpcStream and never touches the connection.
//
// The rules both sides keep:
// - The transport delivers a call's first request message on its own, and each further one only
//   after the service asked for it with requestNext(): a busy service holds at most one unread
//   request per call, and the transport stops reading a call whose service is not ready.
// - Every RpcStream member may be called from any thread, also after the call has ended (it is
//   then a no-op). RpcCall's handlers run on a transport thread and must not block: a service
//   posts its work elsewhere.
// - finish() sends what was already queued, then the trailers; after onCancel() nothing reaches
//   the peer and finish() does nothing. After finish() or onCancel() the transport calls no
//   handler again, and drops its reference to the RpcCall.
// - The transport counts the bytes it holds for a call in pending(); when they fall back under
//   its low-water mark after having been at or above it, it calls onDrained(). The mark is
//   256 kB: a service that holds back work while pending() is at or above a mark of its own
//   picks one at or above it, or it may never hear onDrained().
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillory::server {

// gRPC's status codes.
enum RpcCode : int
{
    kRpcOk = 0,
    kRpcCancelled = 1,
    kRpcUnknown = 2,
    kRpcInvalidArgument = 3,
    kRpcDeadlineExceeded = 4,
    kRpcNotFound = 5,
    kRpcAlreadyExists = 6,
    kRpcPermissionDenied = 7,
    kRpcResourceExhausted = 8,
    kRpcFailedPrecondition = 9,
    kRpcAborted = 10,
    kRpcOutOfRange = 11,
    kRpcUnimplemented = 12,
    kRpcInternal = 13,
    kRpcUnavailable = 14,
    kRpcDataLoss = 15,
    kRpcUnauthenticated = 16,
};

struct RpcStatus
{
    int code = 0; // an RpcCode
    std::string message;
};

struct RpcContext
{
    std::string method;                               // "/google.firestore.v1.Firestore/Listen"
    std::multimap<std::string, std::string> metadata; // names in lower case
    std::string peer;                                 // for the log: "ipv4:127.0.0.1:50312"
};

// The transport's side of one call.
class RpcStream
{
public:
    virtual ~RpcStream() = default;
    virtual void send(std::string message) = 0; // one serialized response
    virtual std::size_t pending() const = 0;    // bytes queued, not yet taken by the peer
    virtual void requestNext() = 0;             // ready for the next request message
    virtual void finish(RpcStatus status) = 0;  // trailers; nothing more is sent
};

// The service's side of one call.
class RpcCall
{
public:
    virtual ~RpcCall() = default;
    virtual void onMessage(std::string message) = 0;
    virtual void onHalfClose() = 0; // the peer sends nothing more
    virtual void onDrained() = 0;   // pending() fell back under the transport's low-water mark
    virtual void onCancel() = 0;    // peer reset or connection gone; finish() is then a no-op
};

// Opens the service's side of a call, or nullptr for a method it does not serve (the transport
// then answers UNIMPLEMENTED). Runs on a transport thread and must not block.
using RpcOpen =
    std::function<std::shared_ptr<RpcCall>(const RpcContext &, std::shared_ptr<RpcStream>)>;

} // namespace quillory::server

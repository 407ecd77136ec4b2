// Serves RpcCalls (services/rpc_call.h) on gRPC's own server, through its generic callback API:
// every method reaches `open` with its messages serialized.
#pragma once

#include "services/rpc_call.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace quillory::server {

struct Config;

// Sets gRPC's process-wide options for the Listen port. Call at the start of main, before any
// other use of gRPC: gRPC reads them once.
void prepareListenTransport();

class GrpcTransport
{
public:
    // Serves `open` on `address` ("HOST:PORT"; port 0 picks a free one), with TLS from the
    // config's certificate and key when both are set. Throws std::runtime_error when the address
    // cannot be bound.
    GrpcTransport(RpcOpen open, const std::string &address, const Config &config);
    ~GrpcTransport(); // ends open calls at once (CANCELLED)

    const std::string &endpoint() const { return endpoint_; } // "HOST:PORT" as bound

    // The low-water mark of each call's pending bytes (see RpcCall::onDrained).
    static constexpr std::size_t kLowWater = 256 * 1024;

    class Service;

private:
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    std::string endpoint_;
};

} // namespace quillory::server

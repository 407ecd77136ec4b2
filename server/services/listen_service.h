// Firestore's real-time Listen stream (google.firestore.v1.Firestore/Listen over gRPC) for the
// query the program keeps live: the newest pastes of the caller's own account. Each stream is a
// callback reactor, so an idle listen holds no thread: the listen hub wakes it when the user's
// pastes or account change, and for its heartbeat and the end of its ID token.
#pragma once

#include "firestore_listen.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace quillory::server {

class Accounts;
class Documents;
class ListenHub;
class Store;
struct Config;

class ListenService final : public google::firestore::v1::Firestore::CallbackService
{
public:
    ListenService(const Config &config, Accounts &accounts, Store &store, Documents &documents,
                  ListenHub &hub);
    ~ListenService() override;

    grpc::ServerBidiReactor<google::firestore::v1::ListenRequest,
                            google::firestore::v1::ListenResponse> *
    Listen(grpc::CallbackServerContext *context) override;

    struct Parts;

private:
    std::shared_ptr<Parts> parts_;
};

// Sets gRPC's process-wide options for the Listen port. Call at the start of main, before any
// other use of gRPC: gRPC reads them once.
void prepareListenTransport();

// Serves `service` on `address` ("HOST:PORT"; port 0 picks a free one), with TLS from the
// config's certificate and key when both are set. `endpoint` receives "HOST:PORT" as bound.
// Throws std::runtime_error when the address cannot be bound.
std::unique_ptr<grpc::Server> startListenServer(ListenService &service, const std::string &address,
                                                const Config &config, std::string &endpoint);

} // namespace quillory::server

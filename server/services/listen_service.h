// Firestore's real-time Listen stream (google.firestore.v1.Firestore/Listen over gRPC) for the
// query the program keeps live: the newest pastes of the caller's own account. Each stream is a
// callback reactor, so an idle listen holds no thread: the listen hub wakes it when the user's
// pastes or account change, and for its heartbeat and the end of its ID token.
#pragma once

#include "services/rpc_call.h"

#include <memory>
#include <string>

namespace quillory::server {

class Accounts;
class Documents;
class ListenHub;
class Store;
struct Config;

class ListenService final
{
public:
    ListenService(const Config &config, Accounts &accounts, Store &store, Documents &documents,
                  ListenHub &hub);
    ~ListenService();

    // The RpcOpen of the service's methods.
    std::shared_ptr<RpcCall> open(const RpcContext &context, std::shared_ptr<RpcStream> stream);

    struct Parts;

private:
    std::shared_ptr<Parts> parts_;
};

} // namespace quillory::server

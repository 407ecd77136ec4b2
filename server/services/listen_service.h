// The Firestore service's methods on the Listen port (google.firestore.v1.Firestore): the
// real-time Listen stream over the caller's newest pastes and own documents, and the writes and
// reads a Firestore client sends beside it (Write, Commit, BatchGetDocuments, RunQuery), under
// the REST routes' rules. An idle listen holds no thread: the listen hub wakes it when the
// user's pastes or account change, and for its heartbeat and the end of its ID token. The
// transport reaches the service through services/rpc_call.h.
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

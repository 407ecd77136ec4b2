// The live listen: one query held open on Firestore's Listen stream (gRPC), with the signed-in
// user's ID token. The stream runs on gRPC's own threads; everything it reports is handed to the
// thread this client lives on (the plug-ins' thread) and handled there, like the REST answers.
//
// It keeps the query's documents as the stream reports them and tells the module the result each
// time a consistent snapshot differs from the last result told. A lost stream is tried again by
// itself with backoff and full jitter and resumed from its last resume token; a token is renewed
// before it expires by opening the stream again with a fresh one. The listen ends by itself on
// sign-out, on a session the service refused, and on a query the service refuses.
#pragma once

#include "auth_client.h"
#include "firebase_app.h"
#include "listen_rules.h"

#include <QObject>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace grpc {
class Channel;
}
namespace google::firestore::v1 {
class ListenResponse;
}

namespace quillory::firebase {

class ListenClient : public QObject
{
public:
    struct Events
    {
        // {documents: [...]} as the contract's kListenChanged
        std::function<void(nlohmann::json documents)> changed;
        // {state, code?, message?, retryInMs?} as the contract's kListenState
        std::function<void(nlohmann::json state)> state;
    };

    ListenClient(AuthClient *auth, Events events);
    ~ListenClient() override;

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    // Starts (or replaces) the listen. Fails at once only for arguments that can never work or a
    // missing app; everything later is told through the events.
    std::optional<Error> listen(const QString &collectionPath, const QString &orderBy,
                                bool descending, int limit);
    // Ends the listen quietly.
    void stop();

    // Shared with the gRPC threads; see the .cpp.
    struct Mailbox;
    struct StreamHandle;

private:
    struct Active
    {
        listen::QueryShape shape;
        std::string database;
        std::string parent;
        std::string collectionId;
        // The documents of the query as the stream reported them, by full name.
        std::map<std::string, nlohmann::json> documents;
        std::string resumeToken;        // of the last consistent snapshot
        std::string pendingResumeToken; // seen since, taken at the next snapshot
        bool current = false;           // the stream has caught up with the service
        bool live = false;              // "live" was told and nothing lost since
        bool retriedUnauthenticated = false;
        int attempt = 0;
    };

    void connect(bool forceFreshToken);
    void openStream(const QString &token);
    void cancelStream();
    void onResponse(std::uint64_t stream, const google::firestore::v1::ListenResponse &response);
    void onStreamDone(std::uint64_t stream, int status, const std::string &message);
    void snapshot();
    void lost(const std::string &code, const std::string &message);
    void end(const std::string &code, const std::string &message);
    void scheduleTokenRenewal();
    void tellState(const char *state, const std::string &code = {}, const std::string &message = {},
                   std::int64_t retryInMs = -1);
    std::shared_ptr<grpc::Channel> channel(const Endpoints::ListenTarget &target);

    AuthClient *m_auth;
    Events m_events;
    std::shared_ptr<const Endpoints> m_endpoints;
    std::optional<Active> m_active;
    listen::ResultGate m_gate;
    // Bumped by every listen and stop, so that a token arriving for an earlier one is dropped.
    std::uint64_t m_listenGeneration = 0;
    // The stream whose reports count; earlier streams' late reports are dropped.
    std::uint64_t m_streamId = 0;
    std::shared_ptr<StreamHandle> m_stream;
    std::shared_ptr<Mailbox> m_mailbox;
    QTimer m_retryTimer;
    QTimer m_renewTimer;
    std::mt19937_64 m_random;
    std::shared_ptr<grpc::Channel> m_channel;
    std::string m_channelKey;
};

} // namespace quillory::firebase

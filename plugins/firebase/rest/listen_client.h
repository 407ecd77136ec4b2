// The live listen: a query, one document, or both as two targets of one stream, held open on
// Firestore's Listen stream (gRPC) with the signed-in user's ID token. The stream runs on gRPC's
// own threads; everything it reports is handed to the thread this client lives on (the plug-ins'
// thread) and handled there, like the REST answers.
//
// It keeps each target's documents as the stream reports them and tells the module a target's
// result each time a consistent snapshot differs from the last one told. A lost stream is tried
// again by itself with backoff and full jitter and resumed from each target's last resume token;
// a target the service resets, or whose count in an existence filter differs from what is held,
// starts again from nothing, so that what left it while the stream was away goes too. A token is
// renewed before it expires by opening the stream again with a fresh one. The listen ends by
// itself on sign-out, on a session the service refused, and on a target the service refuses.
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
#include <vector>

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
        // {id, exists, fields?} of the document target, as the contract's kListenDocument
        std::function<void(nlohmann::json document)> document;
        // The service refused the document beside the query, which goes on without it.
        std::function<void(const std::string &code, const std::string &message)> documentRefused;
    };

    ListenClient(AuthClient *auth, Events events);
    ~ListenClient() override;

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    // What one listen follows: the query when collectionPath is set, the document when
    // documentPath is; at least one.
    struct Targets
    {
        QString collectionPath;
        QString orderBy;
        bool descending = false;
        int limit = 0;
        QString documentPath;
    };

    // Starts (or replaces) the listen. Fails at once only for arguments that can never work or a
    // missing app; everything later is told through the events.
    std::optional<Error> listen(const Targets &what);
    // Ends the listen quietly.
    void stop();

    // Shared with the gRPC threads; see the .cpp.
    struct Mailbox;
    struct StreamHandle;

private:
    // One target of the stream.
    struct Target
    {
        int id = 0;
        // The document's full name for a document target; empty for the query.
        std::string documentName;
        // The target's documents as the stream reported them, by full name.
        std::map<std::string, nlohmann::json> documents;
        std::string resumeToken;        // of the last consistent snapshot
        std::string pendingResumeToken; // seen since, taken at the next snapshot
        bool current = false;           // the stream has caught up with the service
        listen::ResultGate gate;
    };

    struct Active
    {
        listen::QueryShape shape;
        std::string database;
        std::string parent;
        std::string collectionId;
        std::map<int, Target> targets;
        bool live = false; // "live" was told and nothing lost since
        bool retriedUnauthenticated = false;
        int attempt = 0;
    };

    void connect(bool forceFreshToken);
    void openStream(const QString &token);
    void cancelStream();
    void onResponse(std::uint64_t stream, const google::firestore::v1::ListenResponse &response);
    void onStreamDone(std::uint64_t stream, int status, const std::string &message);
    // The targets a change names (none named: every target).
    std::vector<Target *> named(const std::vector<int> &ids);
    void snapshot(Target &target);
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
    // Whether the last listen started holds a query; told with every state.
    bool m_withQuery = false;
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

// Cloud Firestore over its v1 REST API: read, write whole, update one field, and the ordered,
// limited query. Requests carry the signed-in user's ID token; with nobody signed in they go
// without one and the security rules decide.
#pragma once

#include "auth_client.h"
#include "firebase_app.h"
#include "rest_support.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace quillory::firebase {

struct Document
{
    QString id;
    bool exists = false;
    nlohmann::json fields = nlohmann::json::object(); // plain JSON (firestore_values.h)

    // {"id":…, "exists":…, "fields":{…}}
    nlohmann::json toJson() const;
};

class FirestoreClient
{
public:
    FirestoreClient(QNetworkAccessManager *network, AuthClient *auth);
    ~FirestoreClient();

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    using DocumentDone = std::function<void(Result<Document>)>;
    using QueryDone = std::function<void(Result<std::vector<Document>>)>;

    // A missing document is not an error: it comes back with exists = false.
    void getDocument(const QString &path, DocumentDone done);
    void setDocument(const QString &path, const nlohmann::json &fields, Done done);
    // Fails with "not-found" when the document does not exist; the other fields stay.
    void updateField(const QString &path, const QString &field, const nlohmann::json &value,
                     Done done);
    void queryOrderedLimited(const QString &collectionPath, const QString &orderByField,
                             bool descending, int limit, QueryDone done);

    // "storageUsed" stays as is; "a.b" or "my field" are quoted with backticks.
    static QString quoteFieldPath(const QString &field);
    // The SDKs' code ("not-found", "permission-denied", …) for an answer that failed.
    static Error errorFromAnswer(const HttpAnswer &answer);

private:
    static std::function<void(Result<HttpAnswer>)> answerWithoutContent(Done done);
    // The current ID token, or an empty one when nobody is signed in.
    void withToken(std::function<void(std::optional<Error>, QString token)> next);
    void send(const QUrl &url, const QByteArray &verb, const QByteArray &body,
              std::function<void(Result<HttpAnswer>)> done);
    std::optional<Error> noApp() const;

    QNetworkAccessManager *m_network;
    AuthClient *m_auth;
    std::shared_ptr<const Endpoints> m_endpoints;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quillory::firebase

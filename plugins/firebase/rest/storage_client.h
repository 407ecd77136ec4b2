// Cloud Storage for Firebase over its v0 REST API: downloading an object into a local file.
#pragma once

#include "auth_client.h"
#include "firebase_app.h"
#include "rest_support.h"

#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace quillory::firebase {

class StorageClient
{
public:
    StorageClient(QNetworkAccessManager *network, AuthClient *auth);
    ~StorageClient();

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    // Streams the object into a temporary file beside `localFilePath` and renames it over the
    // target only once every byte has arrived; on any failure the target is left as it was.
    // The folder of `localFilePath` must exist.
    void downloadToFile(const QString &objectPath, const QString &localFilePath, Done done);

    static Error errorFromAnswer(const HttpAnswer &answer, const QString &objectPath);

private:
    QNetworkAccessManager *m_network;
    AuthClient *m_auth;
    std::shared_ptr<const Endpoints> m_endpoints;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quillory::firebase

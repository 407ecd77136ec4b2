// Cloud Storage for Firebase over its v0 REST API: downloading an object into a local file.
#pragma once

#include "auth_client.h"
#include "firebase_app.h"
#include "rest_support.h"

#include "quillory/contract/file_crypto.h"

#include <QNetworkReply>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class QNetworkAccessManager;

namespace quillory::firebase {

// How the object is read on its way to the file. `encrypted` (the paste was sealed): the object
// is a container, opened with `key` as it streams, and the target appears only once the last
// chunk has verified. Otherwise it is the clear file of a paste made before file encryption and
// is written as it is, whatever its first bytes.
struct StorageDecryption
{
    std::optional<contract::file_crypto::Key> key;
    bool encrypted = false;
};

class StorageClient
{
public:
    StorageClient(QNetworkAccessManager *network, AuthClient *auth);
    ~StorageClient();

    void setEndpoints(std::shared_ptr<const Endpoints> endpoints);

    // Streams the object into a temporary file beside `localFilePath` and renames it over the
    // target only once every byte has arrived; on any failure the target is left as it was.
    // The folder of `localFilePath` must exist.
    // `progress`, when given, hears the bytes received so far and the object's length (-1 when
    // the answer does not say) as they arrive.
    using Progress = std::function<void(qint64 received, qint64 total)>;
    using Decryption = StorageDecryption;
    void downloadToFile(const QString &objectPath, const QString &localFilePath, Done done,
                        Progress progress = {}, Decryption decryption = {});
    // Stops the download into `localFilePath`: it answers "canceled" and leaves no file there.
    // False when none is running.
    bool cancelDownload(const QString &localFilePath);

    static Error errorFromAnswer(const HttpAnswer &answer, const QString &objectPath);

private:
    class Worker;

    QNetworkAccessManager *m_network;
    AuthClient *m_auth;
    std::shared_ptr<const Endpoints> m_endpoints;
    // The downloads in flight by local file. The reply lives on the worker's thread and is only
    // touched there; it is null until the request is out.
    struct Running
    {
        QPointer<QNetworkReply> reply;
        std::atomic<bool> cancelled = false;
    };
    std::map<QString, std::shared_ptr<Running>> m_running;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Reads, opens and writes the downloads away from the thread the window draws on; started
    // with the first download.
    std::unique_ptr<Worker> m_worker;
};

} // namespace quillory::firebase

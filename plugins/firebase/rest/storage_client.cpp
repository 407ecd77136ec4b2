#include "storage_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QThread>

namespace quillory::firebase {

// A thread of its own with its own network access: a download is read, opened and written
// there, so that it runs at the network's pace whatever the window is drawing. Reading on the
// thread the window draws on held a download to half of curl's rate and less.
class StorageClient::Worker
{
public:
    Worker()
    {
        m_thread.setObjectName(QStringLiteral("Storage downloads"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }

    ~Worker()
    {
        // The network access and its replies go on their own thread; replies still running end
        // without a word (their downloads' owner is going away too).
        QMetaObject::invokeMethod(
            &m_context, [this] { m_network.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Runs `job` on the worker's thread with its network access.
    void post(std::function<void(QNetworkAccessManager &)> job)
    {
        QMetaObject::invokeMethod(&m_context, [this, job = std::move(job)] {
            if (!m_network)
                m_network = std::make_unique<QNetworkAccessManager>();
            job(*m_network);
        });
    }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

StorageClient::StorageClient(QNetworkAccessManager *network, AuthClient *auth)
    : m_network(network)
    , m_auth(auth)
{}

StorageClient::~StorageClient()
{
    *m_alive = false;
}

void StorageClient::setEndpoints(std::shared_ptr<const Endpoints> endpoints)
{
    m_endpoints = std::move(endpoints);
}

Error StorageClient::errorFromAnswer(const HttpAnswer &answer, const QString &objectPath)
{
    const std::string object = "'" + objectPath.toStdString() + "'";
    if (!answer.answered())
        return {"unknown",
                "The download of " + object + " failed: " + answer.errorString.toStdString()};
    switch (answer.status) {
    case 401:
        return {"unauthenticated", "User is unauthenticated, please authenticate using Firebase "
                                   "Authentication and try again."};
    case 403:
        return {"unauthorized", "User is not authorized to perform the desired action."};
    case 404:
        return {"object-not-found", "No object exists at the desired reference " + object + "."};
    case 429:
        return {"quota-exceeded", "Quota for the bucket has been exceeded."};
    default:
        break;
    }
    const GoogleError google = googleError(answer.body);
    return {"unknown", "The storage service answered " + std::to_string(answer.status) +
                           (google.message.empty() ? "." : ": " + google.message)};
}

namespace {
// The most of a download held in memory before it is written: the network waits for the disk.
// Qt holds several times this much in flight (8 MiB cost 57 MiB of peak memory on a 100 MiB
// download, 2 MiB 16-22).
constexpr qint64 kReadBufferBytes = 2 * 1024 * 1024;

Error cancelledError()
{
    return {contract::firebase_storage::kCancelled, "Download cancelled"};
}

Error damagedError()
{
    return {contract::firebase_storage::kDamaged, contract::file_crypto::kDamagedMessage};
}

// One download's way from the network to the file, on the worker's thread.
struct Reading
{
    explicit Reading(const StorageClient::Decryption &d)
        : decryptor(d.key, d.encrypted)
    {}
    contract::file_crypto::Decryptor decryptor;
    QByteArray plain;
    qint64 received = 0;
    // The object failed to decrypt; the reply was stopped for it.
    bool damaged = false;
};
} // namespace

bool StorageClient::cancelDownload(const QString &localFilePath)
{
    const auto it = m_running.find(localFilePath);
    if (it == m_running.end() || it->second->cancelled)
        return false;
    it->second->cancelled = true;
    if (m_worker)
        m_worker->post([running = it->second](QNetworkAccessManager &) {
            if (running->reply)
                running->reply->abort();
        });
    return true;
}

void StorageClient::downloadToFile(const QString &objectPath, const QString &localFilePath,
                                   Done finished, Progress progress, Decryption decryption)
{
    if (!m_endpoints)
        return finished(noAppError());
    if (objectPath.isEmpty())
        return finished(Error{"invalid-argument", "The object path is empty."});
    if (m_running.contains(localFilePath))
        return finished(Error{"invalid-argument", "The file \"" + localFilePath.toStdString() +
                                                      "\" is already being downloaded."});
    if (!m_worker)
        m_worker = std::make_unique<Worker>();

    auto running = std::make_shared<Running>();
    m_running[localFilePath] = running;
    Done done = [this, localFilePath, running, finished,
                 alive = std::weak_ptr<bool>(m_alive)](std::optional<Error> error) {
        if (!alive.expired()) {
            if (const auto it = m_running.find(localFilePath);
                it != m_running.end() && it->second == running)
                m_running.erase(it);
        }
        if (running->cancelled)
            error = cancelledError();
        finished(error);
    };

    // The worker's news comes back to this thread through the owner's network access, which
    // lives here; it drops what arrives once the owner has gone.
    QObject *home = m_network;
    const auto alive = std::weak_ptr<bool>(m_alive);
    auto doneHere = [home, done, alive](std::optional<Error> error) {
        QMetaObject::invokeMethod(home, [done, alive, error] {
            if (!alive.expired())
                done(error);
        });
    };
    auto progressHere = [home, progress, alive](qint64 received, qint64 total) {
        if (progress)
            QMetaObject::invokeMethod(home, [progress, alive, received, total] {
                if (!alive.expired())
                    progress(received, total);
            });
    };

    auto start = [this, objectPath, localFilePath, done, doneHere, progressHere, running,
                  decryption](QString token) {
        if (running->cancelled)
            return done(cancelledError());
        const QUrl url = m_endpoints->storageMedia(objectPath);
        const std::string refusal = addressRefusal(url);
        if (!refusal.empty())
            return done(Error{"invalid-url", refusal});

        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Firebase " + token.toUtf8());

        m_worker->post([request, localFilePath, objectPath, running, decryption, done = doneHere,
                        progress = progressHere](QNetworkAccessManager &network) {
            if (running->cancelled)
                return done(cancelledError());
            // QSaveFile writes to a temporary file beside the target and renames it on
            // commit(); dropped without commit, it removes the temporary file.
            auto file = std::make_shared<QSaveFile>(localFilePath);
            if (!file->open(QIODevice::WriteOnly))
                return done(Error{"unknown", "Cannot write the file \"" +
                                                 localFilePath.toStdString() +
                                                 "\": " + file->errorString().toStdString()});

            QNetworkReply *reply = network.get(request);
            reply->setReadBufferSize(kReadBufferBytes);
            running->reply = reply;
            auto isSuccess = [reply] {
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                return status >= 200 && status < 300;
            };
            auto length = [reply] {
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                return length.isValid() ? length.toLongLong() : qint64(-1);
            };
            // The body goes to disk as it arrives, unless it is an error answer, through the
            // decryptor: a sealed paste's container is opened chunk by chunk, a clear file passes
            // as it is.
            // Progress is told from here rather than from downloadProgress, which Qt holds back
            // to a few signals a second: the bytes that reached the disk count.
            auto reading = std::make_shared<Reading>(decryption);
            QObject::connect(reply, &QNetworkReply::readyRead, reply,
                             [reply, file, isSuccess, length, progress, reading] {
                                 if (!isSuccess() || reading->damaged)
                                     return;
                                 const QByteArray chunk = reply->readAll();
                                 reading->plain.clear();
                                 if (!reading->decryptor.feed(chunk, reading->plain)) {
                                     // Nothing more of it is worth reading; finished() says why.
                                     reading->damaged = true;
                                     file->cancelWriting();
                                     reply->abort();
                                     return;
                                 }
                                 if (file->write(reading->plain) != reading->plain.size()) {
                                     file->cancelWriting();
                                     return;
                                 }
                                 reading->received += chunk.size();
                                 if (!chunk.isEmpty())
                                     progress(reading->received, length());
                             });
            QObject::connect(
                reply, &QNetworkReply::finished, reply,
                [reply, file, isSuccess, length, objectPath, done, progress, reading] {
                    reply->deleteLater();
                    HttpAnswer answer;
                    const QVariant status =
                        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                    answer.status = status.isValid() ? status.toInt() : 0;
                    answer.networkError = reply->error();
                    answer.errorString = reply->errorString();
                    if (reading->damaged) {
                        file->commit(); // cancelled: removes the temporary file
                        return done(damagedError());
                    }
                    if (!isSuccess() || reply->error() != QNetworkReply::NoError) {
                        if (isTransferFailure(reply->error()) || isSuccess())
                            answer.status = 0; // cut off: a transfer failure, whatever the status
                        else
                            answer.body = reply->readAll();
                        file->cancelWriting();
                        file->commit(); // returns false and removes the temporary file
                        return done(StorageClient::errorFromAnswer(answer, objectPath));
                    }
                    const QByteArray rest = reply->readAll();
                    reading->plain.clear();
                    // The file becomes real only when the object was whole: the last chunk
                    // verified.
                    if (!reading->decryptor.feed(rest, reading->plain) ||
                        !reading->decryptor.finish(reading->plain)) {
                        file->cancelWriting();
                        file->commit();
                        return done(damagedError());
                    }
                    if (!reading->plain.isEmpty() &&
                        file->write(reading->plain) != reading->plain.size())
                        file->cancelWriting();
                    if (!rest.isEmpty()) {
                        reading->received += rest.size();
                        progress(reading->received, reading->received);
                    }
                    if (!file->commit())
                        return done(Error{
                            "unknown", "Cannot write the file \"" + file->fileName().toStdString() +
                                           "\": " + file->errorString().toStdString()});
                    done(std::nullopt);
                });
            // A Cancel that came while the request was on its way.
            if (running->cancelled)
                reply->abort();
        });
    };

    if (!m_auth->currentUser())
        return start(QString());
    m_auth->getIdToken(false,
                       [start, done, alive = std::weak_ptr<bool>(m_alive)](Result<QString> token) {
                           if (alive.expired())
                               return;
                           if (!token.ok()) {
                               if (token.error().code == contract::firebase_auth::kNoCurrentUser)
                                   return start(QString());
                               return done(token.error());
                           }
                           start(token.value());
                       });
}

} // namespace quillory::firebase

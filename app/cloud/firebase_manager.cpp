#include "firebase_manager.h"

#include "cloud/cloud_state.h"
#include "cloud/encrypt.h"
#include "cloud/expire.h"
#include "cloud/firebase_services.h"
#include "cloud/local_paste_files.h"
#include "cloud/rest_cloud_functions.h"
#include "cloud/size_text.h"
#include "cloud/transfers.h"
#include "cloud/upload_body.h"
#include "module_context.h"
#include "platform/device.h"
#include "platform/folders.h"
#include "quillory/contract/channels.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>

#include <map>
#include <vector>

namespace quillory {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using FunctionResult = RestCloudFunctions::FunctionResult;

const QString kNotSignedIn = QStringLiteral("Not Signed In");
const QString kLocked = QStringLiteral("Encrypted with an earlier password");
// A sealed name that opens under this key but names no file: the sending program's doing.
const QString kNoUsableName = QStringLiteral("Sent without a usable file name");
// What the stored object of an encrypted file paste is called: its real name travels sealed.
const QString kNeutralName = QStringLiteral("encrypted.bin");
const QString kDownloadCancelled = QStringLiteral("Download cancelled");

// Callbacks never run inside the call that started their operation.
void later(std::function<void()> f)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

void printLine(const std::string &line)
{
    ModuleContext::current().printLine(QString::fromStdString(line));
}

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// "1.1 MB", "0.75 MB": megabytes with at most two decimals, as a person reads a size.
QString megabytes(qint64 bytes)
{
    QString text = QString::number(double(bytes) / 1e6, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text + QStringLiteral(" MB");
}

// Inside the gateway every step that can fail gives a Failable: its value, or the text the
// operation reports. Nothing inside throws; the public interfaces that do (records, the cipher,
// local paths) are called through attempt(), the one place where an exception becomes a text.
struct Failure
{
    QString text;
    // The service could not be reached at all (no connection, no answer).
    bool unreachable = false;
};
template <typename T> using Failable = contract::Result<T, Failure>;

template <typename F> auto attempt(F &&step) -> Failable<decltype(step())>
{
    try {
        return step();
    } catch (const std::exception &e) {
        return Failure{textOf(e)};
    }
}

// The documents a query or a read answered with, or the failure of the query.
template <typename T> Failable<T> answerOf(const Result<T> &answer)
{
    if (!answer.ok()) {
        const std::string &code = answer.error().code;
        return Failure{textOf(answer.error()),
                       code == "unavailable" || code == "network-request-failed"};
    }
    return answer.value();
}

// What the user is told when a fetch they started fails: that the server is out of reach, or
// else the failure's own text after `what`.
QString reasonForUser(const Failure &failure, const QString &what)
{
    return failure.unreachable ? QStringLiteral("Cannot reach the server") : what + failure.text;
}

const QString kCannotLoad = QStringLiteral("Cannot load the pastes: ");

// The text form of a function's result in the console lines.
std::string resultText(const std::optional<json> &result)
{
    return result ? result->dump() : std::string("null");
}

std::optional<QString> currentUserId()
{
    if (const auto user = FirebaseAuth::instance().currentUser())
        return user->uid;
    return std::nullopt;
}

QString userDocPath(const QString &uid)
{
    return QStringLiteral("users/") + uid;
}

QString pasteCollectionPath(const QString &uid)
{
    return userDocPath(uid) + QStringLiteral("/pastes");
}

// The local file of a download, or the reason there is none.
using Fetched = DownloadOutcome;
using FetchedCallback = std::function<void(const Fetched &)>;

// How a file paste is read: its object, the name its local copy is made from (the storage path's
// last segment, or the real name of an encrypted paste) and how the object is opened.
struct FileSource
{
    QString storagePath;
    QString localName;
    FirebaseStorage::Decryption decryption;
    // Why it cannot be copied, which its row shows instead of a name; empty when it can.
    QString locked;
};

FileSource fileSourceOf(const Paste &paste)
{
    FileSource source;
    source.storagePath = paste.textContent.value_or(QString());
    source.localName = source.storagePath;
    // The document decides, never the object's first bytes: without a sealed name the paste was
    // made before file encryption and its object is the clear file, whatever it begins with.
    if (paste.encryptedName) {
        // Sealed: the object must be a container, and the name must open under this key.
        source.decryption.key = Encrypt::fileKey();
        source.decryption.encrypted = true;
        using Opened = contract::file_crypto::OpenedName;
        const Opened name =
            source.decryption.key
                ? contract::file_crypto::openName(*source.decryption.key, *paste.encryptedName)
                : Opened{};
        // A name with nothing after its last "/" ("notes/", "..") names no file either.
        const bool namesAFile =
            name.status == Opened::Status::Opened &&
            attempt([&] { return LocalPasteFiles::fileNameOfStoragePath(name.name); }).ok();
        if (namesAFile)
            source.localName = name.name;
        else
            source.locked = name.status == Opened::Status::NotOpened ? kLocked : kNoUsableName;
    }
    return source;
}

// Downloads in flight, by target path, for every gateway of the process: a second request for the
// same copy waits for the first instead of writing the same file at the same time.
auto &downloadsInFlight()
{
    return CloudState::current().downloads;
}

void finishDownload(const QString &target, const Fetched &outcome)
{
    auto &downloads = downloadsInFlight();
    const auto it = downloads.find(target);
    if (it == downloads.end())
        return;
    std::vector<FetchedCallback> waiting = std::move(it->second);
    downloads.erase(it);
    Transfers &transfers = Transfers::instance();
    transfers.end(transfers.idFor(target));
    for (const FetchedCallback &done : waiting)
        done(outcome);
}

void downloadOnce(const FileSource &source, const QString &target, FetchedCallback done)
{
    const QString &storagePath = source.storagePath;
    auto &downloads = downloadsInFlight();
    if (const auto it = downloads.find(target); it != downloads.end()) {
        it->second.push_back(std::move(done));
        return;
    }
    downloads[target].push_back(std::move(done));

    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder)) {
        later([target, folder] {
            finishDownload(target, {{},
                                    QStringLiteral("Cannot create the folder \"%1\".")
                                        .arg(QDir::toNativeSeparators(folder))});
        });
        return;
    }
    FirebaseStorage::instance().downloadToFile(
        storagePath, target,
        [target](std::optional<FirebaseError> error) {
            if (!error)
                return finishDownload(target, {target, std::nullopt});
            // The paste's folder was made for this copy; an empty one is no use to anybody.
            QDir().rmdir(QFileInfo(target).absolutePath());
            if (error->code == contract::firebase_storage::kCancelled)
                finishDownload(target, {{}, kDownloadCancelled, true});
            else if (error->code == contract::firebase_storage::kDamaged)
                finishDownload(target, {{}, QString::fromStdString(error->message)});
            else
                finishDownload(target, {{}, textOf(*error)});
        },
        source.decryption);
    // Listed after the request, so that a cancel from the list reaches the plug-in after it.
    Transfers::instance().begin(
        Transfers::Kind::Download, QFileInfo(target).fileName(), 0,
        [target] { FirebaseStorage::instance().cancelDownload(target); }, target);
}

// The fallback figures of a failed quota call carry, under "failure", why the real ones are not
// known: the screens show that in their place, never the fallback numbers.
QVariantMap pasteLimitFallback(const QString &failure)
{
    return {{QStringLiteral("pasteLimit"), 1.0},
            {QStringLiteral("pastesLeft"), 0.0},
            {QStringLiteral("failure"), failure}};
}

QVariantMap storageLeftFallback(const QString &failure)
{
    return {{QStringLiteral("storageLeft"), 0.0},
            {QStringLiteral("precentLeft"), 0.0},
            {QStringLiteral("failure"), failure}};
}

const QString kNoFigures = QStringLiteral("The server gave no usable figures");

// Why a quota call gave no figures, as the person reads it.
QString figuresFailure(const RestCloudFunctions::FunctionResult &result)
{
    if (result.ok())
        return result.value() ? kNoFigures : kNotSignedIn;
    if (result.error().code == "unavailable")
        return QStringLiteral("Cannot reach the server");
    return QStringLiteral("Cannot load the figures: ") + textOf(result.error());
}

// The number under `key`, integer or floating point, as a double.
std::optional<double> numberAt(const json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

} // namespace

FirebaseManagerSettings &FirebaseManagerSettings::defaults()
{
    return CloudState::current().gateway;
}

void setUnhandledErrorHandler(std::function<void(const QString &)> handler)
{
    ModuleContext::current().unhandledErrorHandler = std::move(handler);
}

void reportUnhandledError(const QString &what)
{
    ModuleContext::current().reportUnhandledError(what);
}

// What the operations of a gateway share. Every callback holds it, never the gateway, so an
// operation finishes (and reports) after its screen has dropped the gateway.
struct FirebaseManager::Shared
{
    FirebaseManagerSettings settings;
    // Absent until the lookup has answered; empty when the platform has no documents folder.
    std::optional<QString> documents;
    std::vector<std::function<void(const QString &)>> waitingForDocuments;

    RestCloudFunctions functions() const { return RestCloudFunctions(settings.functionsBaseUrl); }

    // The second step of submitNewFile: the file, found small enough, goes to "pasteFile".
    static void sendFile(const std::shared_ptr<Shared> &d, const QString &fileName,
                         std::unique_ptr<QFile> source, qint64 fileSize,
                         const contract::file_crypto::Key &key, MessageCallback done);

    // A local path is never formed before the documents folder is known.
    void withDocuments(std::function<void(const QString &)> f)
    {
        if (documents)
            f(*documents);
        else
            waitingForDocuments.push_back(std::move(f));
    }

    void documentsFound(const QString &path)
    {
        documents = path;
        std::vector<std::function<void(const QString &)>> waiting;
        waiting.swap(waitingForDocuments);
        for (const auto &f : waiting)
            f(path);
    }

    // The local copy of a file paste, downloaded when there is none yet.
    static void downloadFile(const std::shared_ptr<Shared> &d, const Paste &paste,
                             FetchedCallback done)
    {
        const FileSource source = fileSourceOf(paste);
        if (!source.locked.isEmpty())
            return later([done, why = source.locked] { done({{}, why, false, true}); });
        d->withDocuments(
            [pasteId = paste.id, source, done = std::move(done)](const QString &folder) {
                const Failable<QString> target = attempt([&] {
                    return LocalPasteFiles::localCopyPath(folder, pasteId, source.localName);
                });
                if (!target.ok())
                    return later([done, error = target.error().text] { done({{}, error}); });
                if (QFileInfo(target.value()).isFile())
                    return later([done, path = target.value()] { done({path, std::nullopt}); });
                downloadOnce(source, target.value(), done);
            });
    }

    // Removes the local copy of a deleted paste, then its folder when nothing else is in it.
    static void deleteFile(const std::shared_ptr<Shared> &d, const QString &pasteId,
                           const QString &storagePath, const QString &localName,
                           std::function<void()> finished)
    {
        printLine("Deleting file: " + storagePath.toStdString());
        d->withDocuments([pasteId, localName,
                          finished = std::move(finished)](const QString &documents) {
            if (const std::optional<QString> error = removeLocalCopy(documents, pasteId, localName))
                printLine("File deletion error: " + error->toStdString());
            if (finished)
                finished();
        });
    }

    // The step of deleteFile that touches the disk: nothing, or why the copy is still there.
    static std::optional<QString> removeLocalCopy(const QString &documents, const QString &pasteId,
                                                  const QString &storagePath)
    {
        const Failable<QString> path = attempt(
            [&] { return LocalPasteFiles::localCopyPath(documents, pasteId, storagePath); });
        if (!path.ok())
            return path.error().text;
        QFile file(path.value());
        if (QFileInfo(path.value()).isFile() && !file.remove())
            return QStringLiteral("Cannot delete \"%1\": %2")
                .arg(QDir::toNativeSeparators(path.value()), file.errorString());
        // Only an empty folder goes; rmdir leaves anything else alone.
        QDir().rmdir(QFileInfo(path.value()).absolutePath());
        return std::nullopt;
    }

    // The second step of getRecentPaste: texts decrypted here, and each file paste named by its
    // local copy's name, with that copy when this computer has it; no file is downloaded (a tap
    // fetches one). `done` gets them in query order; when one fails, that failure is reported,
    // `failed` (if given) gets the user's reason and `done` never runs.
    static void completePastes(const std::shared_ptr<Shared> &d, QList<Paste> pastes,
                               PasteListCallback done,
                               std::function<void(const QString &reason)> failedCallback)
    {
        auto fail = [failedCallback](const Failure &failure) {
            reportUnhandledError(failure.text);
            if (failedCallback)
                failedCallback(reasonForUser(failure, kCannotLoad));
        };
        // The local names need the documents folder, which the platform may still be looking up.
        d->withDocuments([pastes = std::move(pastes), done, fail](const QString &folder) mutable {
            for (Paste &paste : pastes) {
                if (!paste.textContent)
                    return later([fail, id = paste.id] {
                        fail(Failure{QStringLiteral("The paste %1 has no text content.").arg(id)});
                    });
                if (paste.type == QLatin1String("text")) {
                    const Failable<QString> text =
                        attempt([&] { return Encrypt::decrypt(*paste.textContent); });
                    if (!text.ok())
                        return later([fail, failure = text.error()] { fail(failure); });
                    paste.textContent = text.value();
                    continue;
                }
                const FileSource source = fileSourceOf(paste);
                paste.storagePath = source.storagePath;
                // Listed as locked, so that it can be deleted; there is nothing to download.
                if (!source.locked.isEmpty()) {
                    paste.locked = true;
                    paste.textContent = source.locked;
                    continue;
                }
                const Failable<QString> target = attempt([&] {
                    return LocalPasteFiles::localCopyPath(folder, paste.id, source.localName);
                });
                if (!target.ok())
                    return later([fail, failure = target.error()] { fail(failure); });
                // The local copy's name, which is what the user finds on disk.
                paste.textContent = QFileInfo(target.value()).fileName();
                if (QFileInfo(target.value()).isFile())
                    paste.fileContent = target.value();
            }
            later([done, pastes] { done(pastes); });
        });
    }

    // The second step of deletePaste: the paste in the cloud goes through its function, then a
    // file paste's local copy. `finish` runs once, however it ends.
    static void deleteInCloud(const std::shared_ptr<Shared> &d, const Paste &paste,
                              std::function<void()> finish)
    {
        const ordered_json arguments{{"pasteId", paste.id.toStdString()}};
        if (paste.type == QLatin1String("file")) {
            const FileSource source = fileSourceOf(paste);
            return d->functions().callFunction(
                QStringLiteral("deleteFile"), arguments,
                [d, id = paste.id, source, finish](const FunctionResult &result) {
                    // The paste is still in the cloud: its local copy stays too.
                    if (!result.ok()) {
                        reportUnhandledError(textOf(result.error()));
                        return finish();
                    }
                    deleteFile(d, id, source.storagePath, source.localName, finish);
                });
        }
        if (paste.type == QLatin1String("text")) {
            return d->functions().callFunction(QStringLiteral("deleteText"), arguments,
                                               [finish](const FunctionResult &result) {
                                                   if (!result.ok())
                                                       reportUnhandledError(textOf(result.error()));
                                                   finish();
                                               });
        }
        finish();
    }
};

namespace {

// The pastes of a query's answer, in its order.
Failable<QList<Paste>> pastesIn(const Result<std::vector<DocumentSnapshot>> &answer)
{
    const Failable<std::vector<DocumentSnapshot>> documents = answerOf(answer);
    if (!documents.ok())
        return documents.error();
    QList<Paste> pastes;
    for (const DocumentSnapshot &document : documents.value()) {
        const Failable<Paste> paste =
            attempt([&] { return Paste::fromFirestore(document.id, document.fields); });
        if (!paste.ok())
            return paste.error();
        pastes.append(paste.value());
    }
    return pastes;
}

// The paste a read answered with; absent when there is no such document.
Failable<std::optional<Paste>> pasteIn(const QString &id, const Result<DocumentSnapshot> &answer)
{
    const Failable<DocumentSnapshot> document = answerOf(answer);
    if (!document.ok())
        return document.error();
    if (!document.value().exists)
        return std::optional<Paste>();
    const Failable<Paste> paste =
        attempt([&] { return Paste::fromFirestore(id, document.value().fields); });
    if (!paste.ok())
        return paste.error();
    return std::optional<Paste>(paste.value());
}

// The quotas of a storageLeft answer, every one a number.
Failable<QVariantMap> storageIn(const RestCloudFunctions::FunctionResult &result)
{
    if (!result.ok())
        return Failure{textOf(result.error())};
    const std::optional<json> &answer = result.value();
    if (!answer || !answer->is_object())
        return Failure{QStringLiteral("Invalid response format")};
    QVariantMap map;
    for (const char *key : {"storageLeft", "precentLeft", "planStorage", "pasteLimit"}) {
        const auto number = numberAt(*answer, key);
        if (!number)
            return Failure{
                QStringLiteral("Invalid response format: no number under \"%1\"").arg(key)};
        map.insert(QString::fromLatin1(key), *number);
    }
    return map;
}

} // namespace

FirebaseManager::FirebaseManager(QObject *parent)
    : FirebaseManager(FirebaseManagerSettings::defaults(), parent)
{}

FirebaseManager::FirebaseManager(FirebaseManagerSettings settings, QObject *parent)
    : QObject(parent)
    , d(std::make_shared<Shared>())
{
    d->settings = std::move(settings);
    Encrypt::init();
    if (!d->settings.documentsDirectory.isEmpty()) {
        QDir().mkpath(d->settings.documentsDirectory);
        d->documentsFound(d->settings.documentsDirectory);
    } else {
        Folders::documentsDirectory([d = d](const QString &path) { d->documentsFound(path); });
    }
}

FirebaseManager::~FirebaseManager() = default;

bool FirebaseManager::isUserSignedIn() const
{
    return FirebaseAuth::instance().currentUser().has_value();
}

void FirebaseManager::submitNewPlainText(const QString &text, MessageCallback done)
{
    if (!isUserSignedIn())
        return later([done] { done(kNotSignedIn, true); });

    auto fail = [done](const QString &error) {
        printLine(error.toStdString());
        done(error, true);
    };
    // Both backends would refuse it; the person learns why before it is encrypted and sent.
    if (const qint64 size = text.toUtf8().size(); size > kMaxTextBytes)
        return later([fail, size] {
            fail(QStringLiteral("Text too long for one paste: %1; the most is %2")
                     .arg(megabytes(size), megabytes(kMaxTextBytes)));
        });
    const Failable<QString> encrypted = attempt([&] { return Encrypt::encrypt(text); });
    if (!encrypted.ok())
        return later([fail, error = encrypted.error().text] { fail(error); });
    const ordered_json arguments = {{"textContent", encrypted.value().toStdString()},
                                    {"expireDate", Expire::getExpireTime()},
                                    {"deviceId", Device::id().toStdString()},
                                    {"deviceName", Device::name().toStdString()}};
    d->functions().callFunction(QStringLiteral("pasteText"), arguments,
                                [done, fail](const FunctionResult &result) {
                                    if (!result.ok())
                                        return fail(textOf(result.error()));
                                    done(QString(), false);
                                });
}

void FirebaseManager::submitNewFile(const LocalFile &file, MessageCallback done)
{
    const QString fileName = LocalPasteFiles::fileNameOfLocalPath(file.path);

    // A file that cannot be read ends the operation before anything is sent, with no callback.
    auto source = std::make_unique<QFile>(file.path);
    QString unreadable;
    if (!QFileInfo(file.path).isFile())
        unreadable = QStringLiteral("it is not a file");
    else if (!source->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        unreadable = source->errorString();
    if (!unreadable.isEmpty())
        return later([path = file.path, unreadable] {
            reportUnhandledError(QStringLiteral("Cannot read \"%1\": %2")
                                     .arg(QDir::toNativeSeparators(path), unreadable));
        });
    const qint64 fileSize = source->size();

    if (!isUserSignedIn())
        return later([done] { done(kNotSignedIn, true); });

    // Every new file is sealed: a device that has no file key yet (nobody has signed in on it
    // since encryption came) sends nothing rather than sending the file in the clear.
    const std::optional<contract::file_crypto::Key> key = Encrypt::fileKey();
    if (!key)
        return later([done] {
            const QString error =
                QStringLiteral("Log in again to send files: this computer has no file key yet");
            printLine("Upload failed: " + error.toStdString());
            done(error, true);
        });

    // The server says how large a file it takes: a file past that is turned down here, before a
    // byte of it is read. When the figure cannot be had the upload goes, and the server decides.
    // What the server stores is the sealed container, a little larger than the file.
    auto held = std::make_shared<std::unique_ptr<QFile>>(std::move(source));
    d->functions().callFunction(
        QStringLiteral("pasteLimit"), ordered_json::object(),
        [d = d, fileName, fileSize, held, key = *key, done](const FunctionResult &limits) {
            const std::optional<double> largest =
                limits.ok() && limits.value() && limits.value()->is_object()
                    ? numberAt(*limits.value(), "largestFile")
                    : std::nullopt;
            if (largest && double(contract::file_crypto::containerSize(fileSize)) > *largest) {
                const QString error =
                    QStringLiteral("File too large: %1; the most this server takes is %2")
                        .arg(sizeText(fileSize), sizeText(qint64(*largest)));
                printLine("Upload refused: " + error.toStdString());
                return done(error, true);
            }
            Shared::sendFile(d, fileName, std::move(*held), fileSize, key, done);
        });
}

void FirebaseManager::Shared::sendFile(const std::shared_ptr<Shared> &d, const QString &fileName,
                                       std::unique_ptr<QFile> source, qint64 fileSize,
                                       const contract::file_crypto::Key &key, MessageCallback done)
{

    // The cloud sees a neutral name and type; the real name travels sealed beside the content.
    // Keys in the protocol's order; only "fileBase64" is streamed.
    const QByteArray head = QByteArray::fromStdString(
        "{\"fileName\":" + json(kNeutralName.toStdString()).dump() +
        ",\"contentType\":\"application/octet-stream\",\"encryptedName\":" +
        json(contract::file_crypto::sealName(key, fileName).toStdString()).dump() +
        ",\"fileBase64\":\"");
    const QByteArray tail = QByteArray::fromStdString(
        "\",\"expireDate\":" + json(Expire::getExpireTime()).dump() +
        ",\"deviceId\":" + json(Device::id().toStdString()).dump() +
        ",\"deviceName\":" + json(Device::name().toStdString()).dump() + "}");
    auto body = std::make_unique<UploadBody>(head, std::move(source), fileSize, tail, key);
    auto readError = std::make_shared<QString>();
    body->setReadErrorHandler([readError](const QString &reason) { *readError = reason; });
    body->open(QIODevice::ReadOnly);
    const qint64 size = body->size();
    const qint64 payloadBase64 = size - head.size() - tail.size();

    // The screens show the upload in the file's own bytes: the share of the Base64 after the
    // head that has gone.
    auto control = std::make_shared<CallControl>();
    Transfers &transfers = Transfers::instance();
    const int transfer = transfers.begin(Transfers::Kind::Upload, fileName, fileSize,
                                         [control] { control->cancel(); });
    control->progress = [transfer, headSize = qint64(head.size()), fileSize, payloadBase64,
                         transfers = QPointer<Transfers>(&transfers)](qint64 sent, qint64 total) {
        const double share = payloadBase64 > 0
                                 ? double(std::clamp(sent - headSize, qint64(0), payloadBase64)) /
                                       double(payloadBase64)
                                 : 1.0;
        const qint64 fileBytes = sent >= total ? fileSize : qint64(share * double(fileSize));
        if (transfers)
            transfers->progress(transfer, fileBytes, fileSize);
    };
    auto finished = [transfer, transfers = QPointer<Transfers>(&transfers)] {
        if (transfers)
            transfers->end(transfer);
    };

    d->functions().callFunction(
        QStringLiteral("pasteFile"), std::move(body), size,
        [done, readError, finished](const FunctionResult &result) {
            finished();
            if (!result.ok()) {
                // The file's own fault says more than "the transfer broke".
                // A cancel is the person's own doing: no code.
                const QString error = !readError->isEmpty() ? *readError
                                      : result.error().code == "cancelled"
                                          ? QString::fromStdString(result.error().message)
                                          : textOf(result.error());
                printLine("Upload failed: " + error.toStdString());
                return done(error, true);
            }
            printLine("Upload success: " + resultText(result.value()));
            done(QString(), false);
        },
        control);
}

void FirebaseManager::getNewestPaste(MessageCallback done)
{
    const auto uid = currentUserId();
    if (!uid)
        return later([done] { done(kNotSignedIn, true); });

    FirebaseFirestore::instance().queryOrderedLimited(
        pasteCollectionPath(*uid), QStringLiteral("postDate"), true, 1,
        [d = d, done](Result<std::vector<DocumentSnapshot>> answer) {
            // A failure goes to the handler of unhandled errors, and the user gets its reason.
            auto fail = [done](const Failure &failure) {
                reportUnhandledError(failure.text);
                done(reasonForUser(failure, QStringLiteral("Copy failed: ")), true);
            };
            const Failable<QList<Paste>> pastes = pastesIn(answer);
            if (!pastes.ok())
                return fail(pastes.error());
            if (pastes.value().isEmpty())
                return done(QStringLiteral("No Paste Found"), true);
            const Paste &paste = pastes.value().front();
            if (!paste.textContent)
                return fail(
                    Failure{QStringLiteral("The paste %1 has no text content.").arg(paste.id)});
            if (paste.type == QLatin1String("file")) {
                return Shared::downloadFile(d, paste, [done, fail](const Fetched &fetched) {
                    // The person stopped it, or the paste is from
                    // an earlier password: nothing went wrong here.
                    if (fetched.cancelled || fetched.locked)
                        return done(*fetched.error, true);
                    if (fetched.error)
                        return fail(Failure{*fetched.error});
                    done(LocalFile{fetched.path}, false);
                });
            }
            const Failable<QString> text =
                attempt([&] { return Encrypt::decrypt(*paste.textContent); });
            if (!text.ok())
                return fail(text.error());
            done(text.value(), false);
        });
}

std::optional<QString> FirebaseManager::fileNameOf(const Paste &paste)
{
    const FileSource source = fileSourceOf(paste);
    if (!source.locked.isEmpty() || source.localName.isEmpty())
        return std::nullopt;
    return source.localName.section(QLatin1Char('/'), -1);
}

void FirebaseManager::fetchFile(const Paste &paste, MessageCallback done)
{
    if (!paste.storagePath)
        return later([done, id = paste.id] {
            reportUnhandledError(QStringLiteral("The paste %1 has no file to fetch.").arg(id));
            done(QStringLiteral("Copy failed: the paste has no file"), true);
        });
    // A listed file paste holds its name where the document held the object's path.
    Paste stored = paste;
    stored.textContent = *paste.storagePath;
    Shared::downloadFile(d, stored, [done](const Fetched &fetched) {
        // The person stopped it, or the paste is from an earlier password: nothing went wrong.
        if (fetched.cancelled || fetched.locked)
            return done(*fetched.error, true);
        if (fetched.error) {
            reportUnhandledError(*fetched.error);
            return done(QStringLiteral("Copy failed: ") + *fetched.error, true);
        }
        done(LocalFile{fetched.path}, false);
    });
}

void FirebaseManager::getRecentPaste(int limit, PasteListCallback done,
                                     std::function<void(const QString &reason)> failed)
{
    printLine("Getting recent pastes");
    printLine(std::to_string(limit));

    // Nobody signed in: there is no collection to find documents in.
    const auto uid = currentUserId();
    if (!uid)
        return later([done] { done(std::nullopt); });

    FirebaseFirestore::instance().queryOrderedLimited(
        pasteCollectionPath(*uid), QStringLiteral("postDate"), true, limit,
        [d = d, done, failed](Result<std::vector<DocumentSnapshot>> answer) {
            const Failable<QList<Paste>> pastes = pastesIn(answer);
            if (!pastes.ok()) {
                reportUnhandledError(pastes.error().text);
                if (failed)
                    failed(reasonForUser(pastes.error(), kCannotLoad));
                return;
            }
            if (pastes.value().isEmpty())
                return done(std::nullopt);
            Shared::completePastes(d, pastes.value(), done, failed);
        });
}

void FirebaseManager::deletePaste(const QString &id, std::function<void()> finished)
{
    auto finish = [finished] {
        if (finished)
            finished();
    };
    const auto uid = currentUserId();
    if (!uid)
        return later(finish);

    FirebaseFirestore::instance().getDocument(pasteCollectionPath(*uid) + QLatin1Char('/') + id,
                                              [d = d, id, finish](Result<DocumentSnapshot> answer) {
                                                  const Failable<std::optional<Paste>> paste =
                                                      pasteIn(id, answer);
                                                  if (!paste.ok()) {
                                                      reportUnhandledError(paste.error().text);
                                                      return finish();
                                                  }
                                                  if (!paste.value())
                                                      return finish();
                                                  Shared::deleteInCloud(d, *paste.value(), finish);
                                              });
}

void FirebaseManager::deleteAllPastes(ErrorFlagCallback done)
{
    d->functions().callFunction(QStringLiteral("deleteAllPastes"), ordered_json::object(),
                                [done](const FunctionResult &result) {
                                    if (!result.ok()) {
                                        printLine(std::string("Error deleting all pastes: ") +
                                                  result.error().what());
                                        return done(true);
                                    }
                                    printLine("deleteAllPastes: " + resultText(result.value()));
                                    done(false);
                                });
}

void FirebaseManager::pasteLimit(MapCallback done)
{
    d->functions().callFunction(
        QStringLiteral("pasteLimit"), ordered_json::object(), [done](const FunctionResult &result) {
            if (!result.ok() || !result.value() || !result.value()->is_object())
                return done(pasteLimitFallback(figuresFailure(result)));
            const json &answer = *result.value();
            const auto limit = numberAt(answer, "pasteLimit");
            const auto left = numberAt(answer, "pastesLeft");
            if (!limit || !left)
                return done(pasteLimitFallback(kNoFigures));
            done({{QStringLiteral("pasteLimit"), *limit}, {QStringLiteral("pastesLeft"), *left}});
        });
}

void FirebaseManager::storageLeft(MapCallback done)
{
    d->functions().callFunction(
        QStringLiteral("storageLeft"), ordered_json::object(),
        [done](const FunctionResult &result) {
            const Failable<QVariantMap> storage = storageIn(result);
            if (!storage.ok()) {
                printLine("Storage left error: " + storage.error().text.toStdString());
                return done(storageLeftFallback(
                    result.ok() && result.value() ? kNoFigures : figuresFailure(result)));
            }
            done(storage.value());
        });
}

QString FirebaseManager::userEmail() const
{
    // The empty text, never a null one: the settings screen shows it as it is.
    const QString empty = QStringLiteral("");
    const auto user = FirebaseAuth::instance().currentUser();
    return user ? user->email.value_or(empty) : empty;
}

void FirebaseManager::setUpNewUser(std::function<void()> done)
{
    auto finish = [done](std::optional<QString> error) {
        if (error)
            printLine("Error setting up new user: " + error->toStdString());
        if (done)
            done();
    };
    const auto uid = currentUserId();
    if (!uid)
        return later([finish] { finish(QStringLiteral("No user is signed in.")); });

    LUser user;
    user.storageUsed = 0;
    user.autoPaste = false;
    user.autoDeleteWhenFull = true;
    FirebaseFirestore::instance().setDocument(userDocPath(*uid), user.toFirestore(),
                                              [finish](std::optional<FirebaseError> error) {
                                                  if (error)
                                                      return finish(textOf(*error));
                                                  finish(std::nullopt);
                                              });
}

void FirebaseManager::getUserInfo(std::function<void(std::optional<LUser>)> done)
{
    const auto uid = currentUserId();
    if (!uid)
        return later([done] { done(std::nullopt); });

    FirebaseFirestore::instance().getDocument(
        userDocPath(*uid), [uid = *uid, done](Result<DocumentSnapshot> answer) {
            const Failable<DocumentSnapshot> document = answerOf(answer);
            if (!document.ok())
                return reportUnhandledError(document.error().text);
            if (!document.value().exists)
                return done(std::nullopt);
            const Failable<LUser> user =
                attempt([&] { return LUser::fromFirestore(uid, document.value().fields); });
            if (!user.ok())
                return reportUnhandledError(user.error().text);
            done(user.value());
        });
}

void FirebaseManager::setUserInfo(const QString &field, const nlohmann::json &value,
                                  std::function<void()> done, std::function<void()> failed)
{
    const auto uid = currentUserId();
    if (!uid)
        return later([field, failed] {
            reportUnhandledError(
                QStringLiteral("Cannot change \"%1\": no user is signed in.").arg(field));
            if (failed)
                failed();
        });

    FirebaseFirestore::instance().updateField(userDocPath(*uid), field, value,
                                              [done, failed](std::optional<FirebaseError> error) {
                                                  if (error) {
                                                      reportUnhandledError(textOf(*error));
                                                      if (failed)
                                                          failed();
                                                      return;
                                                  }
                                                  if (done)
                                                      done();
                                              });
}

void FirebaseManager::signOut(std::function<void()> done)
{
    FirebaseAuth::instance().signOut([done](std::optional<AuthError> error) {
        if (error)
            printLine(std::string("Sign out error: ") + error->what());
        if (done)
            done();
    });
}

} // namespace quillory

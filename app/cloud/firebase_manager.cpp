#include "firebase_manager.h"

#include "cloud/encrypt.h"
#include "cloud/expire.h"
#include "cloud/firebase_services.h"
#include "cloud/local_paste_files.h"
#include "cloud/rest_cloud_functions.h"
#include "cloud/upload_body.h"
#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QMimeDatabase>

#include <iostream>
#include <map>
#include <vector>

namespace quillory {

namespace {
std::function<void(const QString &)> g_unhandledErrorHandler;

using nlohmann::json;
using nlohmann::ordered_json;
using FunctionResult = RestCloudFunctions::FunctionResult;

const QString kNotSignedIn = QStringLiteral("Not Signed In");

// Callbacks never run inside the call that started their operation.
void later(std::function<void()> f)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

void printLine(const std::string &line)
{
    std::cout << line << std::endl;
}

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// What the user is told when a fetch they started fails: that the server is out of reach, or
// else the failure's own text after `what`.
QString reasonForUser(const std::exception &e, const QString &what)
{
    const auto *firebase = dynamic_cast<const FirebaseError *>(&e);
    if (firebase && (firebase->code == "unavailable" || firebase->code == "network-request-failed"))
        return QStringLiteral("Cannot reach the server");
    return what + textOf(e);
}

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
struct Fetched
{
    QString path;
    std::optional<QString> error;
};
using FetchedCallback = std::function<void(const Fetched &)>;

// Downloads in flight, by target path, for every gateway of the process: a second request for the
// same copy waits for the first instead of writing the same file at the same time.
std::map<QString, std::vector<FetchedCallback>> &downloadsInFlight()
{
    static std::map<QString, std::vector<FetchedCallback>> downloads;
    return downloads;
}

void finishDownload(const QString &target, const Fetched &outcome)
{
    auto &downloads = downloadsInFlight();
    const auto it = downloads.find(target);
    if (it == downloads.end())
        return;
    std::vector<FetchedCallback> waiting = std::move(it->second);
    downloads.erase(it);
    for (const FetchedCallback &done : waiting)
        done(outcome);
}

void downloadOnce(const QString &storagePath, const QString &target, FetchedCallback done)
{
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
        storagePath, target, [target](std::optional<FirebaseError> error) {
            if (error)
                finishDownload(target, {{}, textOf(*error)});
            else
                finishDownload(target, {target, std::nullopt});
        });
}

QVariantMap pasteLimitFallback()
{
    return {{QStringLiteral("pasteLimit"), 1.0}, {QStringLiteral("pastesLeft"), 0.0}};
}

QVariantMap storageLeftFallback()
{
    return {{QStringLiteral("storageLeft"), 0.0}, {QStringLiteral("precentLeft"), 0.0}};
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
    static FirebaseManagerSettings settings;
    return settings;
}

void setUnhandledErrorHandler(std::function<void(const QString &)> handler)
{
    g_unhandledErrorHandler = std::move(handler);
}

void reportUnhandledError(const QString &what)
{
    if (g_unhandledErrorHandler)
        g_unhandledErrorHandler(what);
    else
        std::cout << "Unhandled error: " << what.toStdString() << std::endl;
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
    static void downloadFile(const std::shared_ptr<Shared> &d, const QString &pasteId,
                             const QString &storagePath, FetchedCallback done)
    {
        d->withDocuments([pasteId, storagePath, done = std::move(done)](const QString &folder) {
            QString target;
            try {
                target = LocalPasteFiles::localCopyPath(folder, pasteId, storagePath);
            } catch (const LocalPathError &e) {
                return later([done, error = textOf(e)] { done({{}, error}); });
            }
            if (QFileInfo(target).isFile())
                return later([done, target] { done({target, std::nullopt}); });
            downloadOnce(storagePath, target, done);
        });
    }

    // Removes the local copy of a deleted paste, then its folder when nothing else is in it.
    static void deleteFile(const std::shared_ptr<Shared> &d, const QString &pasteId,
                           const QString &storagePath, std::function<void()> finished)
    {
        printLine("Deleting file: " + storagePath.toStdString());
        d->withDocuments(
            [pasteId, storagePath, finished = std::move(finished)](const QString &documents) {
                try {
                    const QString path =
                        LocalPasteFiles::localCopyPath(documents, pasteId, storagePath);
                    QFile file(path);
                    if (QFileInfo(path).isFile() && !file.remove())
                        throw std::runtime_error("Cannot delete \"" +
                                                 QDir::toNativeSeparators(path).toStdString() +
                                                 "\": " + file.errorString().toStdString());
                    // Only an empty folder goes; rmdir leaves anything else alone.
                    QDir().rmdir(QFileInfo(path).absolutePath());
                } catch (const std::exception &e) {
                    printLine(std::string("File deletion error: ") + e.what());
                }
                if (finished)
                    finished();
            });
    }
};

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
    QString encrypted;
    try {
        encrypted = Encrypt::encrypt(text);
    } catch (const EncryptError &e) {
        return later([fail, error = textOf(e)] { fail(error); });
    }
    const ordered_json arguments = {{"textContent", encrypted.toStdString()},
                                    {"expireDate", Expire::getExpireTime()}};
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

    // The best match by extension; null when the name says nothing.
    const QMimeDatabase mimeTypes;
    const json contentType =
        mimeTypes.mimeTypesForFileName(fileName).isEmpty()
            ? json(nullptr)
            : json(mimeTypes.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension)
                       .name()
                       .toStdString());

    // Keys in the protocol's order; only "fileBase64" is streamed.
    const QByteArray head =
        QByteArray::fromStdString("{\"fileName\":" + json(fileName.toStdString()).dump() +
                                  ",\"contentType\":" + contentType.dump() + ",\"fileBase64\":\"");
    const QByteArray tail = QByteArray::fromStdString(
        "\",\"expireDate\":" + json(Expire::getExpireTime()).dump() + "}");
    auto body = std::make_unique<UploadBody>(head, std::move(source), fileSize, tail);
    auto readError = std::make_shared<QString>();
    body->setReadErrorHandler([readError](const QString &reason) { *readError = reason; });
    body->open(QIODevice::ReadOnly);
    const qint64 size = body->size();

    d->functions().callFunction(QStringLiteral("pasteFile"), std::move(body), size,
                                [done, readError](const FunctionResult &result) {
                                    if (!result.ok()) {
                                        // The file's own fault says more than "the transfer broke".
                                        const QString error = readError->isEmpty()
                                                                  ? textOf(result.error())
                                                                  : *readError;
                                        printLine("Upload failed: " + error.toStdString());
                                        return done(error, true);
                                    }
                                    printLine("Upload success: " + resultText(result.value()));
                                    done(QString(), false);
                                });
}

void FirebaseManager::getNewestPaste(MessageCallback done)
{
    const auto uid = currentUserId();
    if (!uid)
        return later([done] { done(kNotSignedIn, true); });

    FirebaseFirestore::instance().queryOrderedLimited(
        pasteCollectionPath(*uid), QStringLiteral("postDate"), true, 1,
        [d = d, done](Result<std::vector<DocumentSnapshot>> documents) {
            try {
                if (documents.value().empty())
                    return done(QStringLiteral("No Paste Found"), true);
                const DocumentSnapshot &first = documents.value().front();
                const Paste paste = Paste::fromFirestore(first.id, first.fields);
                if (!paste.textContent)
                    throw std::runtime_error("The paste " + paste.id.toStdString() +
                                             " has no text content.");
                if (paste.type == QLatin1String("file")) {
                    return Shared::downloadFile(
                        d, paste.id, *paste.textContent, [done](const Fetched &fetched) {
                            if (fetched.error) {
                                reportUnhandledError(*fetched.error);
                                return done(QStringLiteral("Copy failed: ") + *fetched.error, true);
                            }
                            done(LocalFile{fetched.path}, false);
                        });
                }
                done(Encrypt::decrypt(*paste.textContent), false);
            } catch (const std::exception &e) {
                reportUnhandledError(textOf(e));
                done(reasonForUser(e, QStringLiteral("Copy failed: ")), true);
            }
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
        [d = d, done, failed](Result<std::vector<DocumentSnapshot>> documents) {
            // Filled in query order; the callback runs once every paste is complete, or never
            // when one of them fails.
            struct Gathering
            {
                QList<Paste> pastes;
                qsizetype pending = 0;
                bool failed = false;
            };
            auto gathering = std::make_shared<Gathering>();
            auto fail = [gathering, failed](const QString &error, const QString &reason) {
                if (gathering->failed)
                    return;
                gathering->failed = true;
                reportUnhandledError(error);
                if (failed)
                    failed(reason);
            };
            const QString cannotLoad = QStringLiteral("Cannot load the pastes: ");
            auto completeOne = [gathering, done] {
                if (!gathering->failed && --gathering->pending == 0)
                    done(gathering->pastes);
            };
            try {
                if (documents.value().empty())
                    return done(std::nullopt);
                for (const DocumentSnapshot &document : documents.value())
                    gathering->pastes.append(Paste::fromFirestore(document.id, document.fields));
            } catch (const std::exception &e) {
                return fail(textOf(e), reasonForUser(e, cannotLoad));
            }
            gathering->pending = gathering->pastes.size() + 1;
            for (qsizetype i = 0; i < gathering->pastes.size(); ++i) {
                Paste &paste = gathering->pastes[i];
                if (!paste.textContent) {
                    const QString error =
                        QStringLiteral("The paste %1 has no text content.").arg(paste.id);
                    return fail(error, cannotLoad + error);
                }
                if (paste.type == QLatin1String("text")) {
                    try {
                        paste.textContent = Encrypt::decrypt(*paste.textContent);
                    } catch (const std::exception &e) {
                        return fail(textOf(e), reasonForUser(e, cannotLoad));
                    }
                    completeOne();
                    continue;
                }
                Shared::downloadFile(
                    d, paste.id, *paste.textContent,
                    [gathering, i, fail, completeOne, cannotLoad](const Fetched &fetched) {
                        if (fetched.error)
                            return fail(*fetched.error, cannotLoad + *fetched.error);
                        Paste &p = gathering->pastes[i];
                        p.fileContent = fetched.path;
                        // The local copy's name, which is what the user finds on
                        // disk.
                        p.textContent = QFileInfo(fetched.path).fileName();
                        completeOne();
                    });
            }
            // Balances the extra count above, so texts alone do not finish before the loop does.
            completeOne();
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

    FirebaseFirestore::instance().getDocument(
        pasteCollectionPath(*uid) + QLatin1Char('/') + id,
        [d = d, id, finish](Result<DocumentSnapshot> document) {
            try {
                if (!document.value().exists)
                    return finish();
                const Paste paste = Paste::fromFirestore(id, document.value().fields);
                if (paste.type == QLatin1String("file")) {
                    const QString storagePath = paste.textContent.value_or(QString());
                    return d->functions().callFunction(
                        QStringLiteral("deleteFile"), ordered_json{{"pasteId", id.toStdString()}},
                        [d, id, storagePath, finish](const FunctionResult &result) {
                            // The paste is still in the cloud: its local copy stays too.
                            if (!result.ok()) {
                                reportUnhandledError(textOf(result.error()));
                                return finish();
                            }
                            Shared::deleteFile(d, id, storagePath, finish);
                        });
                }
                if (paste.type == QLatin1String("text")) {
                    return d->functions().callFunction(
                        QStringLiteral("deleteText"), ordered_json{{"pasteId", id.toStdString()}},
                        [finish](const FunctionResult &result) {
                            if (!result.ok())
                                reportUnhandledError(textOf(result.error()));
                            finish();
                        });
                }
            } catch (const std::exception &e) {
                reportUnhandledError(textOf(e));
            }
            finish();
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
                return done(pasteLimitFallback());
            const json &answer = *result.value();
            const auto limit = numberAt(answer, "pasteLimit");
            const auto left = numberAt(answer, "pastesLeft");
            if (!limit || !left)
                return done(pasteLimitFallback());
            done({{QStringLiteral("pasteLimit"), *limit}, {QStringLiteral("pastesLeft"), *left}});
        });
}

void FirebaseManager::storageLeft(MapCallback done)
{
    d->functions().callFunction(
        QStringLiteral("storageLeft"), ordered_json::object(),
        [done](const FunctionResult &result) {
            try {
                const std::optional<json> &answer = result.value();
                if (!answer || !answer->is_object())
                    throw std::runtime_error("Invalid response format");
                QVariantMap map;
                for (const char *key :
                     {"storageLeft", "precentLeft", "planStorage", "pasteLimit"}) {
                    const auto number = numberAt(*answer, key);
                    if (!number)
                        throw std::runtime_error(std::string("Invalid response format: no number "
                                                             "under \"") +
                                                 key + "\"");
                    map.insert(QString::fromLatin1(key), *number);
                }
                done(map);
            } catch (const std::exception &e) {
                printLine(std::string("Storage left error: ") + e.what());
                done(storageLeftFallback());
            }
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
        userDocPath(*uid), [uid = *uid, done](Result<DocumentSnapshot> document) {
            std::optional<LUser> user;
            try {
                if (document.value().exists)
                    user = LUser::fromFirestore(uid, document.value().fields);
            } catch (const std::exception &e) {
                return reportUnhandledError(textOf(e));
            }
            done(user);
        });
}

void FirebaseManager::setUserInfo(const QString &field, const nlohmann::json &value,
                                  std::function<void()> done)
{
    const auto uid = currentUserId();
    if (!uid)
        return later([field] {
            reportUnhandledError(
                QStringLiteral("Cannot change \"%1\": no user is signed in.").arg(field));
        });

    FirebaseFirestore::instance().updateField(userDocPath(*uid), field, value,
                                              [done](std::optional<FirebaseError> error) {
                                                  if (error)
                                                      return reportUnhandledError(textOf(*error));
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

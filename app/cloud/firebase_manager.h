// The store gateway through which every screen reaches the user's cloud data: pastes (sending,
// fetching, deleting, quotas) and the account (e-mail, settings document, sign-out).
//
// Every operation is asynchronous and reports on the UI thread. An operation keeps running after
// the gateway that started it is gone (a screen may leave while its paste is on the way); its
// callback is still called then, so callers guard their own state (QPointer) themselves.
#pragma once

#include "cloud/luser.h"
#include "cloud/paste.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace quillory {

// A file on this computer.
struct LocalFile
{
    QString path;
    bool operator==(const LocalFile &) const = default;
};

// What a fetch gives: the text of a text paste, the local copy of a file paste, or nothing.
using PasteValue = std::variant<std::monostate, QString, LocalFile>;

// Values of the whole gateway that come from the build; tests pass their own.
struct FirebaseManagerSettings
{
    QString functionsBaseUrl;
    // Where local copies of file pastes live; empty: the user's documents folder.
    QString documentsDirectory;

    // The module context's: what a FirebaseManager made without settings uses.
    static FirebaseManagerSettings &defaults();
};

// Failures of steps that end their operation without a callback land here: the module context's
// unhandled-error sink, which writes them to the console unless a handler is set.
void reportUnhandledError(const QString &what);
void setUnhandledErrorHandler(std::function<void(const QString &)> handler);

class FirebaseManager : public QObject
{
    Q_OBJECT
public:
    // Error flag true: the value is a text for the user. False: for the submit operations the
    // empty text; for getNewestPaste the fetched text or local file.
    using MessageCallback = std::function<void(const PasteValue &value, bool error)>;
    using PasteListCallback = std::function<void(std::optional<QList<Paste>> pastes)>;
    using ErrorFlagCallback = std::function<void(bool error)>;
    using MapCallback = std::function<void(QVariantMap)>;

    explicit FirebaseManager(QObject *parent = nullptr);
    explicit FirebaseManager(FirebaseManagerSettings settings, QObject *parent = nullptr);
    ~FirebaseManager() override;

    bool isUserSignedIn() const;

    // The most UTF-8 bytes one text paste may hold: its cipher text in Base64 must stay within
    // the 1,000,000 letters that both backends take (a paste document must fit in 1 MiB).
    static constexpr qint64 kMaxTextBytes = 749'999;

    // A text longer than kMaxTextBytes is refused here, before anything is sent, with a message
    // for the person ("Text too long for one paste: 1.1 MB; the most is 0.75 MB").
    void submitNewPlainText(const QString &text, MessageCallback done);
    void submitNewFile(const LocalFile &file, MessageCallback done);
    // A failure of the fetch goes to the handler of unhandled errors and also to `done`, flagged
    // as an error, with a short reason for the user ("Cannot reach the server").
    void getNewestPaste(MessageCallback done);
    // The pastes at once, from their documents: texts decrypted, file pastes named, with their
    // local copy (fileContent) only when this computer has it already; fetchFile() gets one.
    // When the listing fails, `failed` (if given) gets a short reason for the user once the
    // failure has gone to the handler of unhandled errors; `done` is not called then.
    void getRecentPaste(int limit, PasteListCallback done,
                        std::function<void(const QString &reason)> failed = {});
    // The local copy of a listed file paste, downloaded when there is none yet (shown among the
    // transfers, with its cancel): the local file, or a text for the user flagged as an error.
    void fetchFile(const Paste &paste, MessageCallback done);
    // The real name of a file paste as read from its document: the sealed name opened with this
    // device's file key, or the stored object's name; absent when the name cannot be opened.
    static std::optional<QString> fileNameOf(const Paste &paste);
    // The screens do not wait for it; `finished` (optional) runs when it is over, however it ends.
    void deletePaste(const QString &id, std::function<void()> finished = {});
    void deleteAllPastes(ErrorFlagCallback done);
    // "pasteLimit" and "pastesLeft" as doubles; 1 and 0 when the call fails, and then also
    // "failure", why the figures are not known ("Cannot reach the server").
    void pasteLimit(MapCallback done);
    // "storageLeft", "precentLeft", and on success "planStorage" and "pasteLimit", as doubles;
    // on failure "failure" as above.
    void storageLeft(MapCallback done);

    // Account operations.
    QString userEmail() const;
    void setUpNewUser(std::function<void()> done);
    // Absent when the document does not exist. A failed read calls no callback.
    void getUserInfo(std::function<void(std::optional<LUser>)> done);
    // `done` (optional) runs after a successful update, `failed` (optional) after a failed one
    // has been reported.
    void setUserInfo(const QString &field, const nlohmann::json &value,
                     std::function<void()> done = {}, std::function<void()> failed = {});
    void signOut(std::function<void()> done = {});

private:
    struct Shared;
    std::shared_ptr<Shared> d;
};

} // namespace quillory

Q_DECLARE_METATYPE(quillory::LocalFile)

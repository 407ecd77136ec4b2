/*
 * Turns presses, file picks and drops on a screen into uploads, and fetches the newest paste back
 * onto the clipboard. Text is submitted directly, while an image is first written to a temporary
 * file so that it can take the same upload path as a picked file. Outcomes come back through
 * callbacks and mostly end as toasts. A file dialog's answer arrives separately and is matched to
 * its request through the one pending callback.
 */
#include "home_state.h"

#include "cloud/firebase_manager.h"
#include "module_context.h"
#include "pasteboard_utils.h"
#include "platform/clipboard.h"
#include "toasts.h"

#include "cloud/expire.h"
#include "cloud/transfers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QPointer>
#include <QTemporaryDir>

namespace quillory {

namespace {

// A value that is neither text nor a file gives an empty string.
QString textOf(const PasteValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return *text;
    if (const auto *file = std::get_if<LocalFile>(&value))
        return file->path;
    return {};
}

// Both kinds of paste report the same way: the message on failure, "Pasted" otherwise.
void pasted(const PasteValue &value, bool error)
{
    Toasts::show(error ? textOf(value) : QStringLiteral("Pasted"));
}

} // namespace

void HomeState::setFilePicker(FilePicker picker)
{
    ModuleContext::current().filePicker = std::move(picker);
}

HomeState::HomeState(QObject *parent)
    : QObject(parent)
    , m_gateway(new FirebaseManager(this))
{}

HomeState::~HomeState() = default;

QObject *HomeState::transfers() const
{
    return &Transfers::instance();
}

QUrl HomeState::pickerFolder() const
{
    return QUrl::fromLocalFile(QDir::homePath());
}

void HomeState::paste(bool longPress)
{
    if (!longPress) {
        QPointer<HomeState> self(this);
        Clipboard::read(
            [self](std::optional<Clipboard::Content> content, std::optional<QString> error) {
                // The error is checked first because content is dereferenced below without a test
                // of its own.
                if (error) {
                    reportUnhandledError(QStringLiteral("Cannot read the clipboard: ") + *error);
                    return;
                }
                if (self)
                    self->sendContent(*content);
            });
        return;
    }

    QPointer<HomeState> self(this);
    pickFile([self](std::optional<QString> path, std::optional<QString> error) {
        if (error) {
            ModuleContext::current().printLine(*error);
            return;
        }
        // With neither path nor error the user cancelled, and nothing is sent or shown.
        if (path && self)
            self->sendFile(*path);
    });
}

void HomeState::sendContent(const Clipboard::Content &content)
{
    // Whatever a password manager marked stays on this computer, text or image.
    if (content.secret) {
        Toasts::show(QStringLiteral("Not sent: a password manager marked the clipboard as secret"));
        return;
    }
    // Text comes before an image: a clipboard offering both sends only its text.
    if (content.text)
        m_gateway->submitNewPlainText(*content.text, pasted);
    else if (!content.image.isEmpty())
        sendImage(*m_gateway, content.image, content.imageType);
    else
        reportUnhandledError(QStringLiteral("The clipboard holds no text or image"));
}

void HomeState::filesDropped(const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            sendFile(url.toLocalFile());
        else
            ModuleContext::current().printLine(QStringLiteral("Only local files can be pasted: ") +
                                               url.toDisplayString());
    }
}

void HomeState::sendFile(const QString &path)
{
    Toasts::show(QStringLiteral("Uploading File..."));
    m_gateway->submitNewFile(LocalFile{path}, pasted);
}

// Two images taken within the same second get the same name; sendImage gives each a folder of its
// own, so they do not overwrite each other.
QString HomeState::imageFileName(const QDateTime &when, const QString &type)
{
    // No colons: the name must also be a valid file name on Windows.
    return QStringLiteral("image-") + when.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           (type == QLatin1String("image/jpeg") ? QStringLiteral(".jpg") : QStringLiteral(".png"));
}

// The folder is shared with the upload's callback, which keeps it on disk until the upload reports
// back. QTemporaryDir deletes its directory when destroyed, so the early return on failure and a
// callback dropped without being called clean up too.
void HomeState::sendImage(FirebaseManager &gateway, const QByteArray &image, const QString &type)
{
    // The upload reads a file: the image is written to a folder of its own, which goes as soon as
    // the upload is over, whatever its outcome.
    auto folder = std::make_shared<QTemporaryDir>(
        QDir(QDir::tempPath()).filePath(QStringLiteral("quillory-image-XXXXXX")));
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(qint64(Expire::currentTime()));
    const QString path = folder->isValid() ? folder->filePath(imageFileName(now, type)) : QString();
    QFile file(path);
    // The checks run left to right: no path means the folder could not be made, a short write
    // counts as failure, and flush brings out errors such as a full disk before the upload starts.
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(image) != image.size() ||
        !file.flush()) {
        reportUnhandledError(QStringLiteral("Cannot keep the clipboard's image for sending: ") +
                             (path.isEmpty() ? folder->errorString() : file.errorString()));
        return;
    }
    // Closed before the upload opens the file by its path, and because Windows may refuse to
    // remove a file that is still open.
    file.close();
    Toasts::show(QStringLiteral("Uploading Image..."));
    gateway.submitNewFile(LocalFile{path}, [folder](const PasteValue &value, bool error) {
        folder->remove();
        pasted(value, error);
    });
}

void HomeState::copy(bool)
{
    // The callback captures nothing of the screen, so it does not depend on the screen still
    // existing.
    m_gateway->getNewestPaste([](const PasteValue &value, bool error) {
        if (error)
            Toasts::show(textOf(value));
        else
            PasteboardUtils::addToPasteboard(value);
    });
}

// Tries the installed picker first, then the screen's dialog. In the dialog case `done` is kept
// until filePicked or filePickCancelled hands it the answer.
void HomeState::pickFile(PickDone done)
{
    if (const FilePicker &picker = ModuleContext::current().filePicker) {
        picker(std::move(done));
        return;
    }
    // With no listener for the signal nobody would ever answer, so the request fails at once.
    if (!isSignalConnected(QMetaMethod::fromSignal(&HomeState::filePickerRequested))) {
        done(std::nullopt,
             QStringLiteral("The file picker cannot be opened: this screen has none"));
        return;
    }
    // Only one dialog at a time: a request still open is dropped as if cancelled.
    m_pendingPick = std::move(done);
    // The callback is stored before this signal, because a directly connected screen may answer
    // while the emit is still running.
    emit filePickerRequested();
}

void HomeState::filePicked(const QUrl &file)
{
    // Emptying the member before the call means a second answer finds nothing to run, and `done`
    // may itself start a new pick without losing it.
    PickDone done = std::exchange(m_pendingPick, {});
    if (!done)
        return;
    if (!file.isLocalFile()) {
        done(std::nullopt,
             QStringLiteral("The file picker gave no local file: ") + file.toDisplayString());
        return;
    }
    done(file.toLocalFile(), std::nullopt);
}

void HomeState::filePickCancelled()
{
    if (PickDone done = std::exchange(m_pendingPick, {}))
        done(std::nullopt, std::nullopt);
}

} // namespace quillory

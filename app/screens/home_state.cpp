#include "home_state.h"

#include "cloud/firebase_manager.h"
#include "module_context.h"
#include "pasteboard_utils.h"
#include "platform/clipboard.h"
#include "toasts.h"

#include <QDir>
#include <QMetaMethod>
#include <QPointer>

namespace quillory {

namespace {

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

QUrl HomeState::pickerFolder() const
{
    return QUrl::fromLocalFile(QDir::homePath());
}

void HomeState::paste(bool longPress)
{
    if (!longPress) {
        QPointer<FirebaseManager> gateway(m_gateway);
        Clipboard::getText([gateway](std::optional<QString> text, std::optional<QString> error) {
            if (error) {
                reportUnhandledError(QStringLiteral("Cannot read the clipboard: ") + *error);
                return;
            }
            if (!text) {
                reportUnhandledError(QStringLiteral("The clipboard holds no text"));
                return;
            }
            if (gateway)
                gateway->submitNewPlainText(*text, pasted);
        });
        return;
    }

    QPointer<FirebaseManager> gateway(m_gateway);
    pickFile([gateway](std::optional<QString> path, std::optional<QString> error) {
        if (error) {
            ModuleContext::current().printLine(*error);
            return;
        }
        if (!path)
            return;
        Toasts::show(QStringLiteral("Uploading File..."));
        if (gateway)
            gateway->submitNewFile(LocalFile{*path}, pasted);
    });
}

void HomeState::copy(bool)
{
    m_gateway->getNewestPaste([](const PasteValue &value, bool error) {
        if (error)
            Toasts::show(textOf(value));
        else
            PasteboardUtils::addToPasteboard(value);
    });
}

void HomeState::pickFile(PickDone done)
{
    if (const FilePicker &picker = ModuleContext::current().filePicker) {
        picker(std::move(done));
        return;
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&HomeState::filePickerRequested))) {
        done(std::nullopt,
             QStringLiteral("The file picker cannot be opened: this screen has none"));
        return;
    }
    // Only one dialog at a time: a request still open is dropped as if cancelled.
    m_pendingPick = std::move(done);
    emit filePickerRequested();
}

void HomeState::filePicked(const QUrl &file)
{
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

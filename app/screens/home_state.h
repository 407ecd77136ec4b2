#pragma once

#include "platform/clipboard.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quillory {

class FirebaseManager;

// State of the home screen: "Paste" sends the clipboard's text, or on a long press a file the
// user picks; "Copy" puts the newest paste on the clipboard. It starts the store operations and
// turns their reports into toasts; it waits for none of them.
class HomeState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // Where the file dialog opens: the user's home folder, not the program's working folder.
    Q_PROPERTY(QUrl pickerFolder READ pickerFolder CONSTANT)
    // The file transfers in flight, whoever started them, with their progress and cancel.
    Q_PROPERTY(QObject *transfers READ transfers CONSTANT)
public:
    // The picker's answer: the chosen file's path, nothing when the user cancelled, or why no
    // picker could be shown.
    using PickDone = std::function<void(std::optional<QString> path, std::optional<QString> error)>;
    using FilePicker = std::function<void(PickDone done)>;

    // Replaces the screen's file dialog for every home screen (tests and automation); an empty
    // picker restores the dialog.
    static void setFilePicker(FilePicker picker);

    explicit HomeState(QObject *parent = nullptr);
    ~HomeState() override;

    QUrl pickerFolder() const;
    QObject *transfers() const;

    // The file name an image from the clipboard is sent under, from the local time `when` and
    // its type ("image/jpeg" is a .jpg, anything else a .png).
    static QString imageFileName(const QDateTime &when,
                                 const QString &type = QStringLiteral("image/png"));

    Q_INVOKABLE void paste(bool longPress);
    // What a press of Paste does with the clipboard once read: text or image sent, with its
    // toasts; a clipboard a password manager marked is not sent.
    void sendContent(const Clipboard::Content &content);
    // A long press acts as a press.
    Q_INVOKABLE void copy(bool longPress);

    // The screen's file dialog answers through these.
    Q_INVOKABLE void filePicked(const QUrl &file);
    Q_INVOKABLE void filePickCancelled();
    // Files dropped on the screen go as if picked one by one.
    Q_INVOKABLE void filesDropped(const QList<QUrl> &urls);

signals:
    // The screen opens its file dialog.
    void filePickerRequested();

private:
    void pickFile(PickDone done);
    void sendFile(const QString &path);
    static void sendImage(FirebaseManager &gateway, const QByteArray &image, const QString &type);

    FirebaseManager *m_gateway;
    PickDone m_pendingPick;
};

} // namespace quillory

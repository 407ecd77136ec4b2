#pragma once

#include "cloud/paste.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace quillory {

class FirebaseManager;

// The pastes the recent pastes screen lists, newest first, one row per paste. Rows are removed
// by id, so a removal takes out exactly that paste's item and leaves its neighbours' items alone.
class PasteListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role
    {
        PasteIdRole = Qt::UserRole + 1,
        TitleRole,
        SubtitleRole,
        // The local copy of an image paste as a file address, for its thumbnail; empty while
        // this computer has none (or the paste is no image).
        ThumbnailRole,
        // "from <device name>" for a paste that says which computer sent it; empty otherwise.
        DeviceRole
    };

    using QAbstractListModel::QAbstractListModel;

    void setPastes(QList<Paste> pastes);
    void removeId(const QString &id);
    // A file paste's local copy has been fetched.
    void setLocalCopy(const QString &id, const QString &path);
    const QList<Paste> &pastes() const { return m_pastes; }
    const Paste *find(const QString &id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "Pasted Text: hello" / "Pasted File: a.pdf". Anything but "text" counts as a file.
    static QString titleFor(const Paste &paste);
    // "Post Date: 3/5/2024 9:7", and for a file paste " | Size:2048".
    static QString subtitleFor(const Paste &paste);
    static QString thumbnailFor(const Paste &paste);
    static QString deviceLineFor(const Paste &paste);

signals:
    void countChanged();

private:
    struct Row
    {
        QString title;
        QString subtitle;
    };
    QList<Paste> m_pastes;
    QList<Row> m_rows;
};

// State of the recent pastes screen: the newest pastes up to the account's paste limit. Created
// with the page, it asks for the limit and then the list at once; results that arrive after the
// page has gone are dropped.
class HistoryState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // Why the list could not be loaded, shown in the place of the progress indicator; empty
    // while nothing failed.
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    // Why the paste limit is not known ("Cannot reach the server"); empty once it is. The title
    // then shows no numbers.
    Q_PROPERTY(QString limitFailure READ limitFailure NOTIFY changed)
    Q_PROPERTY(double pasteLimit READ pasteLimit NOTIFY changed)
    Q_PROPERTY(double pastesLeft READ pastesLeft NOTIFY changed)
    Q_PROPERTY(PasteListModel *pastes READ pastes CONSTANT)
    // The file transfers in flight; the screen shows the downloads its listing waits for.
    Q_PROPERTY(QObject *transfers READ transfers CONSTANT)
public:
    explicit HistoryState(QObject *parent = nullptr);
    ~HistoryState() override;

    QString title() const
    {
        return m_limitFailure.isEmpty() ? titleFor(m_pasteLimit, m_pastesLeft)
                                        : QStringLiteral("Recent Pastes");
    }
    QString limitFailure() const { return m_limitFailure; }
    bool loading() const { return m_loading; }
    QString failure() const { return m_failure; }
    double pasteLimit() const { return m_pasteLimit; }
    double pastesLeft() const { return m_pastesLeft; }
    PasteListModel *pastes() { return &m_pastes; }
    QObject *transfers() const;

    // "Recent Pastes (U/L)": L the limit and U the limit minus the pastes left, each cut toward
    // zero after the subtraction. U goes negative when more are left than the limit.
    static QString titleFor(double pasteLimit, double pastesLeft);
    // How many pastes a limit fetches: the limit cut toward zero.
    static int fetchCountFor(double pasteLimit);

    void getPasteLimit();
    void _loadPastes();
    // The item goes at once; the deletion runs in the background and is not reported.
    Q_INVOKABLE void _removePaste(const QString &id);
    // Puts the paste on the clipboard again: its text, or its local file, which is fetched
    // first (a transfer row with its cancel) when this computer has none yet.
    Q_INVOKABLE void copyPaste(const QString &id);

signals:
    void changed();

private:
    FirebaseManager *m_gateway;
    PasteListModel m_pastes;
    bool m_loading = true;
    QString m_failure;
    QString m_limitFailure;
    double m_pasteLimit = 20;
    double m_pastesLeft = 0;
};

} // namespace quillory

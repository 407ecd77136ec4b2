// The file transfers in flight: uploads of file pastes and downloads of their local copies, with
// how far each has come and a way to stop it. One list for the whole module, so a transfer shows
// on the screens whoever started it (a button, the tray, a shortcut).
#pragma once

#include <QAbstractListModel>
#include <QString>

#include <functional>
#include <vector>

namespace quillory {

class Transfers : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int downloadCount READ downloadCount NOTIFY countChanged)
public:
    enum class Kind
    {
        Upload,
        Download
    };
    enum Role
    {
        IdRole = Qt::UserRole + 1,
        IsUploadRole,
        LabelRole,
        BytesDoneRole,
        BytesTotalRole,
        // "1.2 MB of 5.0 MB"; "1.2 MB" while the total is unknown.
        AmountTextRole,
        // Cancel is offered until every byte has gone; after that the outcome is the server's.
        CancellableRole,
    };

    explicit Transfers(QObject *parent = nullptr);
    ~Transfers() override;

    // The module context's list.
    static Transfers &instance();

    // A new transfer of `name` with `total` bytes (0: not known yet); `cancel` stops it, and the
    // transfer's own report then says it was cancelled. Returns the transfer's id.
    // `key` names it for whoever reports its progress from elsewhere (a download's local file).
    int begin(Kind kind, const QString &name, qint64 total, std::function<void()> cancel,
              const QString &key = {});
    // The transfer under `key`; 0 when there is none.
    int idFor(const QString &key) const;
    // Only steps forward count: a value that is not past the last one is dropped, so what the
    // screens and `progressed` show only ever grows.
    void progress(int id, qint64 done, qint64 total);
    void end(int id);

    Q_INVOKABLE void cancel(int id);

    int count() const { return static_cast<int>(m_items.size()); }
    int downloadCount() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void progressed(int id, qint64 done, qint64 total);
    void ended(int id);

private:
    struct Item
    {
        int id = 0;
        Kind kind = Kind::Upload;
        QString name;
        QString key;
        qint64 done = 0;
        qint64 total = 0;
        bool cancelled = false;
        std::function<void()> cancel;
    };
    int rowOf(int id) const;

    std::vector<Item> m_items;
    int m_nextId = 1;
};

} // namespace quillory

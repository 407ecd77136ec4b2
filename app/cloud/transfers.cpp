/*
 * Keeps the running transfers as a list model, in the order they began, and signals views and
 * listeners as they change. The operation that calls begin gets an id, which it passes to progress
 * and finally to end. Rows shift when an earlier transfer ends, so each call looks its row up
 * again by id. Cancelling only marks the item and calls its stop function; the row stays until end
 * removes it.
 */
#include "cloud/transfers.h"

#include "cloud/cloud_state.h"
#include "cloud/size_text.h"

#include <algorithm>

namespace quillory {

Transfers::Transfers(QObject *parent)
    : QAbstractListModel(parent)
{}

Transfers::~Transfers() = default;

// The list is made on first use and belongs to the current CloudState, so a kept reference must
// not outlive that state.
Transfers &Transfers::instance()
{
    CloudState &state = CloudState::current();
    if (!state.transfers)
        state.transfers = std::make_unique<Transfers>();
    return *state.transfers;
}

int Transfers::begin(Kind kind, const QString &name, qint64 total, std::function<void()> cancel,
                     const QString &key)
{
    // Ids start at 1 and are not reused, which leaves 0 free for idFor to mean "none".
    const int id = m_nextId++;
    const int row = count();
    beginInsertRows({}, row, row);
    m_items.push_back(
        Item{id, kind, name, key, 0, std::max<qint64>(total, 0), false, std::move(cancel)});
    endInsertRows();
    emit countChanged();
    return id;
}

void Transfers::progress(int id, qint64 done, qint64 total)
{
    // A report for a transfer that has already ended finds no row and is ignored.
    const int row = rowOf(id);
    if (row < 0)
        return;
    Item &item = m_items[row];
    if (total > 0)
        item.total = total;
    if (done <= item.done)
        return;
    item.done = done;
    // The cancellable role is included because it turns false once `done` reaches the total.
    emit dataChanged(index(row), index(row),
                     {BytesDoneRole, BytesTotalRole, AmountTextRole, CancellableRole});
    emit progressed(id, item.done, item.total);
}

void Transfers::end(int id)
{
    // A second end for the same id stops here, so `ended` is emitted once per transfer.
    const int row = rowOf(id);
    if (row < 0)
        return;
    beginRemoveRows({}, row, row);
    m_items.erase(m_items.begin() + row);
    endRemoveRows();
    emit countChanged();
    emit ended(id);
}

void Transfers::cancel(int id)
{
    const int row = rowOf(id);
    if (row < 0 || m_items[row].cancelled)
        return;
    Item &item = m_items[row];
    // Set before the stop function runs, so a repeated cancel returns early. That function is
    // copied out of the item because it may lead to end(), which would destroy the original while
    // it runs.
    item.cancelled = true;
    emit dataChanged(index(row), index(row), {CancellableRole});
    // The transfer reports its end itself, through the operation that started it.
    if (const std::function<void()> stop = item.cancel)
        stop();
}

int Transfers::idFor(const QString &key) const
{
    // Transfers begun without a key all hold an empty one, so an empty `key` must match nothing.
    for (const Item &item : m_items)
        if (!key.isEmpty() && item.key == key)
            return item.id;
    return 0;
}

int Transfers::downloadCount() const
{
    return static_cast<int>(std::count_if(m_items.begin(), m_items.end(),
                                          [](const Item &i) { return i.kind == Kind::Download; }));
}

int Transfers::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant Transfers::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count())
        return {};
    const Item &item = m_items[index.row()];
    switch (role) {
    case IdRole:
        return item.id;
    case IsUploadRole:
        return item.kind == Kind::Upload;
    case LabelRole:
        return (item.kind == Kind::Upload ? QStringLiteral("Uploading ")
                                          : QStringLiteral("Downloading ")) +
               item.name;
    case BytesDoneRole:
        return item.done;
    case BytesTotalRole:
        return item.total;
    case AmountTextRole:
        // 1536 of 2048 bytes reads "1.5 KB of 2 KB".
        return item.total > 0
                   ? QStringLiteral("%1 of %2").arg(sizeText(item.done), sizeText(item.total))
                   : sizeText(item.done);
    case CancellableRole:
        // With an unknown total there is no telling when the last byte has gone, so cancel stays
        // on offer until it is used.
        return !item.cancelled && (item.total <= 0 || item.done < item.total);
    default:
        return {};
    }
}

QHash<int, QByteArray> Transfers::roleNames() const
{
    return {{IdRole, "transferId"},
            {IsUploadRole, "isUpload"},
            {LabelRole, "label"},
            {BytesDoneRole, "bytesDone"},
            {BytesTotalRole, "bytesTotal"},
            {AmountTextRole, "amountText"},
            {CancellableRole, "cancellable"}};
}

int Transfers::rowOf(int id) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].id == id)
            return static_cast<int>(i);
    return -1;
}

} // namespace quillory

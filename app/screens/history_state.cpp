#include "history_state.h"

#include "cloud/expire.h"
#include "cloud/firebase_manager.h"
#include "cloud/transfers.h"
#include "module_context.h"
#include "pasteboard_utils.h"
#include "toasts.h"

#include <QMimeDatabase>
#include <QUrl>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillory {

namespace {

// Whole-number text of x cut toward zero, for any magnitude ("-2", "20"); -0 reads "0".
QString wholeNumber(double x)
{
    // Adding 0.0 turns a negative zero into a plain one: trunc(-0.4) is -0.0, which could
    // otherwise print with a minus sign.
    return QString::number(std::trunc(x) + 0.0, 'f', 0);
}

bool isTextPaste(const Paste &paste)
{
    return paste.type == QStringLiteral("text");
}

} // namespace

// -- PasteListModel --

QString PasteListModel::titleFor(const Paste &paste)
{
    return QStringLiteral("Pasted ") + (isTextPaste(paste) ? "Text" : "File") + ": " +
           paste.textContent.value_or(QString());
}

// The size is added only when the type is exactly "file", whereas titleFor labels anything but
// "text" a File.
QString PasteListModel::subtitleFor(const Paste &paste)
{
    QString date;
    try {
        date = Expire::covertTimeToReadable(paste.postDate.value_or(0));
    } catch (const std::exception &e) {
        // A post date no calendar can hold: the item still shows, without a date.
        ModuleContext::current().printLine(
            QStringLiteral("Cannot show the post date of paste %1: %2")
                .arg(paste.id, QString::fromUtf8(e.what())));
    }
    QString text = QStringLiteral("Post Date: ") + date;
    if (paste.type == QStringLiteral("file"))
        text += QStringLiteral(" | Size:") + wholeNumber(paste.storageUsed);
    return text;
}

QString PasteListModel::thumbnailFor(const Paste &paste)
{
    if (!paste.fileContent)
        return {};
    static const QMimeDatabase types;
    // Only the file name is matched, without opening the file, since data() comes here whenever a
    // view asks for the thumbnail: "a.png" gives an address, "a.txt" an empty string.
    if (!types.mimeTypeForFile(*paste.fileContent, QMimeDatabase::MatchExtension)
             .name()
             .startsWith(QStringLiteral("image/")))
        return {};
    return QUrl::fromLocalFile(*paste.fileContent).toString();
}

void PasteListModel::setLocalCopy(const QString &id, const QString &path)
{
    for (int row = 0; row < int(m_pastes.size()); ++row) {
        if (m_pastes[row].id != id)
            continue;
        m_pastes[row].fileContent = path;
        // Title and subtitle are not built from fileContent, so the texts kept in m_rows stay
        // valid and only the thumbnail is announced.
        emit dataChanged(index(row), index(row), {ThumbnailRole});
    }
}

// m_rows must hold one entry per paste at the same index, because data() reads both lists with one
// row number. The two are therefore refilled together inside the reset.
void PasteListModel::setPastes(QList<Paste> pastes)
{
    beginResetModel();
    m_pastes = std::move(pastes);
    m_rows.clear();
    for (const Paste &paste : m_pastes)
        m_rows.append({titleFor(paste), subtitleFor(paste)});
    endResetModel();
    emit countChanged();
}

void PasteListModel::removeId(const QString &id)
{
    bool removed = false;
    // Walking from the end keeps the rows still to be visited in place. With ids A, B, B, removing
    // B takes row 2, then row 1, and row 0 is still A.
    for (int row = int(m_pastes.size()) - 1; row >= 0; --row) {
        if (m_pastes[row].id != id)
            continue;
        beginRemoveRows({}, row, row);
        m_pastes.removeAt(row);
        m_rows.removeAt(row);
        endRemoveRows();
        removed = true;
    }
    if (removed)
        emit countChanged();
}

// The pointer leads into m_pastes, so it must not be kept across setPastes or removeId.
const Paste *PasteListModel::find(const QString &id) const
{
    for (const Paste &paste : m_pastes) {
        if (paste.id == id)
            return &paste;
    }
    return nullptr;
}

int PasteListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_pastes.size());
}

QVariant PasteListModel::data(const QModelIndex &index, int role) const
{
    // Rejects foreign, out-of-range and child indexes, so the row lookups below stay within both
    // lists.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
    case PasteIdRole:
        return m_pastes[index.row()].id;
    case TitleRole:
        return m_rows[index.row()].title;
    case SubtitleRole:
        return m_rows[index.row()].subtitle;
    case ThumbnailRole:
        return thumbnailFor(m_pastes[index.row()]);
    case DeviceRole:
        return deviceLineFor(m_pastes[index.row()]);
    default:
        return {};
    }
}

QHash<int, QByteArray> PasteListModel::roleNames() const
{
    return {{PasteIdRole, "pasteId"},
            {TitleRole, "title"},
            {SubtitleRole, "subtitle"},
            {ThumbnailRole, "thumbnail"},
            {DeviceRole, "device"}};
}

QString PasteListModel::deviceLineFor(const Paste &paste)
{
    // Collapses line breaks and runs of spaces so the name fits one line; a name of nothing but
    // spaces counts as none.
    const QString name = paste.deviceName.value_or(QString()).simplified();
    return name.isEmpty() ? QString() : QStringLiteral("from ") + name;
}

// -- HistoryState --

QObject *HistoryState::transfers() const
{
    return &Transfers::instance();
}

HistoryState::HistoryState(QObject *parent)
    : QObject(parent)
    , m_gateway(new FirebaseManager(this))
    , m_pastes(this)
{
    getPasteLimit();
}

HistoryState::~HistoryState() = default;

QString HistoryState::titleFor(double pasteLimit, double pastesLeft)
{
    return QStringLiteral("Recent Pastes (") + wholeNumber(pasteLimit - pastesLeft) + "/" +
           wholeNumber(pasteLimit) + ")";
}

// Converting a double outside int's range is undefined, so such limits, infinities included, are
// clamped first and NaN gives 0. A limit of 20.9 fetches 20, and 1e12 fetches the largest int.
int HistoryState::fetchCountFor(double pasteLimit)
{
    if (std::isnan(pasteLimit))
        return 0;
    const double whole = std::trunc(pasteLimit);
    if (whole >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (whole <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(whole);
}

void HistoryState::getPasteLimit()
{
    QPointer<HistoryState> self(this);
    m_gateway->pasteLimit([self](QVariantMap result) {
        if (!self)
            return;
        // A reply without these keys counts as a limit of 1 with 0 left, so one paste is still
        // requested. The values must be set before _loadPastes, which reads m_pasteLimit.
        self->m_pasteLimit = result.contains("pasteLimit") ? result["pasteLimit"].toDouble() : 1;
        self->m_pastesLeft = result.contains("pastesLeft") ? result["pastesLeft"].toDouble() : 0;
        self->m_limitFailure = result.value("failure").toString();
        emit self->changed();
        self->_loadPastes();
    });
}

void HistoryState::_loadPastes()
{
    QPointer<HistoryState> self(this);
    m_gateway->getRecentPaste(
        fetchCountFor(m_pasteLimit),
        [self](std::optional<QList<Paste>> pastes) {
            if (!self)
                return;
            self->m_pastes.setPastes(pastes.value_or(QList<Paste>()));
            self->m_loading = false;
            emit self->changed();
        },
        [self](const QString &reason) {
            if (!self)
                return;
            self->m_failure = reason;
            self->m_loading = false;
            emit self->changed();
        });
}

void HistoryState::_removePaste(const QString &id)
{
    m_pastes.removeId(id);
    emit changed();
    m_gateway->deletePaste(id);
}

void HistoryState::copyPaste(const QString &id)
{
    const Paste *paste = m_pastes.find(id);
    if (!paste)
        return;
    // A locked paste (an earlier password's, or one without a usable name) has nothing to copy;
    // its row says why.
    if (paste->locked)
        return Toasts::show(paste->textContent.value_or(QString()));
    // A fetch is needed only without a local copy. The callback captures the id rather than the
    // pointer from find, since the list may change before the file arrives.
    if (!paste->fileContent && paste->storagePath) {
        QPointer<HistoryState> self(this);
        m_gateway->fetchFile(*paste, [self, id](const PasteValue &value, bool error) {
            if (error) {
                Toasts::show(std::get<QString>(value));
                return;
            }
            // Only the model update depends on the page still existing; the clipboard is filled
            // either way.
            if (self)
                self->m_pastes.setLocalCopy(id, std::get<LocalFile>(value).path);
            PasteboardUtils::addToPasteboard(value);
        });
        return;
    }
    PasteValue value;
    // The file is preferred to the text, because a file paste's textContent is what its title
    // shows.
    if (paste->fileContent)
        value = LocalFile{*paste->fileContent};
    else if (paste->textContent)
        value = *paste->textContent;
    PasteboardUtils::addToPasteboard(value);
}

} // namespace quillory

/*
 * Keeps short messages as rows of a Qt list model and works out each one's opacity from its age.
 * showToast() appends a row stamped by now() and starts the 16 ms timer; tick() then turns ages
 * into opacities through opacityAt(), removes expired rows and stops the timer once the list is
 * empty. With a clock set by setClock(), showToast() does not start the timer, and the caller
 * drives tick() itself.
 */
#include "toasts.h"

#include "module.h"

#include <QEasingCurve>
#include <QPointF>

namespace quillory {

namespace {

// The ease-in curve, cubic (0.42, 0, 1, 1).
double easeIn(double t)
{
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
        return c;
    }();
    return curve.valueForProgress(qBound(0.0, t, 1.0));
}
} // namespace

Toasts::Toasts(QObject *parent)
    : QAbstractListModel(parent)
{
    m_elapsed.start();
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, &Toasts::tick);
}

Toasts *Toasts::instance()
{
    return Module::instance()->toasts();
}

double Toasts::opacityAt(qint64 elapsedMs)
{
    // The tests run from the end of life, then upwards, so each may rely on the ones before it. At
    // 155 ms the result is easeIn(125 / 250); at 2050 ms it is 1 - easeIn(0) = 1, so the fade-out
    // starts without a jump.
    if (elapsedMs >= kLifetimeMs)
        return -1;
    if (elapsedMs < kFadeInDelayMs)
        return 0;
    if (elapsedMs < kFadeInDelayMs + kFadeMs)
        return easeIn(double(elapsedMs - kFadeInDelayMs) / kFadeMs);
    if (elapsedMs < kFadeOutStartMs)
        return 1;
    return 1 - easeIn(double(elapsedMs - kFadeOutStartMs) / kFadeMs);
}

void Toasts::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

qint64 Toasts::now() const
{
    return m_clock ? m_clock() : m_elapsed.elapsed();
}

void Toasts::showToast(const QString &text)
{
    const int row = m_toasts.size();
    beginInsertRows({}, row, row);
    m_toasts.append({text, now(), 0.0});
    endInsertRows();
    if (!m_clock && !m_timer.isActive())
        m_timer.start();
    emit shown(text);
}

void Toasts::tick()
{
    const qint64 t = now();
    // Going from the last row down keeps the indexes still to be visited valid after a removal.
    for (int row = m_toasts.size() - 1; row >= 0; --row) {
        const double opacity = opacityAt(t - m_toasts[row].shownAt);
        if (opacity < 0) {
            beginRemoveRows({}, row, row);
            m_toasts.removeAt(row);
            endRemoveRows();
        } else if (opacity != m_toasts[row].opacity) {
            m_toasts[row].opacity = opacity;
            emit dataChanged(index(row), index(row), {OpacityRole});
        }
    }
    if (m_toasts.isEmpty())
        m_timer.stop();
}

int Toasts::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : m_toasts.size();
}

QVariant Toasts::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_toasts.size())
        return {};
    const Toast &toast = m_toasts[index.row()];
    switch (role) {
    case TextRole:
        return toast.text;
    case OpacityRole:
        return toast.opacity;
    default:
        return {};
    }
}

QHash<int, QByteArray> Toasts::roleNames() const
{
    return {{TextRole, "text"}, {OpacityRole, "opacity"}};
}

QStringList Toasts::visibleTexts() const
{
    QStringList texts;
    for (const auto &toast : m_toasts)
        texts << toast.text;
    return texts;
}

} // namespace quillory

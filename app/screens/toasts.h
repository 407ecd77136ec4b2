#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace quillory {

// The toast layer's messages. Each toast lives 2300 ms from the moment it is shown: transparent
// at first, fading in over 250 ms from 30 ms, fully visible until 2050 ms, then fading out over
// 250 ms. A new toast never removes the earlier ones; later toasts are drawn on top.
class Toasts : public QAbstractListModel
{
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role
    {
        TextRole = Qt::UserRole + 1,
        OpacityRole
    };

    static constexpr qint64 kFadeInDelayMs = 30;
    static constexpr qint64 kFadeMs = 250;
    static constexpr qint64 kFadeOutStartMs = 2050;
    static constexpr qint64 kLifetimeMs = 2300;

    using Clock = std::function<qint64()>; // milliseconds, monotonic

    // A model of its own, for tests; the screens' is the module context's (instance()).
    explicit Toasts(QObject *parent);

    // The layer of the module context, Module.toasts in QML: every screen shows its feedback
    // through it.
    static Toasts *instance();
    static void show(const QString &text) { instance()->showToast(text); }

    Q_INVOKABLE void showToast(const QString &text);

    // Opacity of a toast `elapsedMs` after it was shown; negative once it is gone.
    static double opacityAt(qint64 elapsedMs);

    // Replaces the clock; `tick()` then brings the toasts up to date with it (tests).
    void setClock(Clock clock);
    void tick();

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QStringList visibleTexts() const;

signals:
    void shown(const QString &text);

private:
    struct Toast
    {
        QString text;
        qint64 shownAt = 0;
        double opacity = 0;
    };
    qint64 now() const;

    QList<Toast> m_toasts;
    Clock m_clock;
    QElapsedTimer m_elapsed;
    QTimer m_timer;
};

} // namespace quillory

// The toasts a window really draws: on every frame, the toast layer's delegates that are visible
// with some opacity, read from the scene (not from the model behind them). Each delegate counts
// once, in the order it first appeared on screen.
#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>

namespace quillory::testsupport {

class DrawnToasts
{
public:
    using Listener = std::function<void(const QString &text)>;

    explicit DrawnToasts(QQuickWindow *window = nullptr) { watch(window); }
    DrawnToasts(const DrawnToasts &) = delete;
    DrawnToasts &operator=(const DrawnToasts &) = delete;
    ~DrawnToasts() { QObject::disconnect(m_connection); }

    void watch(QQuickWindow *window)
    {
        QObject::disconnect(m_connection);
        m_window = window;
        if (window)
            m_connection = QObject::connect(window, &QQuickWindow::afterAnimating, window,
                                            [this] { sample(); });
    }

    void onDrawn(Listener listener) { m_listener = std::move(listener); }

    // Every toast drawn since the last clear(), oldest first.
    QStringList seen()
    {
        sample();
        return m_seen;
    }

    // The toasts on screen now.
    QStringList current()
    {
        QStringList texts;
        for (QQuickItem *toast : drawnDelegates())
            texts << label(toast);
        return texts;
    }

    // Forgets what was drawn so far. Toasts already in the scene count as old even while they
    // still fade in, so a toast raised before the clear is never taken for a new one.
    void clear()
    {
        sample();
        for (QQuickItem *toast : delegates(false))
            if (!m_delegates.contains(toast))
                m_delegates << toast;
        m_seen.clear();
    }

private:
    static bool shownOnScreen(QQuickItem *item)
    {
        for (QQuickItem *i = item; i; i = i->parentItem())
            if (!i->isVisible() || i->opacity() <= 0)
                return false;
        return true;
    }

    static QString label(QQuickItem *toast)
    {
        QObject *text = toast->findChild<QObject *>(QStringLiteral("toastText"));
        return text ? text->property("text").toString() : QString();
    }

    QList<QQuickItem *> drawnDelegates() const { return delegates(true); }

    // The toast delegates in the scene; with `drawnOnly`, those a person can see.
    QList<QQuickItem *> delegates(bool drawnOnly) const
    {
        QList<QQuickItem *> found;
        if (!m_window || (drawnOnly && !m_window->isExposed()))
            return found;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (item->objectName() == QLatin1String("toast")) {
                if ((!drawnOnly || shownOnScreen(item)) && !label(item).isEmpty())
                    found << item;
                return;
            }
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(m_window->contentItem());
        return found;
    }

    void sample()
    {
        for (QQuickItem *toast : drawnDelegates()) {
            bool known = false;
            for (const QPointer<QQuickItem> &old : m_delegates)
                known = known || old == toast;
            if (known)
                continue;
            m_delegates.removeIf([](const QPointer<QQuickItem> &p) { return p.isNull(); });
            m_delegates << toast;
            m_seen << label(toast);
            if (m_listener)
                m_listener(m_seen.last());
        }
    }

    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_connection;
    QList<QPointer<QQuickItem>> m_delegates;
    QStringList m_seen;
    Listener m_listener;
};

} // namespace quillory::testsupport

// Showing one screen in a window and finding and driving its items by objectName, for the C++
// screen tests (offscreen) and the screenshot tool (xcb).
#pragma once

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <functional>
#include <memory>

namespace quillory::testsupport {

// The module's QML loads from the library's own resources, as the engine's module entry sets up.
inline std::unique_ptr<QQuickView> showQml(const QUrl &source, QSize size = {480, 800},
                                           const QVariantMap &properties = {})
{
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath("qrc:/");
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setInitialProperties(properties);
    view->setSource(source);
    if (view->status() != QQuickView::Ready) {
        for (const QQmlError &e : view->errors())
            qWarning().noquote() << e.toString();
        return nullptr;
    }
    view->resize(size);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

inline std::unique_ptr<QQuickView> showQmlText(const QByteArray &qml, QSize size = {480, 800})
{
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImportPath("qrc:/");
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent component(view->engine());
    component.setData(qml, QUrl("qrc:/tests/Harness.qml"));
    auto *root = qobject_cast<QQuickItem *>(component.create());
    if (!root) {
        for (const QQmlError &e : component.errors())
            qWarning().noquote() << e.toString();
        return nullptr;
    }
    view->setContent(QUrl("qrc:/tests/Harness.qml"), &component, root);
    view->resize(size);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

// Every visible-tree item with that objectName, in depth-first order (list delegates included,
// which are not QObject children of the list).
inline QList<QQuickItem *> findItems(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    if (!root)
        return found;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == name)
            found << item;
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(root);
    return found;
}

inline QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    const auto items = findItems(root, name);
    return items.isEmpty() ? nullptr : items.first();
}

inline QPoint scenePoint(QQuickItem *item, qreal fx = 0.5, qreal fy = 0.5)
{
    return item->mapToScene(QPointF(item->width() * fx, item->height() * fy)).toPoint();
}

inline void click(QQuickWindow *window, QQuickItem *item)
{
    QTest::mouseClick(window, Qt::LeftButton, {}, scenePoint(item));
}

// A horizontal drag across the item in small, slow steps, from fraction `fromX` of its width to
// `toX`. The steps keep to the drag threshold, and their spacing in event time keeps the release
// from counting as a flick (QTest spaces events 1 ms apart unless told otherwise). `release`
// false leaves the pointer down mid-drag.
inline void dragAcross(QQuickWindow *window, QQuickItem *item, qreal fromX, qreal toX,
                       bool release = true)
{
    const QPoint start = scenePoint(item, fromX);
    const QPoint end = scenePoint(item, toX);
    QTest::mousePress(window, Qt::LeftButton, {}, start);
    const int steps = 20;
    for (int i = 1; i <= steps; ++i)
        QTest::mouseMove(window, start + (end - start) * i / steps, 20);
    if (release)
        QTest::mouseRelease(window, Qt::LeftButton, {}, end, 100);
}

} // namespace quillory::testsupport

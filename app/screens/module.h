#pragma once

#include "toasts.h"

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace quillory {

// The module context as QML sees it, the singleton Module: the toast layer's model and the
// application's assets, shipped in the engine's assets folder beside the program. One per context,
// made by whichever side asks first (a screen posting a toast, a QML engine) and owned by the
// context; every QML engine of the process gets that one from create().
class Module : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(quillory::Toasts *toasts READ toasts CONSTANT)
public:
    // There is no default constructor on purpose: with one, the QML engine would build a Module
    // of its own, with a toast layer nobody posts to, instead of asking create() for the context's.
    explicit Module(QObject *parent);

    static Module *instance();
    static Module *create(QQmlEngine *, QJSEngine *);

    Toasts *toasts() const { return m_toasts; }

    // The address of an asset by its name, e.g. "assets/images/demo.jpg".
    Q_INVOKABLE QUrl assetUrl(const QString &name) const;

private:
    Toasts *m_toasts;
};

} // namespace quillory

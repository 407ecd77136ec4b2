#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace quillory {

// The application's assets, shipped in the engine's assets folder beside the program.
class Assets : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    static void setDirectory(const QString &path);
    static QString directory();

    // The address of an asset by its name, e.g. "assets/images/demo.jpg".
    Q_INVOKABLE static QUrl url(const QString &name);
};

} // namespace quillory

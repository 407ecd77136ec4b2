#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace quillory {

// The eye of a password input: whether the text is drawn obscured.
class LoginPasswordState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hidden READ hidden NOTIFY hiddenChanged)
public:
    using QObject::QObject;

    bool hidden() const { return m_hidden; }
    Q_INVOKABLE void toggle();

signals:
    void hiddenChanged();

private:
    bool m_hidden = true;
};

} // namespace quillory

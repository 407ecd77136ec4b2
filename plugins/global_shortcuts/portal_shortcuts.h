// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts on the
// session bus): the way on Wayland, where no client may take keys from the others itself.
//
// Every shortcut has a portal session of its own, as the portal binds the shortcuts of a session
// only once: a change of keys binds them in a new session and closes the earlier one only when
// the new one is bound, so a refused change leaves the shortcut as it was. The portal, and the
// person through it, decide the keys in the end; what it reports bound is what the shortcut has.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <string>

class QDBusMessage;

namespace quillory::plugins {

class PortalShortcuts : public QObject
{
    Q_OBJECT
public:
    enum class Result
    {
        Bound,
        // The portal bound nothing for the shortcut (the person declined, or the desktop refused)
        NotBound,
        // The portal, or its GlobalShortcuts interface, is not there or failed
        Unavailable,
        BadKeys
    };
    // `trigger`: the portal's description of the keys it bound, when it gave one
    using Done = std::function<void(Result result, const QString &trigger)>;

    // Presses of a bound shortcut call `pressed` with its id.
    explicit PortalShortcuts(std::function<void(const std::string &id)> pressed);
    ~PortalShortcuts() override;

    // Whether the session bus has a portal offering GlobalShortcuts. Answers later, once.
    void probe(std::function<void(bool available)> done);
    void bind(const std::string &id, const QString &keys, const QString &description, Done done);
    void unbind(const std::string &id);

    // "Ctrl+Alt+Shift+V" in the portal's spelling of a trigger ("CTRL+ALT+SHIFT+v"); empty when
    // the keys are not one chord of modifiers and a key.
    static QString triggerOf(const QString &keys);

private slots:
    void activated(const QDBusMessage &message);

private:
    // Sends `call` with `options` (plus the request's handle_token) as its last argument and
    // answers with the Response of the request it starts; response 2 when the call failed.
    void request(QDBusMessage call, QVariantMap options,
                 std::function<void(uint response, const QVariantMap &results)> done);
    void closeSession(const QString &session);
    QString senderPart() const;
    QString nextToken();

    std::function<void(const std::string &)> m_pressed;
    std::map<std::string, QString> m_sessions; // id -> session handle
    bool m_listening = false;
    int m_tokens = 0;
};

} // namespace quillory::plugins

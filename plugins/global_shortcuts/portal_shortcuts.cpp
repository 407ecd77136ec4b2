/*
 * Takes global shortcuts through the desktop portal on the D-Bus session bus. A probe checks that
 * the interface is there and subscribes to its presses; a bind then creates a portal session and
 * binds one shortcut in it. Both of those calls deliver their outcome later, as a signal on a
 * separate request object, which a small self-deleting helper waits for. The map from shortcut id
 * to session ties it together: binding fills it, unbinding closes and removes the entry, and a
 * press is passed on only when its id and session match.
 */
#include "portal_shortcuts.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QKeySequence>
#include <QList>
#include <QPointer>

namespace quillory::plugins {

// One shortcut as BindShortcuts takes it and its Response reports it: (id, properties).
struct PortalShortcutEntry
{
    QString id;
    // Holds the description and preferred trigger on the way out, and the portal's trigger
    // description on the way back.
    QVariantMap properties;
};

// Writes the D-Bus structure (sa{sv}). The fields must keep the same order here and in the reading
// operator, as D-Bus matches them by position.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcutEntry &entry)
{
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcutEntry &entry)
{
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace quillory::plugins

// The macro has to stand at global scope, which is why the namespace is closed and opened again
// around it.
Q_DECLARE_METATYPE(quillory::plugins::PortalShortcutEntry)

namespace quillory::plugins {

namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
// Request::Response codes: 0 done, 1 cancelled by the person, 2 ended otherwise.
constexpr uint kResponseFailed = 2;

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

// The portal's name of a key (an XKB keysym name); empty for keys it has no name for here.
QString keyName(int key)
{
    // Letters come out in lower case, as Shift is named separately: Key_C is 2 past Key_A and
    // gives "c".
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar('a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar('0' + (key - Qt::Key_0)));
    // Key_F5 is 4 past Key_F1, and adding 1 gives "F5".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    static const std::map<int, const char *> names = {
        {Qt::Key_Space, "space"},
        {Qt::Key_Escape, "Escape"},
        {Qt::Key_Tab, "Tab"},
        {Qt::Key_Backspace, "BackSpace"},
        {Qt::Key_Return, "Return"},
        {Qt::Key_Insert, "Insert"},
        {Qt::Key_Delete, "Delete"},
        {Qt::Key_Pause, "Pause"},
        {Qt::Key_Print, "Print"},
        {Qt::Key_Home, "Home"},
        {Qt::Key_End, "End"},
        {Qt::Key_Left, "Left"},
        {Qt::Key_Up, "Up"},
        {Qt::Key_Right, "Right"},
        {Qt::Key_Down, "Down"},
        {Qt::Key_PageUp, "Page_Up"},
        {Qt::Key_PageDown, "Page_Down"},
        {Qt::Key_Comma, "comma"},
        {Qt::Key_Period, "period"},
        {Qt::Key_Minus, "minus"},
        {Qt::Key_Equal, "equal"},
        {Qt::Key_Slash, "slash"},
        {Qt::Key_Backslash, "backslash"},
        {Qt::Key_Semicolon, "semicolon"},
        {Qt::Key_Apostrophe, "apostrophe"},
        {Qt::Key_BracketLeft, "bracketleft"},
        {Qt::Key_BracketRight, "bracketright"},
        {Qt::Key_QuoteLeft, "grave"},
    };
    const auto found = names.find(key);
    // An empty name makes triggerOf() empty too, and bind() then answers BadKeys. To support
    // another key, add it to the table.
    return found == names.end() ? QString() : QString::fromLatin1(found->second);
}

// The session handle of a CreateSession Response: text by the interface's own description, an
// object path from some portals.
QString sessionHandleOf(const QVariantMap &results)
{
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    if (handle.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return handle.value<QDBusObjectPath>().path();
    return handle.toString();
}

QList<PortalShortcutEntry> shortcutsOf(const QVariantMap &results)
{
    const QVariant shortcuts = results.value(QStringLiteral("shortcuts"));
    // Qt leaves a nested D-Bus array undecoded as a QDBusArgument. A missing entry, or one of
    // another type, counts as no shortcuts.
    if (shortcuts.metaType() != QMetaType::fromType<QDBusArgument>())
        return {};
    return qdbus_cast<QList<PortalShortcutEntry>>(shortcuts.value<QDBusArgument>());
}

// Waits for the Response signal of one request object, then answers once and goes.
class PendingRequest : public QObject
{
    Q_OBJECT
public:
    PendingRequest(std::function<void(uint, const QVariantMap &)> done)
        : m_done(std::move(done))
    {}

    // Called a second time when the portal names another path; the first subscription is dropped,
    // so that just the current path can answer.
    bool listen(const QString &path)
    {
        if (!m_path.isEmpty())
            bus().disconnect(kService, m_path, kRequestInterface, "Response", this,
                             SLOT(response(QDBusMessage)));
        m_path = path;
        return bus().connect(kService, path, kRequestInterface, "Response", this,
                             SLOT(response(QDBusMessage)));
    }
    const QString &path() const { return m_path; }

    // Reached from a Response or from a failed call, whichever comes first; the emptied callback
    // turns later ones away.
    void finish(uint code, const QVariantMap &results)
    {
        if (!m_done)
            return;
        bus().disconnect(kService, m_path, kRequestInterface, "Response", this,
                         SLOT(response(QDBusMessage)));
        // The callback is moved out before it runs. The explicit null is needed because a
        // moved-from std::function need not be empty.
        const auto done = std::move(m_done);
        m_done = nullptr;
        // Deletion waits for the event loop, as this object's own slot or its watcher may still be
        // running.
        deleteLater();
        done(code, results);
    }

public slots:
    void response(const QDBusMessage &message)
    {
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() < 2)
            return finish(kResponseFailed, {});
        // The results arrive as an undecoded QDBusArgument, hence the cast rather than a plain
        // conversion to a map.
        finish(arguments[0].toUInt(), qdbus_cast<QVariantMap>(arguments[1]));
    }

private:
    std::function<void(uint, const QVariantMap &)> m_done;
    QString m_path;
};

} // namespace

PortalShortcuts::PortalShortcuts(std::function<void(const std::string &id)> pressed)
    : m_pressed(std::move(pressed))
{
    // Both the entry and its list must be known to Qt D-Bus before BindShortcuts can send them
    // inside a QVariant.
    qDBusRegisterMetaType<PortalShortcutEntry>();
    qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
}

PortalShortcuts::~PortalShortcuts() = default;

// Turns Qt's portable text into the portal's form: "Ctrl+Shift+K" becomes "CTRL+SHIFT+k". The
// result is empty for text without a key, for a key without a name in the table, and for a
// sequence of several steps such as "Ctrl+K, Ctrl+C", whose count is 2.
QString PortalShortcuts::triggerOf(const QString &keys)
{
    const QKeySequence sequence = QKeySequence::fromString(keys, QKeySequence::PortableText);
    if (sequence.count() != 1)
        return {};
    const QKeyCombination combination = sequence[0];
    const QString key = keyName(combination.key());
    if (key.isEmpty())
        return {};
    QStringList parts;
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("CTRL");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("ALT");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("SHIFT");
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("LOGO");
    parts << key;
    return parts.join(QLatin1Char('+'));
}

// Reads the interface's version property: an error means the portal or this interface is absent,
// and the number itself is not looked at. Without a session bus `done` runs before this returns,
// otherwise later from the event loop.
void PortalShortcuts::probe(std::function<void(bool available)> done)
{
    if (!bus().isConnected()) {
        done(false);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kInterface) << QStringLiteral("version");
    QPointer<PortalShortcuts> self(this);
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [self, done = std::move(done)](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const bool available = !call->isError() && self;
                // Subscribed once for all shortcuts. If connecting fails, the flag stays false and
                // the next probe tries again.
                if (available && !self->m_listening) {
                    self->m_listening = bus().connect(kService, kPath, kInterface, "Activated",
                                                      self, SLOT(activated(QDBusMessage)));
                }
                done(available);
            });
}

// For example, the unique name ":1.42" becomes "1_42".
QString PortalShortcuts::senderPart() const
{
    // The bus's unique name without its ':' and with '_' for '.', as the portal builds the
    // request and session paths from it.
    QString name = bus().baseService();
    if (name.startsWith(QLatin1Char(':')))
        name.remove(0, 1);
    return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The counter goes up with every token, so requests in flight at the same time get different
// paths. One bind uses three: after quillory4, the session takes 5, its CreateSession request 6
// and BindShortcuts 7.
QString PortalShortcuts::nextToken()
{
    return QStringLiteral("quillory%1").arg(++m_tokens);
}

// Sends a portal call whose outcome comes through a request object. The options go last in the
// message, so the caller must already have added the other arguments. `done` gets the response
// code and results, or kResponseFailed when the call itself fails.
void PortalShortcuts::request(QDBusMessage call, QVariantMap options,
                              std::function<void(uint, const QVariantMap &)> done)
{
    // The token lets the request path be worked out in advance, as in
    // /org/freedesktop/portal/desktop/request/1_42/quillory7.
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    call << options;
    // It has no parent and outlives this object if need be; finish() deletes it, and the watcher
    // goes with it as its child.
    auto *pending = new PendingRequest(std::move(done));
    // Listening before the call: the portal may answer on the request before the call returns.
    pending->listen(
        QStringLiteral("%1/request/%2/%3").arg(QLatin1String(kPath), senderPart(), token));
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), pending);
    connect(watcher, &QDBusPendingCallWatcher::finished, pending,
            [pending](QDBusPendingCallWatcher *answer) {
                answer->deleteLater();
                if (answer->isError())
                    return pending->finish(kResponseFailed, {});
                // An older portal may put the request elsewhere; its handle says where.
                const QString handle =
                    answer->reply().arguments().value(0).value<QDBusObjectPath>().path();
                // An empty handle or the expected one leaves the subscription as it is.
                if (!handle.isEmpty() && handle != pending->path())
                    pending->listen(handle);
            });
}

// Runs CreateSession, then BindShortcuts from its answer. Each shortcut gets a session of its own,
// because closing the session is how unbind() releases it without touching the others.
void PortalShortcuts::bind(const std::string &id, const QString &keys, const QString &description,
                           Done done)
{
    const QString trigger = triggerOf(keys);
    if (trigger.isEmpty()) {
        done(Result::BadKeys, {});
        return;
    }
    // The pending requests are not children of this object, so their callbacks may run after it
    // has gone and must check this first.
    QPointer<PortalShortcuts> self(this);
    const QVariantMap sessionOptions{{QStringLiteral("session_handle_token"), nextToken()}};
    request(
        QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                       QStringLiteral("CreateSession")),
        sessionOptions,
        [self, id, trigger, description, done](uint response, const QVariantMap &results) {
            const QString session = sessionHandleOf(results);
            if (!self || response != 0 || session.isEmpty()) {
                // Code 2 means the portal could not serve the call. Code 1, or a success without a
                // session handle, counts as the shortcut not being given.
                done(response == kResponseFailed ? Result::Unavailable : Result::NotBound, {});
                return;
            }
            const QString shortcutId = QString::fromStdString(id);
            const QList<PortalShortcutEntry> wanted{
                {shortcutId,
                 {{QStringLiteral("description"), description},
                  {QStringLiteral("preferred_trigger"), trigger}}}};
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                               QStringLiteral("BindShortcuts"));
            // The handle is wrapped as an object path because D-Bus tells that type from a string,
            // and the call's signature has to match.
            call << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(wanted)
                 << QString();
            self->request(
                call, {},
                [self, id, shortcutId, session, done](uint response, const QVariantMap &results) {
                    if (!self)
                        return;
                    // A response of 0 alone does not show that this shortcut was granted, so its
                    // id is looked for among those reported as bound.
                    for (const PortalShortcutEntry &bound : shortcutsOf(results)) {
                        if (response != 0 || bound.id != shortcutId)
                            continue;
                        // An earlier session for the same id is closed only now that the new one
                        // holds, so a failed attempt to rebind leaves the old shortcut working.
                        const auto earlier = self->m_sessions.find(id);
                        if (earlier != self->m_sessions.end())
                            self->closeSession(earlier->second);
                        self->m_sessions[id] = session;
                        done(Result::Bound,
                             bound.properties.value(QStringLiteral("trigger_description"))
                                 .toString());
                        return;
                    }
                    // The new session is of no use without its shortcut and is closed rather than
                    // left open in the portal. Every failure of this second step is reported as
                    // NotBound, a failed call included.
                    self->closeSession(session);
                    done(Result::NotBound, {});
                });
        });
}

// An id without a session is ignored, so unbinding twice does no harm.
void PortalShortcuts::unbind(const std::string &id)
{
    const auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return;
    closeSession(found->second);
    m_sessions.erase(found);
}

// The session's handle is itself the object to call. The answer is not waited for, and callers
// update the map themselves.
void PortalShortcuts::closeSession(const QString &session)
{
    bus().asyncCall(QDBusMessage::createMethodCall(kService, session, kSessionInterface,
                                                   QStringLiteral("Close")));
}

// The signal starts with the session handle and the shortcut id; anything after those is not read.
void PortalShortcuts::activated(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2)
        return;
    const QString session = arguments[0].value<QDBusObjectPath>().path();
    const std::string shortcutId = arguments[1].toString().toStdString();
    const auto found = m_sessions.find(shortcutId);
    // The session is compared as well as the id: if "a" was bound again and moved from one session
    // to another, a late press from the first is dropped.
    if (found != m_sessions.end() && found->second == session)
        m_pressed(shortcutId);
}

} // namespace quillory::plugins

#include "portal_shortcuts.moc"

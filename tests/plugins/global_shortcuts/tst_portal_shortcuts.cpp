// The plug-in on a session without X11: it binds its shortcuts through the desktop portal's
// GlobalShortcuts interface. A stand-in portal, on a bus of the test's own, answers as the
// interface describes: requests answered by a Response signal on the request's object, one
// session per bind, Activated signals for channel.presses.
#include "shortcuts_channel.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <signal.h>

using nlohmann::json;
using quillory::engine::MethodResponse;
namespace shortcuts = quillory::contract::global_shortcuts;

// One shortcut as it travels over D-Bus, a string followed by a map of named properties, written
// (sa{sv}) in D-Bus terms. The same shape serves for the shortcuts asked for and for those given
// back.
struct StandInShortcut
{
    QString id;
    QVariantMap properties;
};
// Lets the type be held in a QVariant. D-Bus also needs the run-time registration in initTestCase.
Q_DECLARE_METATYPE(StandInShortcut)

QDBusArgument &operator<<(QDBusArgument &argument, const StandInShortcut &shortcut)
{
    // Without the structure markers the two fields would be written as two separate values and the
    // signature would no longer be (sa{sv}).
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, StandInShortcut &shortcut)
{
    // The fields must be read in the order in which the writing operator puts them.
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";

// The portal, on its own connection to the bus (so with its own unique name, as a real one).
class StandInPortal : public QDBusVirtualObject
{
public:
    // How the next BindShortcuts is answered. Nothing and Cancelled both give back an empty list
    // and differ in the response code, 0 against 1.
    enum class Binds
    {
        Everything,
        Nothing,  // answers, but binds none of the shortcuts
        Cancelled // the person closed the portal's dialog
    };

    // One shortcut from a BindShortcuts call, recorded as it was asked for, even when the answer
    // then binds nothing.
    struct Bound
    {
        QString session;
        QString id;
        QString description;
        QString preferredTrigger;
    };

    explicit StandInPortal(bool offersShortcuts = true)
        : m_connection(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                     QStringLiteral("stand-in portal")))
        , m_offersShortcuts(offersShortcuts)
    {
        // The object is registered before the service name, so whoever sees the name on the bus
        // can already reach the object. SubPath also brings calls on the session objects below the
        // portal's path to handleMessage.
        m_connection.registerVirtualObject(kPortalPath, this, QDBusConnection::SubPath);
        m_connection.registerService(kPortalService);
    }
    ~StandInPortal() override
    {
        m_connection.unregisterService(kPortalService);
        m_connection.unregisterObject(kPortalPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in portal"));
    }

    // Read at each bind, so a test can let one bind succeed and the next fail.
    Binds binds = Binds::Everything;
    // Session paths in the order of creation, so last() is the session of the latest registration.
    QStringList sessions;
    QStringList closed;
    QList<Bound> bound;

    // Sends the signal for whatever session and id it is given, without looking at what was bound.
    // Tests use this to send presses for unknown and closed sessions.
    void activate(const QString &session, const QString &id)
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPortalPath, kInterface, QStringLiteral("Activated"));
        // The C++ types fix the D-Bus signature: object path, string, 64-bit unsigned number, map.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234)
               << QVariantMap();
        m_connection.send(signal);
    }

    QString introspect(const QString &) const override { return {}; }

    // Answers property reads and session closes first, then rejects other interfaces, then handles
    // the two portal methods. It returns true on each path, refusals included, because false would
    // tell Qt that the message was not handled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == "org.freedesktop.DBus.Properties" && member == "Get") {
            // value(0) gives an invalid variant when the argument is missing, so a call without
            // arguments is refused rather than read out of range.
            if (!m_offersShortcuts || args.value(0).toString() != kInterface)
                return refuse(message, "org.freedesktop.DBus.Error.InvalidArgs");
            // Get has to answer with a variant, hence the QDBusVariant around the number. The name
            // of the property asked for is not looked at.
            m_connection.send(message.createReply(QVariant::fromValue(QDBusVariant(2u))));
            return true;
        }
        if (message.interface() == "org.freedesktop.portal.Session" && member == "Close") {
            // The path the call was made on identifies the session. It is recorded without
            // checking that such a session was created.
            closed << message.path();
            m_connection.send(message.createReply());
            return true;
        }
        if (!m_offersShortcuts || message.interface() != kInterface)
            return refuse(message, "org.freedesktop.DBus.Error.UnknownMethod");
        if (member == "CreateSession") {
            // A map inside a message arrives still marshalled, and qdbus_cast unpacks it.
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
            const QString session = objectPath("session", message.service(),
                                               options.value("session_handle_token").toString());
            sessions << session;
            // The new session's path goes back in the Response results. The reply to the call
            // itself carries the request's path.
            respond(message, options, 0, {{"session_handle", session}});
            return true;
        }
        // The arguments are the session, the shortcuts, the parent window and the options. The
        // parent window at index 2 is left unread.
        if (member == "BindShortcuts") {
            const QString session = args.value(0).value<QDBusObjectPath>().path();
            const auto wanted = qdbus_cast<QList<StandInShortcut>>(args.value(1));
            QList<StandInShortcut> given;
            for (const StandInShortcut &shortcut : wanted) {
                const QString trigger = shortcut.properties.value("preferred_trigger").toString();
                bound << Bound{session, shortcut.id,
                               shortcut.properties.value("description").toString(), trigger};
                // The trigger description is made from the wish: "CTRL+ALT+SHIFT+v" comes back as
                // "Press CTRL+ALT+SHIFT+v". The added word lets a test tell the portal's own text
                // from an echo of the keys.
                given << StandInShortcut{shortcut.id,
                                         {{"description", shortcut.properties.value("description")},
                                          {"trigger_description", "Press " + trigger}}};
            }
            // Emptied after the loop, so that the wishes are recorded in a refused bind too.
            if (binds != Binds::Everything)
                given.clear();
            respond(message, qdbus_cast<QVariantMap>(args.value(3)),
                    binds == Binds::Cancelled ? 1u : 0u,
                    {{"shortcuts", QVariant::fromValue(given)}});
            return true;
        }
        return refuse(message, "org.freedesktop.DBus.Error.UnknownMethod");
    }

private:
    // Builds the path from the caller's unique name and token, so both sides can work it out
    // independently. For sender ":1.42" and token "t" the kind "request" gives
    // /org/freedesktop/portal/desktop/request/1_42/t. The colon and the dots have to go because an
    // object path may not contain them.
    static QString objectPath(const char *kind, QString sender, const QString &token)
    {
        sender.remove(0, 1).replace('.', '_');
        return QStringLiteral("%1/%2/%3/%4").arg(kPortalPath, kind, sender, token);
    }

    // Returns true so that handleMessage can pass the result straight on as handled.
    bool refuse(const QDBusMessage &message, const QString &error)
    {
        m_connection.send(message.createErrorReply(error, "not here"));
        return true;
    }

    // The Response goes out before the call's own reply: a caller has to listen on the request
    // object before it calls.
    void respond(const QDBusMessage &call, const QVariantMap &options, uint code,
                 const QVariantMap &results)
    {
        const QString request =
            objectPath("request", call.service(), options.value("handle_token").toString());
        QDBusMessage response = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        // The code travels as an unsigned number, 0 for success, and the results as a map. The
        // signal's signature depends on both types.
        response << code << results;
        m_connection.send(response);
        m_connection.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    }

    QDBusConnection m_connection;
    bool m_offersShortcuts;
};

// Registers with the id doubling as the description, which is why the tests look for "send" in
// both places.
MethodResponse take(quillory::testsupport::ShortcutsChannel &channel, const std::string &id,
                    const std::string &keys)
{
    return channel.call(
        shortcuts::kRegister,
        {{shortcuts::kId, id}, {shortcuts::kKeys, keys}, {shortcuts::kDescription, id}});
}

} // namespace

class TestPortalShortcuts : public QObject
{
    Q_OBJECT
    quillory::testsupport::ShortcutsChannel channel;
    // Replaced for each test, so the records start empty and binds starts at Everything. The
    // channel lives on through all the tests, and so does what is registered through it.
    std::unique_ptr<StandInPortal> portal;

private slots:
    void initTestCase()
    {
        // The struct and the list of it are separate D-Bus types and need a registration each,
        // before the first message that carries them.
        qDBusRegisterMetaType<StandInShortcut>();
        qDBusRegisterMetaType<QList<StandInShortcut>>();
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "needs dbus-daemon");
    }

    void init()
    {
        channel.presses.clear();
        portal = std::make_unique<StandInPortal>();
    }

    void cleanup()
    {
        // Unregisters while the portal still runs, so the sessions can be closed on it and the
        // next test starts with no shortcuts held. The results go unchecked because many tests
        // register just one of the two ids, or neither.
        for (const char *id : {"send", "fetch"})
            channel.call(shortcuts::kUnregister, {{shortcuts::kId, id}});
        portal.reset();
    }

    void withoutThePortalsShortcutsNothingIsSupported_data()
    {
        QTest::addColumn<bool>("portalRuns");
        QTest::newRow("no portal on the bus") << false;
        QTest::newRow("a portal without GlobalShortcuts") << true;
    }

    void withoutThePortalsShortcutsNothingIsSupported()
    {
        QFETCH(bool, portalRuns);
        portal.reset();
        if (portalRuns)
            portal = std::make_unique<StandInPortal>(false);
        QCOMPARE(channel.call(shortcuts::kIsSupported).value, false);
        const MethodResponse response = take(channel, "send", "Ctrl+Alt+Shift+V");
        QCOMPARE(QString::fromStdString(response.code), QString(shortcuts::kUnsupported));
    }

    void aBoundShortcutsPressesAreDelivered()
    {
        QCOMPARE(channel.call(shortcuts::kIsSupported).value, true);
        const MethodResponse response = take(channel, "send", "Ctrl+Alt+Shift+V");
        QVERIFY2(response.ok, response.message.c_str());
        // What the portal says it bound comes back.
        QCOMPARE(response.value, json("Press CTRL+ALT+SHIFT+v"));
        QVERIFY(take(channel, "fetch", "Ctrl+Alt+Shift+C").ok);
        QCOMPARE(portal->bound.size(), 2);
        QCOMPARE(portal->bound[0].description, "send");
        const QString sendSession = portal->bound[0].session;
        const QString fetchSession = portal->bound[1].session;
        // Each registration gets a session of its own, so one shortcut can be changed or removed
        // without touching the other.
        QVERIFY(sendSession != fetchSession);

        // The two stray signals go first. D-Bus keeps the order of messages from one sender, so if
        // either were delivered it would stand before "fetch" in the list. The session and the id
        // both have to match.
        portal->activate(sendSession, "fetch");      // not that session's shortcut
        portal->activate(sendSession + "x", "send"); // no session of ours
        portal->activate(fetchSession, "fetch");
        portal->activate(sendSession, "send");
        QTRY_COMPARE(channel.presses, QStringList({"fetch", "send"}));
    }

    // The portal expects modifiers in capitals, with LOGO for Meta, and keys under their xkb
    // names: "V" becomes "v", "PgDown" becomes "Page_Down" and "," becomes "comma".
    void theKeysGoToThePortalInItsSpelling_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("trigger");
        QTest::newRow("letter") << "Ctrl+Alt+Shift+V"
                                << "CTRL+ALT+SHIFT+v";
        QTest::newRow("Meta, function key") << "Meta+F9"
                                            << "LOGO+F9";
        QTest::newRow("digit") << "Alt+1"
                               << "ALT+1";
        QTest::newRow("named key") << "Ctrl+Shift+PgDown"
                                   << "CTRL+SHIFT+Page_Down";
        QTest::newRow("sign") << "Ctrl+,"
                              << "CTRL+comma";
    }

    void theKeysGoToThePortalInItsSpelling()
    {
        QFETCH(QString, keys);
        QFETCH(QString, trigger);
        QVERIFY(take(channel, "send", keys.toStdString()).ok);
        QCOMPARE(portal->bound.size(), 1);
        QCOMPARE(portal->bound[0].preferredTrigger, trigger);
    }

    void keysThePortalCannotBeGivenAreRefused_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::newRow("two chords") << "Ctrl+V, Ctrl+C";
        QTest::newRow("not a key") << "Ctrl+Alt+Banana";
        QTest::newRow("empty") << "";
    }

    void keysThePortalCannotBeGivenAreRefused()
    {
        QFETCH(QString, keys);
        const MethodResponse response = take(channel, "send", keys.toStdString());
        QCOMPARE(QString::fromStdString(response.code), QString(quillory::contract::kBadArguments));
        // The keys are rejected before the portal is asked at all, so no session is left over to
        // close.
        QVERIFY(portal->sessions.isEmpty());
    }

    void aRefusedBindIsReportedAndKeepsTheEarlierKeys_data()
    {
        QTest::addColumn<StandInPortal::Binds>("refusal");
        QTest::newRow("nothing bound") << StandInPortal::Binds::Nothing;
        QTest::newRow("dialog cancelled") << StandInPortal::Binds::Cancelled;
    }

    void aRefusedBindIsReportedAndKeepsTheEarlierKeys()
    {
        QFETCH(StandInPortal::Binds, refusal);
        // This bind has to succeed, since the test is about what remains of it after the next one
        // fails.
        QVERIFY(take(channel, "send", "Ctrl+Alt+Shift+V").ok);
        const QString earlier = portal->sessions.last();

        portal->binds = refusal;
        const MethodResponse response = take(channel, "send", "Ctrl+Alt+Shift+F9");
        // An empty list with code 0 and a cancelled dialog with code 1 lead to the same error code
        // for the caller.
        QCOMPARE(QString::fromStdString(response.code), QString(shortcuts::kTaken));
        QVERIFY2(response.message.find("Ctrl+Alt+Shift+F9") != std::string::npos,
                 response.message.c_str());
        // The new session is given up, the earlier one still holds the shortcut.
        QTRY_COMPARE(portal->closed, QStringList({portal->sessions.last()}));
        // A press on the earlier session still arrives, so the failed change did not cost the user
        // the working shortcut.
        portal->activate(earlier, "send");
        QTRY_COMPARE(channel.presses, QStringList({"send"}));
    }

    void aChangeOrRemovalLetsTheEarlierSessionGo()
    {
        QVERIFY(take(channel, "send", "Ctrl+Alt+Shift+V").ok);
        const QString first = portal->sessions.last();
        QVERIFY(take(channel, "send", "Ctrl+Alt+Shift+B").ok);
        const QString second = portal->sessions.last();
        // The close is a message of its own and may come after the answer to the registration,
        // hence the retrying comparison. That the list holds exactly the first session also shows
        // that the new one stays open.
        QTRY_COMPARE(portal->closed, QStringList({first}));
        // Both presses carry the same id, so the length of the list tells them apart: a press
        // accepted from the old session would make it two entries.
        portal->activate(first, "send");
        portal->activate(second, "send");
        QTRY_COMPARE(channel.presses, QStringList({"send"}));

        QVERIFY(channel.call(shortcuts::kUnregister, {{shortcuts::kId, "send"}}).ok);
        QTRY_COMPARE(portal->closed, QStringList({first, second}));
        // A press the portal still sends for a closed session goes nowhere: a bound shortcut
        // after it is the only one heard.
        portal->activate(second, "send");
        QVERIFY(take(channel, "fetch", "Ctrl+Alt+Shift+C").ok);
        portal->activate(portal->sessions.last(), "fetch");
        QTRY_COMPARE(channel.presses, QStringList({"send", "fetch"}));
    }
};

// A bus of this test's own, started before anything in the program connects to one, so that the
// stand-in meets no other portal and nothing else meets the stand-in.
int main(int argc, char **argv)
{
    // With --fork the command ends as soon as the daemon runs in the background, after printing
    // the address on one line and the process id on the next. They are read below in that order.
    FILE *daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char address[1024] = {};
    char pid[32] = {};
    const bool started = daemon && std::fgets(address, sizeof address, daemon) &&
                         std::fgets(pid, sizeof pid, daemon);
    // Waits for the launching command, not for the daemon, which has detached itself by then.
    if (daemon)
        pclose(daemon);
    if (!started) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    // Has to come before the first use of sessionBus(), which connects once and keeps that
    // connection. trimmed() takes off the line end that fgets leaves in the buffer.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray(address).trimmed());
    int status = 0;
    {
        // The inner block destroys the test and then the application before the daemon is ended,
        // so nothing of theirs outlives the bus they use.
        QGuiApplication app(argc, argv);
        TestPortalShortcuts test;
        status = QTest::qExec(&test, argc, argv);
    }
    ::kill(pid_t(std::atoi(pid)), SIGTERM);
    return status;
}
#include "tst_portal_shortcuts.moc"

/*
 * Sends notifications through the plug-in's channel and checks that a real daemon, dunst, receives
 * the right text. The request goes from the messenger to the plug-in and over the session bus to
 * dunst, whose standard output is then read back and searched. The daemon is started by the first
 * test, not by the setup, and ended after the last one. Malformed requests go through the same
 * channel and must come back as failures with a message.
 */
#include "notifications_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QtTest>

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;
namespace notifications = quillory::contract::notifications;

namespace {

// Spins the event loop until the plug-in answers. After 30 seconds it gives a failure with code
// "test" and message "no answer", so a hanging plug-in fails the test instead of blocking it.
MethodResponse show(Messenger &messenger, json args)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(notifications::kChannel, notifications::kShow, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 30000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

// Asks the bus who owns the notification service's name, which tells whether a daemon is ready to
// take calls and not merely started.
bool daemonOnBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        "org.freedesktop.Notifications");
}

} // namespace

class TestNotificationsPlugin : public QObject
{
    Q_OBJECT
    Messenger messenger;
    QProcess daemon; // dunst, ours to end

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs an X display and a D-Bus session (scripts/test.sh provides both)");
        // A daemon already there would own the service name and receive the notifications in place
        // of dunst, so nothing would appear in the output this test reads.
        QVERIFY2(!daemonOnBus(), "another notification daemon already serves this session");
        quillory::plugins::registerNotificationsPlugin(&messenger);
    }

    void theDaemonShowsTheSummaryAndBody()
    {
        // Started here rather than by bus activation, so that it is ours to end. -print: dunst
        // writes every notification it receives to its standard output.
        daemon.start("dunst", {"-print"});
        QVERIFY(daemon.waitForStarted());
        // waitForStarted reports just that the process runs. The name appears on the bus a little
        // later, and a notification sent before that would find no owner.
        QTRY_VERIFY_WITH_TIMEOUT(daemonOnBus(), 30000);

        // The check mark is outside ASCII, so the text must keep its encoding on the way through
        // JSON, D-Bus and dunst's output.
        const auto response =
            show(messenger, {{"title", "Pasted ✓"}, {"body", "report.pdf, 12 kB"}});
        QVERIFY2(response.ok, response.message.c_str());
        // The answer is the id that the daemon gave the notification. The notification standard
        // reserves 0, so a valid id is above it.
        QVERIFY(response.value.is_number_unsigned());
        QVERIFY(response.value.get<unsigned>() > 0);

        QByteArray printed;
        // The output may arrive in pieces and each read empties the buffer, so every retry appends
        // to what came before. Comparing a single read could miss a line split in two.
        QTRY_VERIFY_WITH_TIMEOUT((printed += daemon.readAllStandardOutput()).contains("body:"),
                                 30000);
        QVERIFY2(printed.contains("appname: 'Quillory'"), printed.constData());
        QVERIFY2(printed.contains("summary: 'Pasted ✓'"), printed.constData());
        QVERIFY2(printed.contains("body: 'report.pdf, 12 kB'"), printed.constData());
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("no title") << "show"
                                  << R"({"body":"x"})";
        QTest::newRow("title not text") << "show"
                                        << R"({"title":3})";
        QTest::newRow("body not text") << "show"
                                       << R"({"title":"t","body":[]})";
        // The arguments would do for "show", so the refusal can come from nothing but the method
        // name.
        QTest::newRow("unknown method") << "close"
                                        << R"({"title":"t"})";
    }

    void badArgumentsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        std::optional<MethodResponse> response;
        // Calls the messenger directly because show() is tied to one method name. Waiting for the
        // reply also shows that a bad request is answered and not dropped.
        messenger.invokeMethod(notifications::kChannel, method.toStdString(),
                               json::parse(args.toStdString()),
                               [&](const MethodResponse &r) { response = r; });
        QTRY_VERIFY(response.has_value());
        QVERIFY(!response->ok);
        QVERIFY(!response->message.empty());
    }

    void cleanupTestCase()
    {
        // If dunst never started, the state is NotRunning and nothing happens. Otherwise it is
        // asked to end and gets 10 seconds before it is killed.
        if (daemon.state() != QProcess::NotRunning) {
            daemon.terminate();
            if (!daemon.waitForFinished(10000))
                daemon.kill();
        }
    }
};

QTEST_MAIN(TestNotificationsPlugin)
#include "tst_notifications_plugin.moc"

// Notifications and the tray icon on Windows, through the real notification area (Wine's here):
// a message comes from the tray's icon when it is shown, otherwise from an icon that is there for
// the message alone; both carry the program's icon from its resources.
#include "notifications_plugin.h"
#include "tray_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QtTest>

#include <windows.h> // MSG, for the test main of a widgets program

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;
namespace notifications = quillory::contract::notifications;
namespace tray = quillory::contract::tray;

namespace {

// Turns the messenger's callback into a plain return value. `qWaitFor` runs the event loop until
// the answer is in or 10 s pass, and its result is dropped because an unanswered call comes back
// as a failure with code "test". Without `args` the method receives JSON null, not an empty
// object.
MethodResponse call(Messenger &messenger, const std::string &channel, const std::string &method,
                    json args = nullptr)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(channel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 10000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

// A failed `QVERIFY` returns from this helper alone: the test is marked failed, but the calling
// slot goes on with its next line.
void verifyProgramIcon(const QIcon &icon)
{
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    QVERIFY2(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32)),
             qPrintable(QDebug::toString(sizes)));
    // Not a blank square: the picture of the program's icon.
    const QImage image = icon.pixmap(QSize(32, 32)).toImage();
    // Fails only when the centre pixel equals the corner pixel and is also fully transparent, as
    // in a picture with nothing drawn.
    QVERIFY(image.pixel(16, 16) != image.pixel(0, 0) || qAlpha(image.pixel(16, 16)) != 0);
}

} // namespace

// The slots share one messenger and the plug-ins' icons, and Qt Test runs them in the order
// declared. That order matters: the first test expects no notification icon yet, and the second
// one creates it.
class NotificationsWin32Test : public QObject
{
    Q_OBJECT

    Messenger m_messenger;

private slots:
    void initTestCase()
    {
        // A skip in `initTestCase` skips every test of the class, so none runs without a
        // notification area.
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("This session has no notification area");
        quillory::plugins::registerTrayPlugin(&m_messenger);
        quillory::plugins::registerNotificationsPlugin(&m_messenger);
    }

    void comeFromTheTrayIconWhenShown()
    {
        // The extra braces around the item make `kItems` an array of one object; without them
        // nlohmann would build the object itself.
        const MethodResponse shown =
            call(m_messenger, tray::kChannel, tray::kShow,
                 {{tray::kTooltip, "Quillory"}, {tray::kItems, {{{tray::kId, "paste"}, {tray::kLabel, "Paste"}}}}});
        QVERIFY2(shown.ok, shown.message.c_str());
        QCOMPARE(shown.value, json(true));
        QVERIFY(quillory::plugins::trayIcon()->isVisible());
        verifyProgramIcon(quillory::plugins::trayIcon()->icon());

        const MethodResponse first = call(m_messenger, notifications::kChannel, notifications::kShow,
                                          {{notifications::kTitle, "Sent"}, {notifications::kBody, "hello"}});
        QVERIFY2(first.ok, first.message.c_str());
        // Holds only for a value stored as unsigned; a positive number stored as a signed int
        // would fail.
        QVERIFY(first.value.is_number_unsigned());
        QVERIFY(!quillory::plugins::notificationIcon());
        // Leaves the tray icon hidden, which the next test requires at its start.
        QVERIFY(call(m_messenger, tray::kChannel, tray::kHide).ok);
    }

    void comeFromAnIconOfTheirOwnOtherwise()
    {
        // Either state will do: no tray icon at all, or one that exists but is hidden.
        QVERIFY(!quillory::plugins::trayIcon() || !quillory::plugins::trayIcon()->isVisible());
        // A title without a body is a valid message.
        const MethodResponse first = call(m_messenger, notifications::kChannel, notifications::kShow,
                                          {{notifications::kTitle, "From laptop: notes.txt (5 bytes)"}});
        QVERIFY2(first.ok, first.message.c_str());
        QSystemTrayIcon *icon = quillory::plugins::notificationIcon();
        QVERIFY(icon);
        QVERIFY(icon->isVisible());
        verifyProgramIcon(icon->icon());
        const MethodResponse second = call(m_messenger, notifications::kChannel, notifications::kShow,
                                           {{notifications::kTitle, "Copied"}});
        QVERIFY(second.ok);
        // Each message gets its own id, though both come from the same icon.
        QVERIFY(second.value.get<unsigned>() != first.value.get<unsigned>());
        QCOMPARE(quillory::plugins::notificationIcon(), icon); // one icon, not one per message
    }

    // A click on the icon brings the window to the front; the right button only opens the menu.
    void aClickOnTheIconShowsTheWindow()
    {
        int shows = 0;
        m_messenger.setMethodHandler(quillory::contract::main_window::kChannel,
                                     [&](const std::string &method, const json &,
                                         quillory::engine::MethodReply reply) {
                                         if (method == quillory::contract::main_window::kShow)
                                             ++shows;
                                         reply.success();
                                     });
        QVERIFY(call(m_messenger, tray::kChannel, tray::kShow,
                     {{tray::kItems, {{{tray::kId, "quit"}, {tray::kLabel, "Quit"}}}}})
                    .ok);
        QSystemTrayIcon *icon = quillory::plugins::trayIcon();
        emit icon->activated(QSystemTrayIcon::Context);
        // Only the `Trigger` of each pair should count, so `shows` goes from 0 to 1 here and from
        // 1 to 2 in the second round. `QTRY_COMPARE` keeps the event loop running, so the call may
        // arrive after the emit returns.
        emit icon->activated(QSystemTrayIcon::Trigger);
        QTRY_COMPARE(shows, 1);
        emit icon->activated(QSystemTrayIcon::Context);
        emit icon->activated(QSystemTrayIcon::Trigger);
        QTRY_COMPARE(shows, 2);
        QVERIFY(call(m_messenger, tray::kChannel, tray::kHide).ok);
        // The handler refers to the local `shows`, so it is replaced before that variable goes
        // away.
        m_messenger.setMethodHandler(quillory::contract::main_window::kChannel, {});
    }

    void refuseBadArguments_data()
    {
        QTest::addColumn<QString>("args");
        QTest::newRow("no title") << R"({"body":"b"})";
        QTest::newRow("title not text") << R"({"title":1})";
        QTest::newRow("body not text") << R"({"title":"t","body":false})";
        QTest::newRow("no object") << "null";
    }

    void refuseBadArguments()
    {
        QFETCH(QString, args);
        const MethodResponse answer = call(m_messenger, notifications::kChannel, notifications::kShow,
                                           json::parse(args.toStdString()));
        QVERIFY(!answer.ok);
        // A call that timed out is not `ok` either, so the code is compared as well.
        QCOMPARE(answer.code, std::string(quillory::contract::kBadArguments));
    }
};

// In a widgets build this macro creates the `QApplication` that `QSystemTrayIcon` needs.
QTEST_MAIN(NotificationsWin32Test)
#include "tst_notifications_win32.moc"

// Quillory beyond its window, against a real quillory-server on the real X display: the tray
// menu through the tray plug-in's own icon, the global shortcuts pressed with xdotool, desktop
// notifications reaching a real notification daemon (dunst) in the test's D-Bus session, what
// closing the window does, and the settings screen's rows for all of them.
#include "sync/auto_sync.h"
#include "desktop/desktop_integration.h"
#include "global_shortcuts_plugin.h"
#include "module_fixture.h"
#include "notifications_plugin.h"
#include "other_x_client.h"
#include "screen_test_support.h"
#include "settings_state.h"
#include "toasts.h"
#include "tray_plugin.h"

#include "quillory/contract/channels.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;
using nlohmann::json;
using OtherClient = quillory::testsupport::OtherXClient;

namespace {

// Every account here shares this password: initTestCase also gives it to the fixture as
// keyPassword, so a user created with another one would not match that key source.
constexpr char kPassword[] = "Secret-pass1";

// Waits for xdotool to exit, but the key press reaches the program later through its event loop,
// so callers poll for the effect.
void xdotoolKey(const QString &keys)
{
    QProcess::execute("xdotool", {"key", keys});
}

// Asks the bus who owns the notification name. initTestCase needs the answer to be no before dunst
// starts and yes afterwards.
bool notificationDaemonOnBus()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        "org.freedesktop.Notifications");
}

} // namespace

// All tests share one fixture, one DesktopIntegration singleton, one dunst and one trayer, and run
// in the order they are declared. A test drives the program through the tray, the keys or the
// settings page, then reads the outcome from the toasts, the server, dunst's output or
// windowCalls. init() resets only the sign-in, the toasts, the call log, the front flag and the
// notification setting. A test that changes shortcuts, the tray choice, the pause or a channel
// handler has to put it back itself.
class TestDesktopIntegration : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    // The program's singleton, borrowed and not owned here.
    DesktopIntegration *desktop = nullptr;
    // What the module asked of the main window, as the host's window channel received it.
    QStringList windowCalls;
    // Read by the windowInFront replacement at each call, so a test moves the window to the front
    // or away from it just by assigning this.
    bool inFront = true;
    bool startAtLogin = false; // what the window's channel says
    QProcess dunst;            // ours to end
    QProcess trayer;           // the desktop's tray; ours to end
    // What "in front" means outside these tests: the main window is visible and active.
    std::function<bool()> realInFront;
    // Output of dunst not handed out yet; newNotifications() leaves it empty after each call.
    QByteArray notified;
    int serial = 0;
    TestUser user;

    QClipboard *clipboard() { return QGuiApplication::clipboard(); }

    // A new account per call makes the server's paste count start at 0, so tests can compare with
    // absolute numbers. The account must exist before the sign-in, and user keeps the id token
    // that pastesOnServer() sends.
    void signInFreshUser()
    {
        const std::string email = "desktop" + std::to_string(++serial) + "@example.com";
        user = f->server.createVerifiedUser(email, kPassword);
        f->signIn(email, kPassword);
    }

    // The pastes the server holds for the signed-in user.
    int pastesOnServer()
    {
        const std::string target = "/v1/projects/" + f->server.projectId() +
                                   "/databases/(default)/documents/users/" + user.localId +
                                   ":runQuery";
        // No filter and no limit: the query returns every document of the user's pastes
        // collection.
        const json query{{"structuredQuery", {{"from", {{{"collectionId", "pastes"}}}}}}};
        const HttpResponse r = httpRequest(
            f->server.port(), "POST", target,
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            query.dump());
        // A failed request gives -1, which equals no expected count, so a polling caller tries
        // again instead of passing by accident.
        if (r.status != 200) {
            qWarning("runQuery: %d %s", r.status, r.body.c_str());
            return -1;
        }
        int pastes = 0;
        // The answer is an array of entries, and for an empty collection Firestore still sends one
        // that has only a read time. Counting just entries with a document gives 0 there, not 1.
        for (const json &entry : json::parse(r.body))
            pastes += entry.contains("document");
        return pastes;
    }

    // Looks the item up afresh by its exact text and gives null when none matches. That lets
    // pauseSyncFromTheTray() test for a changed label, while callers that trigger the result at
    // once need the label to be in the menu.
    QAction *trayAction(const QString &label)
    {
        QSystemTrayIcon *icon = plugins::trayIcon();
        if (!icon || !icon->contextMenu())
            return nullptr;
        for (QAction *action : icon->contextMenu()->actions())
            if (action->text() == label)
                return action;
        return nullptr;
    }

    // Every notification dunst has printed since the last call.
    void startTrayer()
    {
        trayer.start("trayer", {"--edge", "bottom", "--widthtype", "pixel", "--width", "200",
                                "--height", "32"});
        QVERIFY(trayer.waitForStarted());
        // A started process is not yet a tray; this waits until trayer has announced itself on the
        // display.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
    }

    // Does nothing when trayer is not running, so cleanupTestCase() can call it whatever the tests
    // before it did.
    void stopTrayer()
    {
        if (trayer.state() == QProcess::NotRunning)
            return;
        trayer.terminate();
        // Waits without a time limit, because the same QProcess can only be started again once the
        // old process has ended.
        trayer.waitForFinished(-1);
    }

    // Hands out what dunst has printed since the last call and forgets it. One notification may
    // arrive in several pieces, so callers append the results to their own buffer and search that.
    QByteArray newNotifications()
    {
        notified += dunst.readAllStandardOutput();
        return std::exchange(notified, {});
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs an X display and a D-Bus session (scripts/test.sh provides both)");
        // Has to come before dunst starts: the bus name has one owner, and with another daemon
        // holding it the notifications would never show up in the output read here.
        QVERIFY2(!notificationDaemonOnBus(), "another notification daemon serves this session");
        // -print: dunst writes every notification it receives to its standard output.
        dunst.start("dunst", {"-print"});
        QVERIFY(dunst.waitForStarted());
        // dunst takes the name some time after its process starts, and a notification sent before
        // that would find no service.
        QTRY_VERIFY_WITH_TIMEOUT(notificationDaemonOnBus(), 30000);
        // A tray for the icon, as a desktop panel holds one.
        startTrayer();

        // The key source of the password every user here has, as after a sign-in on this device.
        f = std::make_unique<ModuleFixture>(LocalServerOptions{},
                                            ModuleWiring{.keyPassword = kPassword});
        // The program's icon, as the host sets it.
        QPixmap picture(32, 32);
        // A new pixmap has undefined contents until it is filled.
        picture.fill(QColor(0x1E, 0x88, 0xE5));
        QApplication::setWindowIcon(QIcon(picture));
        // The three plug-ins answer their channels on the fixture's messenger, so they are
        // registered before desktop->start() takes the shortcuts.
        plugins::registerTrayPlugin(&f->messenger);
        plugins::registerGlobalShortcutsPlugin(&f->messenger);
        plugins::registerNotificationsPlugin(&f->messenger);
        namespace window = contract::main_window;
        // Plays the host's side of the window channel: it logs each call as one string, then
        // answers it. Logging comes first, so a query such as the one for start at login is in the
        // list too.
        f->messenger.setMethodHandler(window::kChannel, [this](const std::string &method,
                                                               const json &args,
                                                               engine::MethodReply reply) {
            // These two carry a value, which is logged after the name: setCloseHides with true
            // becomes "setCloseHides true".
            const bool withValue =
                method == window::kSetCloseHides || method == window::kSetStartAtLogin;
            // The is_object() test must stay in front, since value() throws on JSON that is not an
            // object, and a call may come without arguments. A show with the ifHidden flag set is
            // logged as "show ifHidden", without it as "show".
            windowCalls << QString::fromStdString(
                withValue ? method + " " + args[window::kValue].dump()
                : args.is_object() && args.value(window::kIfHidden, false) ? method + " ifHidden"
                                                                           : method);
            if (method == window::kStartAtLogin)
                return reply.success(startAtLogin);
            // Kept before the reply goes out, so a query that follows already reads the new state.
            if (method == window::kSetStartAtLogin)
                startAtLogin = args[window::kValue].get<bool>();
            reply.success();
        });

        desktop = DesktopIntegration::instance();
        // Saved before it is replaced; aTrayChoiceNotifiesWhileTheWindowIsHidden() puts the real
        // check back for its own run.
        realInFront = desktop->windowInFront;
        desktop->windowInFront = [this] { return inFront; };
        // The spy must be listening before start(), or an early answer would be missed and the
        // wait below would run out.
        QSignalSpy changed(desktop, &DesktopIntegration::changed);
        desktop->start();
        // Both shortcuts answered.
        QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, 30000);
    }

    // Copes with an initTestCase() that left early: resetting an empty pointer is harmless and
    // both processes are checked before they are ended. The fixture goes first, while the tray and
    // the daemon it talks to still run.
    void cleanupTestCase()
    {
        f.reset();
        stopTrayer();
        if (dunst.state() != QProcess::NotRunning) {
            dunst.terminate();
            // Ten seconds to end by itself, then dunst is killed, so that it does not outlive the
            // test and hold the bus name.
            if (!dunst.waitForFinished(10000))
                dunst.kill();
        }
    }

    // Qt Test calls this before each test and each data row.
    void init()
    {
        f->signOut();
        f->toasts.clear();
        windowCalls.clear();
        inFront = true;
        desktop->setNotificationsEnabled(true);
        // Gives late notifications of the previous test time to arrive, so that the next line
        // throws them away; the result is dropped on purpose.
        QTest::qWait(50);
        newNotifications();
    }

    // Relies on running before the tests that change the keys. An empty problem text means the X
    // server granted the keys.
    void theShortcutsAreTakenAtStart()
    {
        QCOMPARE(desktop->sendShortcut(), QString("Ctrl+Alt+Shift+V"));
        QCOMPARE(desktop->fetchShortcut(), QString("Ctrl+Alt+Shift+C"));
        QCOMPARE(desktop->sendShortcutProblem(), QString());
        QCOMPARE(desktop->fetchShortcutProblem(), QString());
    }

    void theTrayMenuHasItsItems()
    {
        QSystemTrayIcon *icon = plugins::trayIcon();
        QVERIFY(icon);
        QVERIFY(icon->isVisible());
        QCOMPARE(icon->toolTip(), QString("Quillory"));
        QStringList labels;
        // Collected in menu order, so the comparison checks the order as well as the labels.
        for (QAction *action : icon->contextMenu()->actions())
            labels << action->text();
        QCOMPARE(labels, (QStringList{"Paste", "Copy", "Pause sync", "Show Quillory", "Quit"}));
        // The window's close behaviour was set from the stored setting: off by default.
        QVERIFY(!desktop->keepRunningInTray());
    }

    // Paste and Copy of the tray run the home screen's operations, with their toasts as
    // notifications while the window is not in front.
    void trayPasteAndCopyGoThereAndBack()
    {
        signInFreshUser();
        // Set before the first action, because toasts turn into notifications only while the
        // window is not in front.
        inFront = false;
        const QString text = "from the tray ✓";
        clipboard()->setText(text);
        trayAction("Paste")->trigger();
        QTRY_COMPARE(f->toastTexts(), QStringList{"Pasted"});
        QCOMPARE(pastesOnServer(), 1);

        // Replaces the text that was sent, so finding it again proves that Copy fetched it from
        // the server.
        clipboard()->setText("something else");
        trayAction("Copy")->trigger();
        QTRY_COMPARE(clipboard()->text(), text);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Pasted", "Copied Text"}));
        QByteArray printed;
        // Waits for the later of the two notifications; the checks after it then look for both in
        // the collected output.
        QTRY_VERIFY_WITH_TIMEOUT((printed += newNotifications()).contains("Copied Text"), 30000);
        QVERIFY2(printed.contains("summary: 'Pasted'"), printed.constData());
        QVERIFY2(printed.contains("summary: 'Copied Text'"), printed.constData());
        QVERIFY2(printed.contains("appname: 'Quillory'"), printed.constData());
        // With a user signed in, neither action may open the window.
        QVERIFY(windowCalls.isEmpty());
    }

    void withNobodySignedInTheTrayOpensTheWindow_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("Paste") << "Paste";
        QTest::newRow("Copy") << "Copy";
    }
    void withNobodySignedInTheTrayOpensTheWindow()
    {
        QFETCH(QString, item);
        clipboard()->setText("never sent");
        trayAction(item)->trigger();
        QTRY_COMPARE(windowCalls, QStringList{"show"});
        // Leaves time for a wrong toast or clipboard change to appear before the checks that
        // nothing happened.
        QTest::qWait(200);
        QCOMPARE(f->toastTexts(), QStringList{});
        QCOMPARE(clipboard()->text(), QString("never sent"));
    }

    // The pause is this computer's: stored, shown by the menu item and the icon's tooltip.
    void pauseSyncFromTheTray()
    {
        QVERIFY(!desktop->syncPaused());
        trayAction("Pause sync")->trigger();
        QTRY_VERIFY(desktop->syncPaused());
        QVERIFY(f->prefs->value(AutoSync::kPausedKey).toBool());
        // The item keeps its place but changes its text, so from here it is found as "Resume sync"
        // and the old label must be gone.
        QTRY_VERIFY(trayAction("Resume sync"));
        QCOMPARE(plugins::trayIcon()->toolTip(), QString("Quillory (sync paused)"));
        QVERIFY(!trayAction("Pause sync"));
        // Resuming is also the clean-up: init() does not touch the pause.
        trayAction("Resume sync")->trigger();
        QTRY_VERIFY(!desktop->syncPaused());
        QTRY_VERIFY(trayAction("Pause sync"));
        QCOMPARE(plugins::trayIcon()->toolTip(), QString("Quillory"));
        QVERIFY(windowCalls.isEmpty());
    }

    void showAndQuitGoToTheWindow()
    {
        trayAction("Show Quillory")->trigger();
        QTRY_COMPARE(windowCalls, QStringList{"show"});
        trayAction("Quit")->trigger();
        // The log grows within a test, so the second comparison lists both calls.
        QTRY_COMPARE(windowCalls, (QStringList{"show", "quit"}));
    }

    void keepRunningInTheTrayIsStoredAndToldToTheWindow()
    {
        desktop->setKeepRunningInTray(true);
        QTRY_COMPARE(windowCalls, QStringList{"setCloseHides true"});
        QCOMPARE(f->prefs->value(DesktopIntegration::kKeepRunningKey).toBool(), true);
        // A second instance has none of the singleton's memory, so its answer can only come from
        // the stored setting.
        QVERIFY(DesktopIntegration().keepRunningInTray()); // read back from the store

        desktop->setKeepRunningInTray(false);
        QTRY_COMPARE(windowCalls, (QStringList{"setCloseHides true", "setCloseHides false"}));
        QVERIFY(!DesktopIntegration().keepRunningInTray());
    }

    // The tray goes away (its panel ends): keeping running in it is off while it is gone, and a
    // window hidden in it shows; the tray comes back, and so does the setting.
    void theSettingFollowsTheTray()
    {
        desktop->setKeepRunningInTray(true);
        QVERIFY(desktop->trayAvailable());
        QTRY_COMPARE(windowCalls, QStringList{"setCloseHides true"});
        stopTrayer();
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->trayAvailable(), 30000);
        // Losing the tray causes two calls in this order: closing stops hiding the window, then a
        // window already hidden is shown, as there would be no icon left to bring it back.
        QTRY_COMPARE(windowCalls,
                     (QStringList{"setCloseHides true", "setCloseHides false", "show ifHidden"}));
        QVERIFY(desktop->keepRunningInTray()); // the choice is kept for when it is back

        auto view = showQml(QUrl("qrc:/Quillory/Settings.qml"), {480, 1450});
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QQuickItem *keep = findItem(root, "keepRunningSwitch");
        QQuickItem *note = findItem(root, "noTrayNote");
        QVERIFY(keep && note);
        QVERIFY(note->isVisible());
        QCOMPARE(note->property("text").toString(),
                 QString("This desktop has no tray: closing the window ends Quillory"));
        // The switch shows what is in effect, not the stored choice: here it is off while
        // keepRunningInTray() is still true.
        QVERIFY(!keep->property("checked").toBool());
        QVERIFY(!keep->isEnabled());
        click(view.get(), keep); // refused while there is no tray
        QTest::qWait(100);
        QVERIFY(!keep->property("checked").toBool());

        startTrayer();
        QTRY_VERIFY_WITH_TIMEOUT(desktop->trayAvailable(), 30000);
        // Only the newest call counts here: the returning tray applies the stored choice again
        // without anyone setting it.
        QTRY_COMPARE(windowCalls.last(), QString("setCloseHides true"));
        QTRY_VERIFY(!note->isVisible());
        QVERIFY(keep->property("checked").toBool());
        QVERIFY(keep->isEnabled());
        // Back to off, which theSettingsScreenShowsAndChangesThem() expects at its start.
        desktop->setKeepRunningInTray(false);
    }

    // Paste chosen from the tray's menu while the window is hidden: its outcome comes as a
    // notification, though the menu was the program's own active window a moment before.
    void aTrayChoiceNotifiesWhileTheWindowIsHidden()
    {
        signInFreshUser();
        // The real check is the point of this test; the inFront flag would hide a menu being
        // mistaken for the main window.
        desktop->windowInFront = realInFront;
        // A guard rather than a last line, because a failing QVERIFY returns early and later tests
        // need the flag version back.
        const auto restore =
            qScopeGuard([this] { desktop->windowInFront = [this] { return inFront; }; });
        clipboard()->setText("chosen from the menu");
        QMenu *menu = plugins::trayIcon()->contextMenu();
        menu->popup(QPoint(200, 200));
        QTRY_VERIFY(menu->isVisible());
        // A click sent before the menu's window is exposed could be lost.
        QTRY_VERIFY(menu->windowHandle() && menu->windowHandle()->isExposed());
        QAction *paste = trayAction("Paste");
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(paste).center());
        QTRY_COMPARE(f->toastTexts(), QStringList{"Pasted"});
        QByteArray printed;
        QTRY_VERIFY_WITH_TIMEOUT((printed += newNotifications()).contains("summary: 'Pasted'"),
                                 30000);
    }

    // A toast becomes a notification only while the person cannot see the window, and only
    // while notifications are on.
    void notificationsFollowTheWindowAndTheSetting_data()
    {
        QTest::addColumn<bool>("windowInFront");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("notified");
        // Only this combination, not in front and enabled, gives a notification; each other row
        // breaks one of the two conditions.
        QTest::newRow("window not in front") << false << true << true;
        QTest::newRow("window in front") << true << true << false;
        QTest::newRow("turned off") << false << false << false;
    }
    void notificationsFollowTheWindowAndTheSetting()
    {
        QFETCH(bool, windowInFront);
        QFETCH(bool, enabled);
        // Hides the member of the same name in this function; newNotifications() still works on
        // the member.
        QFETCH(bool, notified);
        inFront = windowInFront;
        desktop->setNotificationsEnabled(enabled);
        QCOMPARE(f->prefs->value(DesktopIntegration::kNotificationsKey).toBool(), enabled);
        // The row's name makes the text unique, as in "Toast turned off", so output of another row
        // cannot match.
        const QString text = QStringLiteral("Toast %1").arg(QTest::currentDataTag());
        Toasts::show(text);
        QTRY_COMPARE(f->toastTexts(), QStringList{text});
        // A marker afterwards: once it arrives, anything of the toast's would have as well.
        inFront = false;
        // The marker needs both conditions met, whatever the row set, or it would never arrive.
        desktop->setNotificationsEnabled(true);
        Toasts::show("marker");
        QByteArray printed;
        QTRY_VERIFY_WITH_TIMEOUT((printed += newNotifications()).contains("summary: 'marker'"),
                                 30000);
        // Looks for the whole quoted summary and expects it exactly when the row says so, so a
        // missing and an unwanted notification both fail.
        QCOMPARE(printed.contains(("summary: '" + text + "'").toUtf8()), notified);
    }

    // Where no notification service answers, the message comes from the tray icon instead.
    void withoutANotificationServiceTheTrayTellsIt()
    {
        namespace tray = contract::tray;
        QStringList messages;
        // Removes the notifications handler, so that a call on this channel finds nobody to
        // answer.
        f->messenger.setMethodHandler(contract::notifications::kChannel, nullptr);
        f->messenger.setMethodHandler(
            tray::kChannel,
            [&](const std::string &method, const json &args, engine::MethodReply reply) {
                // Other tray calls are answered but not recorded, which keeps the list to messages
                // alone.
                if (method == tray::kShowMessage)
                    messages << QString::fromStdString(args[tray::kTitle].get<std::string>() +
                                                       ": " + args[tray::kBody].get<std::string>());
                reply.success();
            });
        inFront = false;
        Toasts::show("Pasted");
        QTRY_COMPARE(messages, QStringList{"Quillory: Pasted"});
        // Both real plug-ins return for the later tests. The tray handler above also refers to the
        // local list, so it must not stay registered after this function.
        plugins::registerNotificationsPlugin(&f->messenger);
        plugins::registerTrayPlugin(&f->messenger);
    }

    // The end to end of the shortcuts: pressed on the X server, they send the clipboard to the
    // server and fetch the newest paste back.
    void shortcutsSendTheClipboardAndFetchItBack()
    {
        signInFreshUser();
        const QString text = "sent by Ctrl+Alt+Shift+V";
        clipboard()->setText(text);
        xdotoolKey("ctrl+alt+shift+v");
        QTRY_COMPARE_WITH_TIMEOUT(pastesOnServer(), 1, 30000);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Pasted"});

        clipboard()->setText("replaced meanwhile");
        xdotoolKey("ctrl+alt+shift+c");
        QTRY_COMPARE_WITH_TIMEOUT(clipboard()->text(), text, 30000);
        // Fetching adds nothing: the count is still the one paste sent above.
        QCOMPARE(pastesOnServer(), 1);
    }

    // Keys another program holds are reported and not stored; the earlier keys keep working.
    void changingAShortcut()
    {
        signInFreshUser();
        OtherClient other;
        // X gives a key combination to one client at a time, so the program's own attempt fails
        // for as long as other holds it.
        QVERIFY(other.grab('k', kCtrlAltShift));
        desktop->setShortcut(DesktopIntegration::kSendClipboard, "Ctrl+Alt+Shift+K");
        QTRY_COMPARE(desktop->sendShortcutProblem(),
                     QString("Another program holds Ctrl+Alt+Shift+K"));
        QCOMPARE(desktop->sendShortcut(), QString("Ctrl+Alt+Shift+V"));
        // Nothing is stored at all, not even the keys in use: those are still the built-in ones.
        QVERIFY(!f->prefs->value(DesktopIntegration::kSendKeysKey).isValid());
        clipboard()->setText("sent by the earlier keys");
        xdotoolKey("ctrl+alt+shift+v");
        QTRY_COMPARE_WITH_TIMEOUT(pastesOnServer(), 1, 30000);

        desktop->setShortcut(DesktopIntegration::kSendClipboard, "Ctrl+Alt+Shift+J");
        QTRY_COMPARE(desktop->sendShortcut(), QString("Ctrl+Alt+Shift+J"));
        QCOMPARE(desktop->sendShortcutProblem(), QString());
        QCOMPARE(f->prefs->value(DesktopIntegration::kSendKeysKey).toString(),
                 QString("Ctrl+Alt+Shift+J"));
        QCOMPARE(DesktopIntegration().sendShortcut(), QString("Ctrl+Alt+Shift+J"));
        clipboard()->setText("sent by the new keys");
        xdotoolKey("ctrl+alt+shift+j");
        // Two, as the paste sent with the earlier keys belongs to the same user.
        QTRY_COMPARE_WITH_TIMEOUT(pastesOnServer(), 2, 30000);

        // Later tests expect the usual keys, and init() does not restore them.
        desktop->setShortcut(DesktopIntegration::kSendClipboard, "Ctrl+Alt+Shift+V");
        QTRY_COMPARE(desktop->sendShortcut(), QString("Ctrl+Alt+Shift+V"));
    }

    void withoutAWayToTakeShortcutsSettingsSaySo()
    {
        namespace shortcuts = contract::global_shortcuts;
        f->messenger.setMethodHandler(shortcuts::kChannel, nullptr);
        // A separate instance meets the missing handler, so the singleton's shortcuts and problem
        // texts stay as they are.
        DesktopIntegration other;
        other.start();
        QTRY_COMPARE(other.sendShortcutProblem(), QString(DesktopIntegration::kUnsupportedText));
        QTRY_COMPARE(other.fetchShortcutProblem(), QString(DesktopIntegration::kUnsupportedText));
        plugins::registerGlobalShortcutsPlugin(&f->messenger);
    }

    // The settings screen's desktop rows, drawn and operated as the person would.
    void theSettingsScreenShowsAndChangesThem()
    {
        signInFreshUser();
        auto view = showQml(QUrl("qrc:/Quillory/Settings.qml"), {480, 1450});
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        const auto item = [root](const char *name) { return findItem(root, name); };
        const auto text = [&](const char *name) { return item(name)->property("text").toString(); };
        // The name is passed as the failure message, so a missing or hidden row is identified.
        for (const char *name : {"keepRunningSwitch", "notificationsSwitch", "startAtLoginSwitch",
                                 "sendClipboardKeysButton", "fetchPasteKeysButton"})
            QVERIFY2(item(name) && item(name)->isVisible(), name);
        QCOMPARE(item("keepRunningSwitch")->property("checked").toBool(), false);
        QCOMPARE(item("notificationsSwitch")->property("checked").toBool(), true);
        QCOMPARE(text("sendClipboardKeysButton"), QString("Ctrl+Alt+Shift+V"));
        QCOMPARE(text("fetchPasteKeysButton"), QString("Ctrl+Alt+Shift+C"));
        QVERIFY(!item("sendClipboardProblem")->isVisible());
        QVERIFY(!item("fetchPasteProblem")->isVisible());

        QVERIFY(!item("noTrayNote")->isVisible());
        click(view.get(), item("keepRunningSwitch"));
        QTRY_COMPARE(windowCalls, QStringList{"setCloseHides true"});
        QVERIFY(desktop->keepRunningInTray());
        // Start at login: off as the window's channel says, then on through it.
        QCOMPARE(item("startAtLoginSwitch")->property("checked").toBool(), false);
        click(view.get(), item("startAtLoginSwitch"));
        QTRY_COMPARE(windowCalls, (QStringList{"setCloseHides true", "setStartAtLogin true"}));
        QTRY_VERIFY(desktop->startAtLogin());
        QVERIFY(item("startAtLoginSwitch")->property("checked").toBool());
        click(view.get(), item("startAtLoginSwitch"));
        QTRY_VERIFY(!desktop->startAtLogin());
        // This is the host's side of the setting, while the check before it reads the program's;
        // both have to be off again.
        QVERIFY(!startAtLogin);
        click(view.get(), item("notificationsSwitch"));
        QTRY_VERIFY(!desktop->notificationsEnabled());

        // New keys, pressed on the row; keys another program holds are shown as such.
        OtherClient other;
        QVERIFY(other.grab('k', kCtrlAltShift));
        const auto cas = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
        click(view.get(), item("sendClipboardKeysButton"));
        QTRY_COMPARE(text("sendClipboardKeysButton"), QString("Press the new keys"));
        // Shift on its own must not end the recording, since it comes down first in a real key
        // combination.
        QTest::keyClick(view.get(), Qt::Key_Shift, Qt::ShiftModifier); // a modifier alone
        QCOMPARE(text("sendClipboardKeysButton"), QString("Press the new keys"));
        QTest::keyClick(view.get(), Qt::Key_K, cas);
        QTRY_VERIFY(item("sendClipboardProblem")->isVisible());
        QCOMPARE(text("sendClipboardProblem"), QString("Another program holds Ctrl+Alt+Shift+K"));
        // After a refusal the row leaves recording and shows the keys that are still in use.
        QCOMPARE(text("sendClipboardKeysButton"), QString("Ctrl+Alt+Shift+V"));

        click(view.get(), item("fetchPasteKeysButton"));
        QTest::keyClick(view.get(), Qt::Key_L, cas);
        QTRY_COMPARE(text("fetchPasteKeysButton"), QString("Ctrl+Alt+Shift+L"));
        QVERIFY(!item("fetchPasteProblem")->isVisible());

        // From here the settings are put back: a second click on each switch undoes the first, and
        // both shortcuts return to their usual keys.
        click(view.get(), item("keepRunningSwitch"));
        click(view.get(), item("notificationsSwitch"));
        QTRY_VERIFY(desktop->notificationsEnabled());
        QVERIFY(!desktop->keepRunningInTray());
        desktop->setShortcut(DesktopIntegration::kSendClipboard, "Ctrl+Alt+Shift+V");
        desktop->setShortcut(DesktopIntegration::kFetchPaste, "Ctrl+Alt+Shift+C");
        QTRY_COMPARE(text("fetchPasteKeysButton"), QString("Ctrl+Alt+Shift+C"));
        QTRY_COMPARE(text("sendClipboardKeysButton"), QString("Ctrl+Alt+Shift+V"));
    }

    void keysOfAPress_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("keys");
        const int cas = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
        QTest::newRow("Ctrl+Alt+Shift+V") << int(Qt::Key_V) << cas << "Ctrl+Alt+Shift+V";
        QTest::newRow("Meta+F9") << int(Qt::Key_F9) << int(Qt::MetaModifier) << "Meta+F9";
        // The keypad flag is dropped from the text: 5 with Control and the keypad flag gives
        // "Ctrl+5".
        QTest::newRow("keypad flag ignored")
            << int(Qt::Key_5) << int(Qt::ControlModifier | Qt::KeypadModifier) << "Ctrl+5";
        // An empty text means the press makes no shortcut: V lacks a modifier here, and the next
        // row has a modifier but no key.
        QTest::newRow("no modifier") << int(Qt::Key_V) << 0 << "";
        QTest::newRow("a modifier alone") << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << "";
    }
    void keysOfAPress()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, keys);
        QCOMPARE(DesktopIntegration::keysOf(key, modifiers), keys);
    }
};

// QMenu is a widget and needs a QApplication, which this macro creates when the widgets module is
// in use.
QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktop_integration.moc"

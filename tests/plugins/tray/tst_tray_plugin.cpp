/*
 * Checks the tray plug-in from both ends: requests go in through its channel, and the resulting Qt
 * icon and menu are then inspected and triggered directly. The choices made in the menu come back
 * as calls on the events channel and are collected by id. The order of the tests matters, because
 * the first one needs a desktop without a tray and the second starts one that runs until the end.
 * The icon belongs to the plug-in and is shared by the tests, so they continue from the state the
 * earlier ones left.
 */
#include "tray_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodReply;
using quillory::engine::MethodResponse;
namespace tray = quillory::contract::tray;

namespace {

// Waits in the event loop for the reply, at most 30 seconds, and turns silence into a failure with
// code "test". Null arguments are passed on as JSON null, as the hide call does.
MethodResponse call(Messenger &messenger, const std::string &method, json args)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(tray::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 30000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

// Builds the arguments of a show request from id and label pairs, keeping their order, which is
// also the order expected in the menu.
json menu(std::initializer_list<std::pair<const char *, const char *>> items)
{
    // Starts as an explicit array, because a default JSON value is null and a menu without items
    // would then not be sent as a list.
    json list = json::array();
    for (const auto &[id, label] : items)
        list.push_back({{tray::kId, id}, {tray::kLabel, label}});
    return {{tray::kTooltip, "Quillory"}, {tray::kItems, list}};
}

// Reads the labels from the live menu. The icon and its menu are not checked for null, so a show
// request must have succeeded before.
QStringList labels()
{
    QStringList out;
    for (QAction *action : quillory::plugins::trayIcon()->contextMenu()->actions())
        out << action->text();
    return out;
}

} // namespace

class TestTrayPlugin : public QObject
{
    Q_OBJECT
    Messenger messenger;
    QStringList activated;
    QProcess trayHost; // trayer, ours to end

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh starts Xvfb)");
        // The first test expects the icon to be reported as not shown, which a tray already on the
        // display would upset.
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "a tray already runs on this display");
        // The program's icon, as the host sets it.
        QPixmap picture(32, 32);
        // A new pixmap has undefined contents until it is filled.
        picture.fill(QColor(0x1E, 0x88, 0xE5));
        QApplication::setWindowIcon(QIcon(picture));
        quillory::plugins::registerTrayPlugin(&messenger);
        // The handler answers each event, so the plug-in gets a reply whether or not the method is
        // one that is recorded here.
        messenger.setMethodHandler(
            tray::kEventsChannel,
            [this](const std::string &method, const json &args, MethodReply reply) {
                if (method == tray::kActivated)
                    activated << QString::fromStdString(args[tray::kId].get<std::string>());
                reply.success();
            });
    }

    void cleanupTestCase()
    {
        // Does nothing when trayer was never started. Otherwise trayer has 10 seconds to end by
        // itself before it is killed.
        if (trayHost.state() != QProcess::NotRunning) {
            trayHost.terminate();
            if (!trayHost.waitForFinished(10000))
                trayHost.kill();
        }
    }

    // Without a tray on the desktop the icon is still made, and says it is not shown.
    void theMenuReportsEveryChoiceByItsId()
    {
        const auto shown = call(messenger, tray::kShow,
                                menu({{"paste", "Paste"},
                                      {"copy", "Copy"},
                                      {"show", "Show Quillory"},
                                      {"quit", "Quit"}}));
        QVERIFY2(shown.ok, shown.message.c_str());
        // The request succeeds and its value tells whether the icon is visible to the user. With
        // no tray running yet that is false, which is not an error.
        QCOMPARE(shown.value, json(false));
        QSystemTrayIcon *icon = quillory::plugins::trayIcon();
        QVERIFY(icon);
        QCOMPARE(icon->toolTip(), QString("Quillory"));
        QCOMPARE(labels(), (QStringList{"Paste", "Copy", "Show Quillory", "Quit"}));

        // trigger() acts like a click on the item but needs no menu open on the screen, so this
        // works without a tray.
        for (QAction *action : icon->contextMenu()->actions())
            action->trigger();
        QTRY_COMPARE(activated, (QStringList{"paste", "copy", "show", "quit"}));

        // A second show replaces the menu; the old items report nothing any more.
        activated.clear();
        QVERIFY(call(messenger, tray::kShow, menu({{"show", "Show Quillory"}})).ok);
        QCOMPARE(labels(), QStringList{"Show Quillory"});
        // Goes through the icon pointer taken before the second show, so the plug-in has to keep
        // the same icon object and exchange just its menu.
        icon->contextMenu()->actions().first()->trigger();
        QTRY_COMPARE(activated, QStringList{"show"});

        QVERIFY(call(messenger, tray::kHide, nullptr).ok);
        QVERIFY(!icon->isVisible());
        // No icon shown: no message from it either.
        const auto message =
            call(messenger, tray::kShowMessage, {{tray::kTitle, "Pasted"}, {tray::kBody, ""}});
        QVERIFY(!message.ok);
        QCOMPARE(message.code, std::string(tray::kUnavailable));
    }

    // One real run: a system tray from the distribution takes the icon in.
    void aRealTrayTakesTheIconIn()
    {
        trayHost.start("trayer", {"--edge", "top", "--align", "right", "--width", "10"});
        QVERIFY(trayHost.waitForStarted());
        // Trayer can be running before it has announced itself as the display's tray, so the start
        // of the process alone is not enough.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
        // The icon was hidden at the end of the previous test, so this also shows that it can be
        // brought back.
        const auto shown =
            call(messenger, tray::kShow, menu({{"paste", "Paste"}, {"quit", "Quit"}}));
        QVERIFY2(shown.ok, shown.message.c_str());
        QCOMPARE(shown.value, json(true));
        QSystemTrayIcon *icon = quillory::plugins::trayIcon();
        // Embedded: the tray gave the icon a place on the screen.
        QTRY_VERIFY_WITH_TIMEOUT(!icon->geometry().isEmpty(), 30000);
        // Sent without a body, which the plug-in has to accept. The title is the part it insists
        // on, as a row below shows.
        QVERIFY(call(messenger, tray::kShowMessage, {{tray::kTitle, "Pasted"}}).ok);
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("no items") << "show"
                                  << R"({"tooltip":"Quillory"})";
        // The faulty field lies inside a list entry, so checking the top level of the arguments
        // would not find it.
        QTest::newRow("item without id") << "show"
                                         << R"({"items":[{"label":"Paste"}]})";
        QTest::newRow("label not text") << "show"
                                        << R"({"items":[{"id":"p","label":1}]})";
        // An empty item list is given so that the tooltip is the one thing wrong with the request.
        QTest::newRow("tooltip not text") << "show"
                                          << R"({"tooltip":1,"items":[]})";
        QTest::newRow("message without title") << "showMessage"
                                               << R"({"body":"x"})";
        QTest::newRow("unknown method") << "blink"
                                        << R"({})";
    }
    void badArgumentsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        const auto response =
            call(messenger, method.toStdString(), json::parse(args.toStdString()));
        // The rows fail for different reasons, so the test asks for a refusal with some
        // explanation and not for a particular code.
        QVERIFY(!response.ok);
        QVERIFY(!response.message.empty());
    }
};

QTEST_MAIN(TestTrayPlugin)
#include "tst_tray_plugin.moc"

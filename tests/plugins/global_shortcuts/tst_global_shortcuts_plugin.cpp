/*
 * Drives the global shortcuts plug-in over its message channel, the way the application side
 * would, and checks what comes back on the events channel. Key presses are made by xdotool, an
 * outside process, so they travel through the X server and its key grabs before the plug-in hears
 * them. One messenger serves the whole run, so a shortcut registered in one test stays registered
 * in the next unless it is unregistered. The list of heard presses is emptied before each test
 * function and data row.
 */
#include "global_shortcuts_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include "other_x_client.h"

#include <QProcess>
#include <QtTest>

#include <cstdlib>

using nlohmann::json;
using quillory::testsupport::kCtrlAltShift;
using OtherClient = quillory::testsupport::OtherXClient;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;
namespace shortcuts = quillory::contract::global_shortcuts;

namespace {

// Turns the asynchronous channel into a plain call by spinning the event loop until the reply
// arrives. After 30 seconds without one it returns a failure with code "test", which a caller sees
// as an ordinary refused response.
MethodResponse call(Messenger &messenger, const std::string &method, json args = json::object())
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(shortcuts::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 30000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

void xdotoolKey(const QString &keys)
{
    // Blocks until xdotool has exited, so consecutive calls send their keys in the order written.
    QProcess::execute("xdotool", {"key", keys});
}

} // namespace

class TestGlobalShortcutsPlugin : public QObject
{
    Q_OBJECT
    Messenger messenger;
    QStringList presses; // as the module hears them

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        quillory::plugins::registerGlobalShortcutsPlugin(&messenger);
        // Presses come in as method calls from the plug-in, so this handler has to be in place
        // before the first key is sent. Other methods on the channel are acknowledged but not
        // recorded.
        messenger.setMethodHandler(
            shortcuts::kEventsChannel, [this](const std::string &method, const json &args,
                                              quillory::engine::MethodReply reply) {
                if (method == shortcuts::kPressed)
                    presses << QString::fromStdString(args[shortcuts::kId].get<std::string>());
                reply.success();
            });
        QCOMPARE(call(messenger, shortcuts::kIsSupported).value, true);
    }

    void init() { presses.clear(); }

    // An X key grab matches the exact modifier state, in which Caps Lock and Num Lock count as
    // modifiers. A grab of Ctrl+Alt+Shift+V alone would therefore stay silent while either lock is
    // on.
    void pressesAreDeliveredWhateverTheLockKeys_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::newRow("no lock") << "";
        QTest::newRow("Caps Lock") << "Caps_Lock";
        QTest::newRow("Num Lock") << "Num_Lock";
    }

    void pressesAreDeliveredWhateverTheLockKeys()
    {
        QFETCH(QString, lock);
        // No test step removes these ids between rows, so from the second row on this also shows
        // that an id can be registered again.
        QVERIFY(
            call(messenger, shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}})
                .ok);
        QVERIFY(
            call(messenger, shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}})
                .ok);
        if (!lock.isEmpty())
            xdotoolKey(lock); // on
        xdotoolKey("ctrl+alt+shift+v");
        // Sent between the two real shortcuts, so a wrongly delivered press would stand in the
        // middle of the compared list.
        xdotoolKey("ctrl+alt+v"); // not ours
        xdotoolKey("ctrl+alt+shift+c");
        // The lock state belongs to the X server and would otherwise carry over into the next row.
        if (!lock.isEmpty())
            xdotoolKey(lock); // off again
        QTRY_COMPARE(presses, QStringList({"send", "fetch"}));
    }

    void anUnregisteredShortcutIsReleased()
    {
        QVERIFY(
            call(messenger, shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}})
                .ok);
        QVERIFY(
            call(messenger, shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}})
                .ok);
        QVERIFY(call(messenger, shortcuts::kUnregister, {{"id", "send"}}).ok);
        // The released shortcut is pressed first. Once "fetch" has arrived, a "send" would already
        // stand before it, so the comparison doesn't pass merely because it looked too early.
        xdotoolKey("ctrl+alt+shift+v");
        xdotoolKey("ctrl+alt+shift+c");
        QTRY_COMPARE(presses, QStringList({"fetch"}));
        // Released on the server too: another client can take it now.
        OtherClient other;
        QVERIFY(other.grab('v', kCtrlAltShift));
    }

    void aShortcutAnotherClientHoldsIsReported()
    {
        // Held in an optional so that the grab can be given up in the middle of the test.
        std::optional<OtherClient> other(std::in_place);
        QVERIFY(other->grab(XK_F9(), kCtrlAltShift));
        const auto response =
            call(messenger, shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}});
        QVERIFY(!response.ok);
        QCOMPARE(QString::fromStdString(response.code), QString(shortcuts::kTaken));
        QVERIFY2(response.message.find("Ctrl+Alt+Shift+F9") != std::string::npos,
                 response.message.c_str());
        // The variants with lock keys that the server did grant are given back, not kept.
        QVERIFY(OtherClient().grab(XK_F9(), kCtrlAltShift | XCB_MOD_MASK_LOCK));

        other.reset();
        QVERIFY(
            call(messenger, shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}})
                .ok);
        xdotoolKey("ctrl+alt+shift+F9");
        QTRY_COMPARE(presses, QStringList({"send"}));
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("no keys") << "register"
                                 << R"({"id":"send"})";
        QTest::newRow("no id") << "register"
                               << R"({"keys":"Ctrl+Alt+Shift+V"})";
        // The arguments are kept as raw JSON text, so a row can carry a value of the wrong type,
        // here a number.
        QTest::newRow("keys not text") << "register"
                                       << R"({"id":"send","keys":86})";
        QTest::newRow("empty keys") << "register"
                                    << R"({"id":"send","keys":""})";
        // A key sequence may hold several chords, but a grab covers a single one.
        QTest::newRow("two chords") << "register"
                                    << R"({"id":"send","keys":"Ctrl+V, Ctrl+C"})";
        QTest::newRow("not a key") << "register"
                                   << R"({"id":"send","keys":"Ctrl+Alt+Banana"})";
        QTest::newRow("unregister without id") << "unregister"
                                               << R"({})";
        QTest::newRow("unknown method") << "grabAll"
                                        << R"({})";
    }

    void badArgumentsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        const auto response =
            call(messenger, method.toStdString(), json::parse(args.toStdString()));
        QVERIFY(!response.ok);
        QVERIFY(!response.message.empty());
    }

private:
    // The X11 keysym of F9: F1 is 0xffbe and F9 lies eight further. Including the X11 header that
    // defines XK_F9 as a macro would break this declaration.
    static xcb_keysym_t XK_F9() { return 0xffc6; }
};

QTEST_MAIN(TestGlobalShortcutsPlugin)
#include "tst_global_shortcuts_plugin.moc"

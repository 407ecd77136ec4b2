#include "other_x_client.h"
#include "shortcuts_channel.h"

#include <QProcess>
#include <QtTest>

#include <cstdlib>

using nlohmann::json;
using quillory::testsupport::kCtrlAltShift;
using OtherClient = quillory::testsupport::OtherXClient;
using quillory::engine::MethodResponse;
namespace shortcuts = quillory::contract::global_shortcuts;

namespace {

void xdotoolKey(const QString &keys)
{
    QProcess::execute("xdotool", {"key", keys});
}

} // namespace

class TestGlobalShortcutsPlugin : public QObject
{
    Q_OBJECT
    quillory::testsupport::ShortcutsChannel channel;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        QCOMPARE(channel.call(shortcuts::kIsSupported).value, true);
    }

    void init() { channel.presses.clear(); }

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
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}}).ok);
        if (!lock.isEmpty())
            xdotoolKey(lock); // on
        xdotoolKey("ctrl+alt+shift+v");
        xdotoolKey("ctrl+alt+v"); // not ours
        xdotoolKey("ctrl+alt+shift+c");
        if (!lock.isEmpty())
            xdotoolKey(lock); // off again
        QTRY_COMPARE(channel.presses, QStringList({"send", "fetch"}));
    }

    void anUnregisteredShortcutIsReleased()
    {
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}}).ok);
        QVERIFY(channel.call(shortcuts::kUnregister, {{"id", "send"}}).ok);
        xdotoolKey("ctrl+alt+shift+v");
        xdotoolKey("ctrl+alt+shift+c");
        QTRY_COMPARE(channel.presses, QStringList({"fetch"}));
        // Released on the server too: another client can take it now.
        OtherClient other;
        QVERIFY(other.grab('v', kCtrlAltShift));
    }

    void aShortcutAnotherClientHoldsIsReported()
    {
        std::optional<OtherClient> other(std::in_place);
        QVERIFY(other->grab(XK_F9(), kCtrlAltShift));
        const auto response =
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}});
        QVERIFY(!response.ok);
        QCOMPARE(QString::fromStdString(response.code), QString(shortcuts::kTaken));
        QVERIFY2(response.message.find("Ctrl+Alt+Shift+F9") != std::string::npos,
                 response.message.c_str());
        // The variants with lock keys that the server did grant are given back, not kept.
        QVERIFY(OtherClient().grab(XK_F9(), kCtrlAltShift | XCB_MOD_MASK_LOCK));

        other.reset();
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}}).ok);
        xdotoolKey("ctrl+alt+shift+F9");
        QTRY_COMPARE(channel.presses, QStringList({"send"}));
    }

    void aChangeToTakenKeysKeepsTheEarlierKeys()
    {
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
        OtherClient other;
        QVERIFY(other.grab(XK_F9(), kCtrlAltShift));
        const auto response =
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}});
        QCOMPARE(QString::fromStdString(response.code), QString(shortcuts::kTaken));
        xdotoolKey("ctrl+alt+shift+v");
        QTRY_COMPARE(channel.presses, QStringList({"send"}));
        // Still ours on the server too.
        QVERIFY(!OtherClient().grab('v', kCtrlAltShift));

        // The same keys again, and then other free keys: the new ones work, the old are let go.
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
        QVERIFY(!OtherClient().grab('v', kCtrlAltShift));
        QVERIFY(
            channel.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+B"}}).ok);
        QVERIFY(OtherClient().grab('v', kCtrlAltShift));
        channel.presses.clear();
        xdotoolKey("ctrl+alt+shift+b");
        QTRY_COMPARE(channel.presses, QStringList({"send"}));
        QVERIFY(channel.call(shortcuts::kUnregister, {{"id", "send"}}).ok);
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("no keys") << "register"
                                 << R"({"id":"send"})";
        QTest::newRow("no id") << "register"
                               << R"({"keys":"Ctrl+Alt+Shift+V"})";
        QTest::newRow("keys not text") << "register"
                                       << R"({"id":"send","keys":86})";
        QTest::newRow("empty keys") << "register"
                                    << R"({"id":"send","keys":""})";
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
        const auto response = channel.call(method.toStdString(), json::parse(args.toStdString()));
        QVERIFY(!response.ok);
        QVERIFY(!response.message.empty());
    }

private:
    static xcb_keysym_t XK_F9() { return 0xffc6; }
};

QTEST_MAIN(TestGlobalShortcutsPlugin)
#include "tst_global_shortcuts_plugin.moc"

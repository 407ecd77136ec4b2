#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using quillory::engine::MethodResponse;
using quillory::engine::Messenger;
using nlohmann::json;

namespace {

// Runs xclip without blocking the event loop: while we own the clipboard, Qt must stay free to
// answer xclip's selection request.
QByteArray xclip(const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.start("xclip", args);
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000)) {
        process.kill();
        process.waitForFinished();
        return "<xclip timed out>";
    }
    return process.readAllStandardOutput();
}

MethodResponse call(Messenger &messenger, const std::string &method, json args = nullptr)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(quillory::contract::clipboard::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    QTest::qWaitFor([&] { return response.has_value(); }, 5000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

} // namespace

class TestClipboardPlugin : public QObject
{
    Q_OBJECT
    Messenger messenger;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        quillory::plugins::registerClipboardPlugin(&messenger);
    }

    void textWrittenByThePluginIsReadByOthers()
    {
        const std::string text = "Grüße ✓ from Quillory\nsecond line";
        QVERIFY(call(messenger, "setText", {{"text", text}}).ok);
        QCOMPARE(xclip({"-selection", "clipboard", "-o"}), QByteArray::fromStdString(text));
    }

    void textWrittenByOthersIsRead()
    {
        // xclip stays alive to own the clipboard; it is ours to end, by its PID.
        QProcess owner;
        owner.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
        QVERIFY(owner.waitForStarted());
        owner.write("copied elsewhere 文字");
        owner.closeWriteChannel();
        QTRY_COMPARE(QString::fromStdString(call(messenger, "getText").value.get<std::string>()),
                     QString("copied elsewhere 文字"));
        owner.kill();
        owner.waitForFinished();
    }

    void filesGoOnTheClipboardAsFiles()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("report 2026.pdf");
        QFile(path).open(QIODevice::WriteOnly);
        QVERIFY(call(messenger, "setFiles", {{"paths", json::array({path.toStdString()})}}).ok);

        const QByteArray targets = xclip({"-selection", "clipboard", "-t", "TARGETS", "-o"});
        QVERIFY2(targets.contains("text/uri-list"), targets.constData());
        QVERIFY2(targets.contains("x-special/gnome-copied-files"), targets.constData());
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}).trimmed(), uri);
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "x-special/gnome-copied-files", "-o"}),
                 "copy\n" + uri);
    }

    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("setText without text") << "setText" << "{}";
        QTest::newRow("setFiles without paths") << "setFiles" << "{}";
        QTest::newRow("setFiles with no files") << "setFiles" << R"({"paths":[]})";
        QTest::newRow("setFiles with a number") << "setFiles" << R"({"paths":[1]})";
        QTest::newRow("unknown method") << "format" << "{}";
    }

    void badArgumentsAreRefused()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        const auto response = call(messenger, method.toStdString(), json::parse(args.toStdString()));
        QVERIFY(!response.ok);
        QVERIFY(!response.message.empty());
    }
};

QTEST_MAIN(TestClipboardPlugin)
#include "tst_clipboard_plugin.moc"

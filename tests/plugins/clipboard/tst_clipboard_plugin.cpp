/*
 * Drives the clipboard plugin through its messenger channel and checks the effect from outside,
 * with xclip and a small owner program acting as other X11 clients. Requests go in through call(),
 * which turns the asynchronous reply into a return value; xclip() reads what other programs see,
 * and ClipboardOwner and XclipOwner supply what they offer. Waiting for an answer runs the Qt
 * event loop, because this process also serves the plugin's side of the exchange. One messenger,
 * with the plugin registered on it once, serves all tests. They share one real clipboard, so a
 * test puts its own content there before reading.
 */
#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;

namespace {

// Runs xclip without blocking the event loop: while we own the clipboard, Qt must stay free to
// answer xclip's selection request.
QByteArray xclip(const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.start("xclip", args);
    // Null and empty differ here: with no input given, standard input stays open and unwritten; an
    // empty but non-null array would close it and so count as empty input.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // Gives up after 10 seconds with a marker text, so the caller's comparison fails with a
    // visible reason. A program that could not start counts as not running and gives empty output.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000)) {
        process.kill();
        process.waitForFinished();
        return "<xclip timed out>";
    }
    return process.readAllStandardOutput();
}

// Sends one method call and waits up to 5 seconds for the reply. If none comes, the result is a
// failure with the message "no answer", so callers need no separate case for silence.
MethodResponse call(Messenger &messenger, const std::string &method, json args = nullptr)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(quillory::contract::clipboard::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 5000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

// A picture with some detail, so that a converted copy would not come out byte-identical by chance.
QImage picture()
{
    QImage image(64, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(4, 4, 30, 20, QColor(200, 40, 90));
    painter.setPen(Qt::darkGreen);
    painter.drawEllipse(20, 10, 40, 25);
    return image;
}

QString saveFixture(const QTemporaryDir &dir, const QString &name, const char *format)
{
    const QString path = dir.filePath(name);
    picture().save(path, format);
    return path;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Another program owning the clipboard with the given FORMAT=VALUE offers; ours to end.
class ClipboardOwner
{
public:
    explicit ClipboardOwner(const QStringList &offers)
    {
        // The path of the owner program comes from the environment. Once its "owning" has been
        // seen, the clipboard already belongs to it, so a test may read straight after
        // construction.
        m_process.start(qEnvironmentVariable("QUILLORY_CLIPBOARD_OWNER"), offers);
        (void)QTest::qWaitFor([&] { return m_process.readAllStandardOutput().contains("owning"); },
                              30000);
    }
    ~ClipboardOwner()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// xclip owning a selection with a text, in the foreground, ours to end by its PID.
class XclipOwner
{
public:
    XclipOwner(const char *selection, const QByteArray &text)
    {
        // The constructor returns without knowing whether xclip has the selection yet, so tests
        // wait for the effect afterwards. -quiet keeps xclip in the foreground; otherwise it would
        // fork, and killing this process would not end the owner.
        m_process.start("xclip", {"-selection", selection, "-i", "-quiet"});
        m_process.waitForStarted();
        m_process.write(text);
        // xclip reads its input to the end before it takes the selection, so the channel has to be
        // closed.
        m_process.closeWriteChannel();
    }
    ~XclipOwner()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

} // namespace

class TestClipboardPlugin : public QObject
{
    Q_OBJECT
    Messenger messenger;

private slots:
    void initTestCase()
    {
        // Skipping here skips all the tests in the class, not just this slot.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        quillory::plugins::registerClipboardPlugin(&messenger);
    }

    void textWrittenByThePluginIsReadByOthers()
    {
        const std::string text = "Grüße ✓ from Quillory\nsecond line";
        QVERIFY(call(messenger, "setText", {{"text", text}}).ok);
        // Compared byte for byte: the umlaut, the check mark and the line break must arrive as the
        // same UTF-8.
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
        // Asks again until the text arrives, since xclip may take the clipboard some time after
        // its input is closed.
        QTRY_COMPARE(QString::fromStdString(call(messenger, "getText").value.get<std::string>()),
                     QString("copied elsewhere 文字"));
        owner.kill();
        owner.waitForFinished();
    }

    void filesGoOnTheClipboardAsFiles()
    {
        QTemporaryDir dir;
        // The space puts the encoding to the test: in the URI the name becomes report%202026.pdf.
        const QString path = dir.filePath("report 2026.pdf");
        QFile(path).open(QIODevice::WriteOnly);
        QVERIFY(call(messenger, "setFiles", {{"paths", json::array({path.toStdString()})}}).ok);

        const QByteArray targets = xclip({"-selection", "clipboard", "-t", "TARGETS", "-o"});
        QVERIFY2(targets.contains("text/uri-list"), targets.constData());
        QVERIFY2(targets.contains("x-special/gnome-copied-files"), targets.constData());
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
        // Lines of a text/uri-list end in CR LF, which trimmed() takes off. The GNOME format below
        // is compared exactly: the word copy, a line feed and the URI, with nothing after it.
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}).trimmed(), uri);
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "x-special/gnome-copied-files", "-o"}),
                 "copy\n" + uri);
    }

    // Another program's PNG or JPEG is read as its very bytes, never converted (a JPEG as PNG is
    // many times larger); its type comes with it.
    void imageOfAnotherProgramIsReadAsItsOwnBytes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("png") << "image/png"
                             << "shot.png" << QByteArray("PNG");
        QTest::newRow("jpeg") << "image/jpeg"
                              << "photo.jpg" << QByteArray("JPG");
    }
    void imageOfAnotherProgramIsReadAsItsOwnBytes()
    {
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QTemporaryDir dir;
        const QString path = saveFixture(dir, name, format.constData());
        // fileBytes() gives an empty array for a file it cannot open, so this makes sure that the
        // comparison below is not between two empty arrays.
        QVERIFY(!fileBytes(path).isEmpty());
        QProcess owner;
        owner.start("xclip", {"-selection", "clipboard", "-t", type, "-i", path, "-quiet"});
        QVERIFY(owner.waitForStarted());
        // Waits until xclip really offers the type; a read before that could see what was on the
        // clipboard earlier.
        QTRY_VERIFY(
            xclip({"-selection", "clipboard", "-t", "TARGETS", "-o"}).contains(type.toUtf8()));

        const auto response = call(messenger, "read");
        // Ended before the checks, as a failing QVERIFY leaves the function at once.
        owner.kill();
        owner.waitForFinished();
        QVERIFY(response.ok);
        QVERIFY(response.value["text"].is_null());
        QCOMPARE(response.value["secret"], false);
        QVERIFY(response.value["image"].is_string());
        QCOMPARE(QByteArray::fromBase64(
                     QByteArray::fromStdString(response.value["image"].get<std::string>())),
                 fileBytes(path));
        QCOMPARE(response.value["imageType"], type.toStdString());
    }

    void textComesBeforeAnImage()
    {
        ClipboardOwner owner({"text/plain=caption", "image/png=not read"});
        const auto response = call(messenger, "read");
        QCOMPARE(response.value["text"], "caption");
        QVERIFY(response.value["image"].is_null());
    }

    void anImageFileGoesOnAsImageAndAsFile()
    {
        QTemporaryDir dir;
        const QString png = saveFixture(dir, "photo.png", "PNG");
        QVERIFY(call(messenger, "setFiles",
                     {{"paths", json::array({png.toStdString()})}, {"image", png.toStdString()}})
                    .ok);
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "image/png", "-o"}), fileBytes(png));
        QCOMPARE(xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}).trimmed(),
                 QUrl::fromLocalFile(png).toEncoded());

        // Other formats are converted: the same picture, as PNG.
        const QString jpeg = saveFixture(dir, "photo.jpg", "JPEG");
        QVERIFY(call(messenger, "setFiles",
                     {{"paths", json::array({jpeg.toStdString()})}, {"image", jpeg.toStdString()}})
                    .ok);
        const QByteArray out = xclip({"-selection", "clipboard", "-t", "image/png", "-o"});
        QVERIFY(out.startsWith("\x89PNG"));
        // JPEG loses detail, so the size of picture(), 64 by 40, is compared and not the pixels.
        QCOMPARE(QImage::fromData(out, "PNG").size(), QSize(64, 40));

        // A file that is no image still goes on as a file.
        const QString fake = dir.filePath("fake.png");
        // The name ends in .png but the content is text, so the name alone must not decide. The
        // call still succeeds, offering the file and no image/png.
        QFile f(fake);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("plain words");
        f.close();
        QVERIFY(call(messenger, "setFiles",
                     {{"paths", json::array({fake.toStdString()})}, {"image", fake.toStdString()}})
                    .ok);
        const QByteArray targets = xclip({"-selection", "clipboard", "-t", "TARGETS", "-o"});
        QVERIFY2(targets.contains("text/uri-list"), targets.constData());
        QVERIFY2(!targets.contains("image/png"), targets.constData());
    }

    void secretMarksAreReported_data()
    {
        QTest::addColumn<QStringList>("offers");
        QTest::addColumn<bool>("secret");
        QTest::newRow("password manager's hint")
            << QStringList{"text/plain=hunter2", "x-kde-passwordManagerHint=secret"} << true;
        // The hint's presence is not enough: with the value public the content must not be
        // reported as secret.
        QTest::newRow("hint of another kind")
            << QStringList{"text/plain=hunter2", "x-kde-passwordManagerHint=public"} << false;
        // This format's name itself contains an equals sign. The owner program splits each offer
        // at the last one, so the name keeps its value= part and the data is 1.
        QTest::newRow("Windows' exclusion format")
            << QStringList{"text/plain=hunter2",
                           "application/"
                           "x-qt-windows-mime;value="
                           "\"ExcludeClipboardContentFromMonitorProcessing\"=1"}
            << true;
        QTest::newRow("no mark") << QStringList{"text/plain=hunter2"} << false;
    }

    void secretMarksAreReported()
    {
        QFETCH(QStringList, offers);
        QFETCH(bool, secret);
        ClipboardOwner owner(offers);
        const auto response = call(messenger, "read");
        QVERIFY(response.ok);
        QCOMPARE(response.value["secret"], secret);
        // The mark does not hold the text back; it is reported beside it.
        QCOMPARE(response.value["text"], "hunter2");
    }

    void ourOwnTextCarriesNoSecretMark()
    {
        ClipboardOwner owner({"text/plain=hunter2", "x-kde-passwordManagerHint=secret"});
        // Shows that the mark is there first, so its absence after setText comes from the
        // replacement.
        QCOMPARE(call(messenger, "read").value["secret"], true);
        QVERIFY(call(messenger, "setText", {{"text", "fetched paste"}}).ok);
        const QByteArray targets = xclip({"-selection", "clipboard", "-t", "TARGETS", "-o"});
        QVERIFY2(!targets.contains("passwordManagerHint"), targets.constData());
        const auto response = call(messenger, "read");
        QCOMPARE(response.value["secret"], false);
        QCOMPARE(response.value["text"], "fetched paste");
    }

    // Another program's copies reach this one while it shows no window at all (as with the window
    // hidden in the tray); the selection's changes are not the clipboard's, and after the watch
    // stops nothing more comes.
    void changesByOtherProgramsAreReported()
    {
        namespace clip = quillory::contract::clipboard;
        int changes = 0;
        messenger.setMethodHandler(
            clip::kEventsChannel,
            [&](const std::string &method, const json &, quillory::engine::MethodReply reply) {
                // Adds 1 for the change method and 0 for another, which is still answered with
                // success.
                changes += method == clip::kChanged;
                reply.success();
            });
        const auto watch = call(messenger, "watch", {{"value", true}});
        QVERIFY(watch.ok);
        QCOMPARE(watch.value, true); // X11: seen while not in front

        auto copied = std::make_unique<XclipOwner>("clipboard", "copied elsewhere");
        QTRY_VERIFY_WITH_TIMEOUT(changes >= 1, 30000);
        const auto read = call(messenger, "read");
        QCOMPARE(read.value["text"], "copied elsewhere");
        QCOMPARE(read.value["files"], false);

        // A file manager's copy: files.
        copied.reset();
        QTest::qWait(200);
        // Counted after the first owner has gone and the event loop has run for 200 ms, so a
        // report of its going is not taken for the new copy.
        const int before = changes;
        {
            ClipboardOwner owner({"text/uri-list=file:///tmp/a.pdf", "text/plain=/tmp/a.pdf"});
            QTRY_VERIFY_WITH_TIMEOUT(changes > before, 30000);
            QCOMPARE(call(messenger, "read").value["files"], true);
        }

        // The primary selection is not the clipboard. (The owner's going away may be reported
        // as a change of its own: counted from here on.)
        QTest::qWait(500);
        const int settled = changes;
        {
            XclipOwner selected("primary", "selected text");
            // That no report comes can be shown only by waiting; 500 ms gives a wrong one time to
            // arrive.
            QTest::qWait(500);
            QCOMPARE(changes, settled);
        }

        QVERIFY(call(messenger, "watch", {{"value", false}}).ok);
        QTest::qWait(200);
        const int stopped = changes;
        XclipOwner after("clipboard", "after the watch");
        QTRY_COMPARE_WITH_TIMEOUT(call(messenger, "read").value["text"], "after the watch", 30000);
        // The read above has already returned the new text, so the new content has reached this
        // process without being reported.
        QCOMPARE(changes, stopped);
        // The handler refers to the local changes, and the messenger outlives this function, so it
        // is taken off before the return.
        messenger.setMethodHandler(clip::kEventsChannel, {});
    }

    // Arguments are kept as JSON text and parsed in the test, so a row can hold a value of the
    // wrong type.
    void badArgumentsAreRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::newRow("setText without text") << "setText"
                                              << "{}";
        QTest::newRow("setFiles without paths") << "setFiles"
                                                << "{}";
        QTest::newRow("setFiles with no files") << "setFiles"
                                                << R"({"paths":[]})";
        QTest::newRow("setFiles with a number") << "setFiles"
                                                << R"({"paths":[1]})";
        // The paths are well formed here, so the refusal must come from the image.
        QTest::newRow("setFiles with an image not text") << "setFiles"
                                                         << R"({"paths":["/tmp/a.png"],"image":7})";
        QTest::newRow("unknown method") << "format"
                                        << "{}";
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
};

QTEST_MAIN(TestClipboardPlugin)
#include "tst_clipboard_plugin.moc"

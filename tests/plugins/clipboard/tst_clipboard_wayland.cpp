// The clipboard plug-in on a real Wayland compositor (tests/support/own-wayland.sh starts one):
// with the data-control protocol (sway) it sees other programs' copies and writes the clipboard
// with no window of its own, which Qt's clipboard on Wayland cannot; without it (weston), its watch
// says that changes are seen only while the window is in front.
#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QtTest>

#include <memory>

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;
namespace clip = quillory::contract::clipboard;

namespace {

// Starts a call; the answer is collected by wait().
struct Pending
{
    std::optional<MethodResponse> response;
};

std::shared_ptr<Pending> start(Messenger &messenger, const std::string &method, json args = nullptr)
{
    auto pending = std::make_shared<Pending>();
    messenger.invokeMethod(clip::kChannel, method, std::move(args),
                           [pending](const MethodResponse &r) { pending->response = r; });
    return pending;
}

MethodResponse call(Messenger &messenger, const std::string &method, json args = nullptr)
{
    const auto pending = start(messenger, method, std::move(args));
    (void)QTest::qWaitFor([&] { return pending->response.has_value(); }, 30000);
    return pending->response.value_or(MethodResponse::failure("test", "no answer"));
}

// Reads the clipboard until `expected` holds of what read gives (a copy is seen by this program
// a moment after the copying program has made it), and gives the last answer.
json readUntil(Messenger &messenger, const std::function<bool(const json &)> &expected)
{
    json value;
    (void)QTest::qWaitFor(
        [&] {
            value = call(messenger, "read").value;
            return expected(value);
        },
        30000);
    return value;
}

// Runs a program to its end without blocking the event loop, which must stay free to serve
// what this program put on the clipboard.
QByteArray run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.start(program, args);
    if (!input.isNull())
        process.write(input);
    process.closeWriteChannel();
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return "<" + program.toUtf8() + " did not end>";
    }
    return process.readAllStandardOutput();
}

// Another program holding the clipboard until it is ended: wl-copy in the foreground, or the
// test's own owner for several types at once.
class Owner
{
public:
    static std::unique_ptr<Owner> wlCopy(const QStringList &args, const QByteArray &input)
    {
        auto owner = std::make_unique<Owner>();
        owner->m_process.start("wl-copy", QStringList{"--foreground"} + args);
        owner->m_process.write(input);
        owner->m_process.closeWriteChannel();
        return owner;
    }
    static std::unique_ptr<Owner> offering(const QStringList &offers)
    {
        auto owner = std::make_unique<Owner>();
        owner->m_process.start(qEnvironmentVariable("QUILLORY_WAYLAND_CLIPBOARD_OWNER"), offers);
        (void)QTest::qWaitFor(
            [&] { return owner->m_process.readAllStandardOutput().contains("owning"); }, 30000);
        return owner;
    }
    ~Owner()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

QByteArray picturePng()
{
    QImage image(48, 30, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(3, 3, 20, 12, QColor(30, 140, 200));
    painter.setPen(Qt::darkRed);
    painter.drawEllipse(10, 6, 30, 20);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

class TestClipboardWayland : public QObject
{
    Q_OBJECT
    Messenger messenger;
    int changes = 0;

    // Waits for a change reported after `before`.
    bool changedSince(int before)
    {
        return QTest::qWaitFor([&] { return changes > before; }, 30000);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
        quillory::plugins::registerClipboardPlugin(&messenger);
        messenger.setMethodHandler(
            clip::kEventsChannel,
            [this](const std::string &method, const json &, quillory::engine::MethodReply reply) {
                changes += method == clip::kChanged;
                reply.success();
            });
    }

    // The answer the module shows in Settings: seen in the background only with the data control.
    void watchSaysWhetherChangesAreSeenInBackground()
    {
        const auto watch = call(messenger, "watch", {{"value", true}});
        QVERIFY(watch.ok);
        QCOMPARE(watch.value, qEnvironmentVariableIntValue("QUILLORY_EXPECT_DATA_CONTROL") == 1);
    }

    // Another program's copies of text, an image and files reach this one with no window of its
    // own shown, and read gives what was copied. Each owner is left until the next one has
    // taken the clipboard (wl-copy then ends by itself): an owner's end clears the clipboard.
    void copiesByOtherProgramsAreReportedAndRead()
    {
        QVERIFY(QGuiApplication::allWindows().isEmpty());
        QVERIFY(call(messenger, "watch", {{"value", true}}).ok);
        std::vector<std::unique_ptr<Owner>> owners;

        int before = changes;
        owners.push_back(Owner::wlCopy({}, "copied elsewhere\nsecond line"));
        auto read = readUntil(
            messenger, [](const json &v) { return v["text"] == "copied elsewhere\nsecond line"; });
        QCOMPARE(read["text"], "copied elsewhere\nsecond line");
        QVERIFY(changes > before);
        QCOMPARE(read["secret"], false);
        QCOMPARE(read["files"], false);
        QCOMPARE(call(messenger, "getText").value, "copied elsewhere\nsecond line");

        const QByteArray png = picturePng();
        before = changes;
        owners.push_back(Owner::wlCopy({"--type", "image/png"}, png));
        read = readUntil(messenger, [](const json &v) { return v["image"].is_string(); });
        QVERIFY(changes > before);
        QCOMPARE(read["text"], nullptr);
        QCOMPARE(read["imageType"], "image/png");
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(read["image"])), png);
        QCOMPARE(call(messenger, "getText").value, nullptr);

        // Another image format is converted to PNG, as Qt's clipboard does.
        QImage bmp;
        QVERIFY(bmp.loadFromData(png));
        bmp = bmp.convertToFormat(QImage::Format_RGB32);
        QByteArray bmpBytes;
        QBuffer buffer(&bmpBytes);
        buffer.open(QIODevice::WriteOnly);
        bmp.save(&buffer, "BMP");
        before = changes;
        owners.push_back(Owner::wlCopy({"--type", "image/bmp"}, bmpBytes));
        read = readUntil(messenger, [&](const json &v) {
            return v["image"].is_string() &&
                   QByteArray::fromBase64(QByteArray::fromStdString(v["image"])) != png;
        });
        QVERIFY(changes > before);
        QCOMPARE(read["imageType"], "image/png");
        const QImage back =
            QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(read["image"])));
        QCOMPARE(back.convertToFormat(QImage::Format_RGB32), bmp);

        // A file manager's copy: files.
        before = changes;
        owners.push_back(
            Owner::offering({"text/uri-list=file:///tmp/a.pdf", "text/plain=/tmp/a.pdf"}));
        read = readUntil(messenger, [](const json &v) { return v["files"] == true; });
        QVERIFY(changes > before);
        QCOMPARE(read["text"], "/tmp/a.pdf");
    }

    void secretMarksAreReported_data()
    {
        QTest::addColumn<QStringList>("offers");
        QTest::addColumn<bool>("secret");
        QTest::newRow("password manager's hint")
            << QStringList{"text/plain;charset=utf-8=hunter2", "x-kde-passwordManagerHint=secret"}
            << true;
        QTest::newRow("hint of another kind")
            << QStringList{"text/plain;charset=utf-8=hunter2", "x-kde-passwordManagerHint=public"}
            << false;
        QTest::newRow("no mark") << QStringList{"text/plain;charset=utf-8=hunter2"} << false;
    }

    // A password manager's copy is reported (the module reads it and refuses to send it) with the
    // mark the module goes by.
    void secretMarksAreReported()
    {
        QFETCH(QStringList, offers);
        QFETCH(bool, secret);
        const int before = changes;
        const auto owner = Owner::offering(offers);
        const json read =
            readUntil(messenger, [](const json &v) { return v["text"] == "hunter2"; });
        QVERIFY(changes > before);
        QCOMPARE(read["secret"], secret);
        QCOMPARE(read["text"], "hunter2");
    }

    // A program that holds the clipboard and never answers does not hold a read forever: the
    // next copy ends it, and it gives the new content.
    void aReadOfAHungOwnerEndsWithTheNextCopy()
    {
        int before = changes;
        const auto hung = Owner::offering({"--stall", "text/plain;charset=utf-8=never sent"});
        QVERIFY(changedSince(before));
        const auto pending = start(messenger, "read");
        QTest::qWait(300);
        QVERIFY(!pending->response);
        before = changes;
        const auto owner = Owner::wlCopy({}, "copied after");
        QVERIFY(changedSince(before));
        QVERIFY(QTest::qWaitFor([&] { return pending->response.has_value(); }, 30000));
        QCOMPARE(pending->response->value["text"], "copied after");
    }

    // A paste received from another computer goes on the clipboard with no window of ours, where
    // other programs paste it.
    void writesReachOtherProgramsWithoutFocus()
    {
        QVERIFY(call(messenger, "setText", {{"text", "from the other computer ✓"}}).ok);
        QCOMPARE(run("wl-paste", {"--no-newline"}), QByteArray("from the other computer ✓"));
        const QByteArray types = run("wl-paste", {"--list-types"});
        QVERIFY2(types.contains("text/plain;charset=utf-8"), types.constData());
        QVERIFY2(types.contains("UTF8_STRING"), types.constData());
        QCOMPARE(call(messenger, "read").value["text"], "from the other computer ✓");

        QTemporaryDir dir;
        const QString path = dir.filePath("picture.png");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(picturePng());
        }
        QVERIFY(call(messenger, "setFiles",
                     {{"paths", json::array({path.toStdString()})}, {"image", path.toStdString()}})
                    .ok);
        QCOMPARE(run("wl-paste", {"--type", "text/uri-list"}).trimmed(),
                 QUrl::fromLocalFile(path).toEncoded());
        QCOMPARE(run("wl-paste", {"--type", "image/png"}), picturePng());
        // Our own writes are changes too, as on X11: the module knows them by their fingerprint.
        const int before = changes;
        QVERIFY(call(messenger, "setText", {{"text", "again"}}).ok);
        QVERIFY(changedSince(before));
    }

    // Content larger than a pipe holds goes through in pieces, both ways, while the event loop
    // stays free (the other program and this one each wait on the other).
    void largeContentGoesThroughInPieces()
    {
        QByteArray big;
        for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
            big += QByteArray::number(i) + ' ';
        QVERIFY(call(messenger, "setText", {{"text", big.toStdString()}}).ok);
        QCOMPARE(run("wl-paste", {"--no-newline"}), big);

        const QByteArray other = big.toUpper() + "end";
        const auto owner = Owner::wlCopy({}, other);
        const json read = readUntil(messenger, [&](const json &v) {
            return v["text"].is_string() && v["text"].get<std::string>() != big.toStdString();
        });
        QCOMPARE(QByteArray::fromStdString(read["text"]), other);
    }

    // After the watch stops, copies are no longer reported.
    void noReportsAfterTheWatchStops()
    {
        QVERIFY(call(messenger, "watch", {{"value", false}}).ok);
        QTest::qWait(300);
        const int before = changes;
        const auto owner = Owner::wlCopy({}, "not reported");
        QTRY_COMPARE_WITH_TIMEOUT(run("wl-paste", {"--no-newline"}), QByteArray("not reported"),
                                  30000);
        QTest::qWait(300);
        QCOMPARE(changes, before);
    }
};

QTEST_MAIN(TestClipboardWayland)
#include "tst_clipboard_wayland.moc"

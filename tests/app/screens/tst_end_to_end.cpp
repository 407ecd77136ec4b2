// The main job from end to end on a real X display: two module instances, each a process with
// its own HOME (preferences, documents folder) and keychain entry, against one quillory-server.
// An account is created and verified through the first one's sign-in screen, both sign in, and
// text, a picture and files (picked and dropped) travel from the first one's "Paste" to the second
// one's "Copy", read back from the X clipboard with xclip; a clipboard a password manager marked
// secret travels nowhere.
#include "instance_driver.h"
#include "local_server.h"
#include "xclip.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace quillory::testsupport;

namespace {

constexpr char kEmail[] = "two.computers@example.com";
constexpr char kPassword[] = "Secret-pass1";

// One quillory_ui_instance process with its private folders and keychain entry.
std::unique_ptr<UiInstance> startInstance(const QString &name, const std::string &origin)
{
    return std::make_unique<UiInstance>(
        name, QStringList{"--origin", QString::fromStdString(origin), "--keychain-service",
                          QStringLiteral("Quillory-e2e-%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(name)});
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<UiInstance> first;
    std::unique_ptr<UiInstance> second;
    QProcess xclipIn; // holds the X clipboard until another owner takes it

    int pendingVerifications()
    {
        int n = 0;
        for (const OobCode &code : server->oobCodes())
            n += code.email == kEmail && code.requestType == "VERIFY_EMAIL";
        return n;
    }

    static QString writeFile(const QTemporaryDir &folder, const QString &name,
                             const QByteArray &bytes)
    {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

    // The file on the X clipboard is a copy of `bytes` named as `name` matches.
    void verifyCopiedFile(const QRegularExpression &name, const QByteArray &bytes)
    {
        const QString local = copiedFile();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(name.match(QFileInfo(local).fileName()).hasMatch(), qPrintable(local));
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }

    // The one file on the X clipboard, which must be a copy in the second computer's own
    // documents folder; empty (and the test failed) otherwise.
    QString copiedFile()
    {
        if (!QTest::qWaitFor(
                [] { return xclipRead({}, "TARGETS").split('\n').contains("text/uri-list"); },
                10000)) {
            QTest::qFail("no file list on the clipboard", __FILE__, __LINE__);
            return {};
        }
        const QList<QByteArray> uris = xclipRead({}, "text/uri-list").trimmed().split('\n');
        const QString local = QUrl(QString::fromUtf8(uris.first().trimmed())).toLocalFile();
        if (uris.size() != 1 || !local.startsWith(second->home() + "/Documents/"))
            QTest::qFail(qPrintable("not one copy in the documents folder: " + local), __FILE__,
                         __LINE__);
        return local;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        if (QStandardPaths::findExecutable("xclip").isEmpty())
            QSKIP("needs xclip");
        LocalServerOptions options;
        options.logFile = QDir::temp()
                              .filePath(QStringLiteral("quillory-e2e-server-%1.log")
                                            .arg(QCoreApplication::applicationPid()))
                              .toStdString();
        server = std::make_unique<LocalServer>(options);
        first = startInstance("first", server->origin());
        second = startInstance("second", server->origin());
        QCOMPARE(first->readLine(), "ready");
        QCOMPARE(second->readLine(), "ready");
    }

    void cleanupTestCase()
    {
        first.reset();
        second.reset();
        if (xclipIn.state() != QProcess::NotRunning) {
            xclipIn.kill();
            xclipIn.waitForFinished(5000);
        }
        server.reset();
    }

    void signUpVerifyAndSignInOnBoth()
    {
        RUN_ALL(*first, signUpSteps(kEmail, kPassword));
        QTRY_COMPARE_WITH_TIMEOUT(pendingVerifications(), 1, 20000);

        // Not verified yet: no way in.
        RUN(*first, "press actionButton");
        RUN(*first, "toast Error: Email not verified, please check email");
        QCOMPARE(first->run("screen"), "ok loginScreen 2");

        server->verifyEmail(kEmail);
        RUN(*first, "press actionButton");
        RUN(*first, "toast Logged In");
        RUN(*first, "wait homeScreen");
        QCOMPARE(first->run("screen"), "ok mainTabView 1");

        RUN_ALL(*second, signInSteps(kEmail, kPassword));
        QCOMPARE(second->run("screen"), "ok mainTabView 1");
    }

    void secretMarkedClipboardStaysHome()
    {
        // A password manager's copy: the text with its "do not keep" mark, from another program.
        QProcess owner;
        owner.start(QCoreApplication::applicationDirPath() + "/clipboard_owner",
                    {"text/plain=hunter2", "x-kde-passwordManagerHint=secret"});
        QVERIFY(owner.waitForStarted());
        QByteArray said;
        QVERIFY(QTest::qWaitFor(
            [&] { return (said += owner.readAllStandardOutput()).contains("owning"); }, 30000));
        QTRY_COMPARE(xclipRead(), QByteArray("hunter2"));

        RUN(*first, "press pasteButton");
        RUN(*first, "toast Not sent: a password manager marked the clipboard as secret");
        // Nothing reached the store: the other computer finds no paste at all.
        RUN(*second, "press copyButton");
        RUN(*second, "toast No Paste Found");
        QCOMPARE(xclipRead(), QByteArray("hunter2"));
        owner.kill();
        owner.waitForFinished(5000);
    }

    void textTravelsThroughTheXClipboard()
    {
        const QString text = QString::fromUtf8("From the first computer: Grüße ✓\nsecond line");
        xclipIn.start("xclip", {"-selection", "clipboard", "-i", "-quiet"});
        QVERIFY(xclipIn.waitForStarted());
        xclipIn.write(text.toUtf8());
        xclipIn.closeWriteChannel();
        QTRY_COMPARE(QString::fromUtf8(xclipRead()), text);

        RUN(*first, "press pasteButton");
        RUN(*first, "toast Pasted");
        RUN(*second, "press copyButton");
        RUN(*second, "toast Copied Text");
        // The second instance owns the clipboard now; xclip gave it up.
        QVERIFY(xclipIn.waitForFinished(10000));
        QTRY_COMPARE(QString::fromUtf8(xclipRead()), text);
    }

    void imageTravelsAsAPicture()
    {
        QImage picture(64, 48, QImage::Format_ARGB32);
        picture.fill(QColor(239, 83, 80, 200));
        for (int x = 0; x < 64; ++x)
            picture.setPixelColor(x, x * 3 / 4, Qt::blue);
        QByteArray png;
        {
            QBuffer buffer(&png);
            QVERIFY(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
        }
        QProcess xclipImage; // owns the clipboard until the second instance takes it
        xclipImage.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", "-quiet"});
        QVERIFY(xclipImage.waitForStarted());
        xclipImage.write(png);
        xclipImage.closeWriteChannel();
        QTRY_COMPARE(xclipRead({}, "image/png"), png);

        RUN(*first, "press pasteButton");
        RUN(*first, "toast Uploading Image...");
        RUN(*first, "toast Pasted");
        RUN(*second, "press copyButton");
        RUN(*second, "toast Copied File");
        QVERIFY(xclipImage.waitForFinished(10000));

        // The picture itself, byte for byte, beside the file the store kept it as.
        QTRY_VERIFY(xclipRead({}, "TARGETS").split('\n').contains("image/png"));
        QCOMPARE(xclipRead({}, "image/png"), png);
        verifyCopiedFile(QRegularExpression(R"(^image-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$)"), png);
    }

    void fileDroppedOnHomeIsPasted()
    {
        QTemporaryDir dragged;
        const QByteArray bytes = QByteArray("dropped from the file manager\n").repeated(300);
        RUN(*first, "drop homeScreen " + writeFile(dragged, "dropped notes.txt", bytes));
        RUN(*first, "toast Uploading File...");
        RUN(*first, "toast Pasted");
        RUN(*second, "press copyButton");
        RUN(*second, "toast Copied File");
        verifyCopiedFile(QRegularExpression("^dropped notes\\.txt$"), bytes);
    }

    void fileTravelsAsAFile()
    {
        QTemporaryDir picked;
        const QByteArray bytes = QByteArray("quarterly figures\n").repeated(500);
        RUN(*first, "pick " + writeFile(picked, "figures.csv", bytes));
        RUN(*first, "longpress pasteButton");
        RUN(*first, "toast Uploading File...");
        RUN(*first, "toast Pasted");
        RUN(*second, "press copyButton");
        RUN(*second, "toast Copied File");

        verifyCopiedFile(QRegularExpression("^figures\\.csv$"), bytes);
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"

// The Windows program under Wine signed in through its window against a real quillory-server,
// with the Linux program beside it on the same server, as two computers of one person are. The
// Windows program is used as a person uses it (clicks and keys through the X server, what it
// shows read with tesseract); its clipboard is Wine's, which Wine keeps on the X display's
// CLIPBOARD selection, so that xclip sets and reads it. The Linux program (quillory_ui_instance,
// with the build's own key settings as the shipped program has them) runs on an X server of its
// own, a clipboard of its own.
//
// The Windows program talks to its built-in address, 127.0.0.1:8484: under-wine.sh runs the
// whole session in a network namespace of its own (QUILLORY_WINE_OWN_NETWORK), where that port
// is the test's.
#include "instance_driver.h"
#include "local_server.h"
#include "own_display.h"
#include "wine_window.h"
#include "xclip.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

using namespace quillory::testsupport;

namespace {

constexpr char kEmail[] = "two.systems@example.com";
constexpr char kPassword[] = "Secret-pass1";

bool waitUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 600; ++i) {
        if (done())
            return true;
        QTest::qWait(200);
    }
    return done();
}

} // namespace

class TestWindowsSignedIn : public QObject
{
    Q_OBJECT
    QTemporaryDir files;
    std::unique_ptr<LocalServer> server;
    QProcess program;
    std::unique_ptr<ProgramWindow> window;
    QString wineDisplay;
    std::unique_ptr<OwnDisplay> linuxDisplay;
    std::unique_ptr<UiInstance> linuxProgram;
    TestUser user;

    // How many pastes the account holds on the server.
    int pastesStored()
    {
        const HttpResponse r = server->callFunction("pasteLimit", user.idToken);
        if (r.status != 200)
            return -1;
        const auto answer = nlohmann::json::parse(r.body, nullptr, false);
        return answer.value("pasteLimit", 0) - answer.value("pastesLeft", 0);
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

    // Nothing the server keeps holds `bytes` as they are: the pastes reach it sealed.
    void verifyStoredSealed(const QByteArray &bytes)
    {
        QDirIterator it(QString::fromStdString(server->dataDir()), QDir::Files,
                        QDirIterator::Subdirectories);
        int read = 0;
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(bytes),
                     qPrintable("the server keeps the paste in the clear in " + file.fileName()));
            ++read;
        }
        QVERIFY(read > 0);
    }

    // A click on the home screen's button that reads `label`.
    void press(const QString &label)
    {
        const QList<Word> words =
            window->readSettled([&](const Word &w) { return w.text == label; }, program);
        const Word button = wordOf(words, label);
        QVERIFY2(!button.text.isEmpty(),
                 qPrintable("no " + label + " on: " + ProgramWindow::text(window->read())));
        window->click(button.box.center());
    }

    // The toasts read until one reads `expected` (letters and digits only), or until `done`
    // holds. Reading the window takes a while and a toast stays a short while, so a toast may
    // go unread; what the press did is then known from `done`, and no toast may say it failed.
    void expectOutcome(const QString &expected, const std::function<bool()> &done,
                       const QString &shot = {})
    {
        QStringList seen;
        for (int i = 0; i < 300; ++i) {
            const QString toast = window->readToast(QStringLiteral("6"));
            if (!toast.isEmpty() && (seen.isEmpty() || seen.last() != toast))
                seen << toast;
            if (lettersAndDigits(seen.join(' ')).contains(expected) || done())
                break;
            QTest::qWait(100);
        }
        if (!shot.isEmpty())
            saveShot(*window, shot);
        const QString read = lettersAndDigits(seen.join(' '));
        QVERIFY2(!read.contains("failed") && !read.contains("error"),
                 qPrintable("a toast reads: " + seen.join(" | ")));
        QVERIFY2(waitUntil(done), qPrintable("not done; the toasts read: " + seen.join(" | ")));
    }

    // The one file on the Wine display's clipboard (Wine offers a file list as text/uri-list);
    // empty while there is none.
    QString copiedFileOnWindows()
    {
        if (!xclipRead(wineDisplay, "TARGETS").split('\n').contains("text/uri-list"))
            return {};
        const QList<QByteArray> uris =
            xclipRead(wineDisplay, "text/uri-list").trimmed().split('\n');
        if (uris.size() != 1)
            return {};
        return QUrl(QString::fromUtf8(uris.first().trimmed())).toLocalFile();
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"tesseract", "xdotool", "xclip", "wine", "winepath"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        const QString exe = qEnvironmentVariable("QUILLORY_WINDOWS_PROGRAM");
        QVERIFY2(QFileInfo(exe).isFile(), "QUILLORY_WINDOWS_PROGRAM names no program");
        QVERIFY2(qEnvironmentVariableIsSet("QUILLORY_WINE_IN_OWN_NETWORK"),
                 "not in a network namespace of its own (under-wine.sh with "
                 "QUILLORY_WINE_OWN_NETWORK=1)");
        wineDisplay = qEnvironmentVariable("DISPLAY");
        QVERIFY(files.isValid());

        LocalServerOptions options;
        options.port = 8484;
        options.listenPort = 8485;
        options.logFile = files.filePath("server.log").toStdString();
        server = std::make_unique<LocalServer>(options);
        user = server->createVerifiedUser(kEmail, kPassword);

        program.setWorkingDirectory(QFileInfo(exe).absolutePath());
        program.setStandardOutputFile(files.filePath("program.log"));
        program.setStandardErrorFile(files.filePath("program.log"), QIODevice::Append);
        program.start("wine", {exe});
        QVERIFY(program.waitForStarted());
        const QRect rect = findProgramWindow(program);
        QVERIFY2(!rect.isEmpty(), "the program shows no window");
        window = std::make_unique<ProgramWindow>(rect);
        signInThroughTheWindow(*window, program, kEmail, kPassword);
        if (QTest::currentTestFailed())
            return;

        linuxDisplay = std::make_unique<OwnDisplay>();
        QVERIFY2(linuxDisplay->ok(), "no X server for the Linux program");
        linuxProgram = std::make_unique<UiInstance>(
            "linux",
            QStringList{"--origin", QString::fromStdString(server->origin()), "--shipped-keys",
                        "--keychain-service",
                        QStringLiteral("Quillory-wine-%1").arg(QCoreApplication::applicationPid())},
            QString(), linuxDisplay->name());
        QCOMPARE(linuxProgram->readLine(), "ready");
        RUN_ALL(*linuxProgram, signInSteps(kEmail, kPassword));
    }

    void cleanupTestCase()
    {
        // What the Windows program printed, for a failure's reader.
        if (QFile log(files.filePath("program.log")); log.open(QIODevice::ReadOnly))
            qInfo().noquote() << "The Windows program printed:\n" +
                                     QString::fromLocal8Bit(log.readAll());
        linuxProgram.reset();
        linuxDisplay.reset();
        window.reset();
        if (program.state() == QProcess::Running) {
            program.kill();
            program.waitForFinished(-1);
        }
        server.reset();
    }

    // Paste sends what Wine's clipboard holds; Copy brings it back once the clipboard holds
    // something else; the Linux program copies the same text. (Wine turns the X side's line
    // ends into Windows' and back again.)
    void textPastedOnWindowsIsCopiedBackAndOnLinux()
    {
        const QByteArray text = QString::fromUtf8("From Windows: Grüße ✓\nsecond line").toUtf8();
        {
            XclipCopy copied(wineDisplay, text, "UTF8_STRING");
            QTRY_COMPARE(xclipRead(wineDisplay), text);
            const int before = pastesStored();
            press("Paste");
            expectOutcome(
                "pasted", [&] { return pastesStored() == before + 1; }, "windows-pasted-text.png");
        }
        verifyStoredSealed("second line");

        XclipCopy other(wineDisplay, "something else");
        QTRY_COMPARE(xclipRead(wineDisplay), QByteArray("something else"));
        press("Copy");
        expectOutcome(
            "copiedtext", [&] { return xclipRead(wineDisplay) == text; },
            "windows-copied-text.png");

        // The text as the Windows clipboard held it: with Windows' line ends.
        RUN(*linuxProgram, "press copyButton");
        RUN(*linuxProgram, "toast Copied Text");
        QTRY_COMPARE(linuxProgram->clipboard(), QByteArray(text).replace("\n", "\r\n"));
    }

    // What the Linux program pastes, the Windows program copies onto Wine's clipboard.
    void textPastedOnLinuxIsCopiedOnWindows()
    {
        const QByteArray text = QString::fromUtf8("From Linux: naïve café\nline two").toUtf8();
        {
            XclipCopy copied(linuxDisplay->name(), text);
            QTRY_COMPARE(linuxProgram->clipboard(), text);
            RUN(*linuxProgram, "press pasteButton");
            RUN(*linuxProgram, "toast Pasted");
        }
        verifyStoredSealed("line two");
        press("Copy");
        expectOutcome(
            "copiedtext", [&] { return xclipRead(wineDisplay) == text; },
            "windows-copied-linux-text.png");
    }

    // A file picked with a long press on Paste (the file dialog, typed into), copied by the
    // Linux program into its documents folder, byte for byte.
    void filePickedOnWindowsIsCopiedOnLinux()
    {
        QByteArray bytes;
        for (int i = 0; i < 4000; ++i)
            bytes += "row " + QByteArray::number(i) + ",windows figures\n";
        const QString path = writeFile("windows figures.csv", bytes);

        const QList<Word> words =
            window->readSettled([](const Word &w) { return w.text == "Paste"; }, program);
        const Word paste = wordOf(words, "Paste");
        QVERIFY2(!paste.text.isEmpty(), qPrintable(ProgramWindow::text(words)));
        const QPoint at = window->rect().topLeft() + paste.box.center();
        run("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()),
                        "mousedown", "1", "sleep", "1.5", "mouseup", "1"});

        // The file dialog: its file name box has the keyboard; the path typed, then Enter.
        QString dialog;
        QVERIFY2(
            waitUntil([&] {
                dialog =
                    run("xdotool", {"search", "--onlyvisible", "--name", "Choose a file to paste"})
                        .section('\n', 0, 0);
                return !dialog.isEmpty();
            }),
            qPrintable("no file dialog; the window shows: " + ProgramWindow::text(window->read())));
        QTest::qWait(1000);
        const QString dialogShot = qEnvironmentVariable("QUILLORY_TEST_SHOTS");
        if (!dialogShot.isEmpty())
            run("import", {"-window", "root", dialogShot + "/windows-file-dialog.png"});
        run("xdotool", {"windowfocus", "--sync", dialog});
        const int before = pastesStored();
        window->type(windowsPathOf(path));
        window->key("Return");
        expectOutcome(
            "pasted", [&] { return pastesStored() == before + 1; }, "windows-pasted-file.png");
        verifyStoredSealed("windows figures\nrow 3999");

        RUN(*linuxProgram, "press copyButton");
        RUN(*linuxProgram, "toast Copied File");
        QVERIFY(waitUntil([&] {
            return linuxProgram->clipboard("TARGETS").split('\n').contains("text/uri-list");
        }));
        const QList<QByteArray> uris =
            linuxProgram->clipboard("text/uri-list").trimmed().split('\n');
        QCOMPARE(uris.size(), 1);
        const QString local = QUrl(QString::fromUtf8(uris.first().trimmed())).toLocalFile();
        QVERIFY2(local.startsWith(linuxProgram->home() + "/Documents/"), qPrintable(local));
        QCOMPARE(QFileInfo(local).fileName(), QString("windows figures.csv"));
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }

    // A file the Linux program pastes is copied by the Windows program into the Windows user's
    // Documents, and offered on Wine's clipboard as a file list.
    void filePastedOnLinuxIsCopiedOnWindows()
    {
        QByteArray bytes;
        for (int i = 0; i < 256 * 64; ++i)
            bytes += char(i * 7 % 256);
        const QString path = writeFile("from linux.bin", bytes);
        RUN(*linuxProgram, "pick " + path);
        RUN(*linuxProgram, "longpress pasteButton");
        RUN(*linuxProgram, "toast Pasted");

        press("Copy");
        QString local;
        expectOutcome(
            "copiedfile", [&] { return !(local = copiedFileOnWindows()).isEmpty(); },
            "windows-copied-file.png");
        QVERIFY2(!local.isEmpty(), qPrintable("no one file on Wine's clipboard: " +
                                              xclipRead(wineDisplay, "TARGETS")));
        const QString documents = unixPathOf(windowsVariable("USERPROFILE") + "\\Documents");
        QVERIFY2(QFileInfo(local).canonicalFilePath().startsWith(
                     QFileInfo(documents).canonicalFilePath() + '/'),
                 qPrintable(local + " is not in " + documents));
        QCOMPARE(QFileInfo(local).fileName(), QString("from linux.bin"));
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }
};

QTEST_MAIN(TestWindowsSignedIn)
#include "tst_windows_signed_in.moc"

// The whole program as a desktop session meets it, on the X display with a tray (trayer): one
// program per session, --hidden keeping the window in the tray, and the window coming back when
// the tray goes away. What is seen is what the X server says of the program's windows
// (xdotool); nothing of the program is loaded into this process.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The mapped main windows of the process, as the X server lists them (its tray icon, a small
// window of its own inside the tray, does not count).
int visibleWindows(qint64 pid)
{
    int windows = 0;
    const QString ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
        const QString shell = run("xdotool", {"getwindowgeometry", "--shell", id});
        for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
            if (line.startsWith("WIDTH=") && line.mid(6).toInt() > 400)
                ++windows;
    }
    return windows;
}

// Whether a main window of `pid` shows within `ms`. Each look is taken once: a window that is
// mapped again while it settles must not read as shown, then not, then shown.
bool windowShows(qint64 pid, int ms)
{
    bool shown = false;
    QTest::qWaitFor([&] { return shown = visibleWindows(pid) > 0; }, ms);
    return shown;
}

bool trayOwned()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace

class TestOneProgram : public QObject
{
    Q_OBJECT
    QTemporaryDir home;
    QProcessEnvironment env;
    QProcess tray; // ours to end

    void startTray()
    {
        tray.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                              "--width", "200", "--height", "32"});
        QVERIFY(tray.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(trayOwned(), 30000);
    }

    void stopTray()
    {
        if (tray.state() == QProcess::NotRunning)
            return;
        tray.terminate();
        tray.waitForFinished(-1);
    }

    // A start of the program; its output goes to `output`.
    void start(QProcess &program, const QStringList &arguments)
    {
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(qEnvironmentVariable("QUILLORY_BIN_DIR") + "/quillory", arguments);
        QVERIFY(program.waitForStarted());
    }

    // Waits until the program's module has launched (its launch sequence prints a line).
    static bool launched(QProcess &program, QByteArray &output)
    {
        const auto seen = [&] {
            output += program.readAll();
            return output.contains("Firestore cache cleared");
        };
        return QTest::qWaitFor(seen, 120000) || seen();
    }

    static void end(QProcess &program)
    {
        if (program.state() == QProcess::NotRunning)
            return;
        program.terminate();
        if (!program.waitForFinished(30000))
            program.kill();
        program.waitForFinished(-1);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        for (const char *tool : {"xdotool", "trayer"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        QVERIFY(home.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        // The session's socket lives here: programs of other tests are in other sessions.
        QDir().mkpath(home.filePath("run"));
        QFile::setPermissions(home.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        // Closing the window would hide it: the tray is where it lives.
        QDir().mkpath(home.filePath(".config/Quillory"));
        QFile prefs(home.filePath(".config/Quillory/preferences.ini"));
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write("[General]\nkeepRunningInTray=true\n");
    }

    void cleanupTestCase() { stopTray(); }

    // Started with --hidden where a tray runs, the window stays hidden; a second start shows it
    // and ends with 0, and so does a third, leaving one window.
    void aSecondStartShowsTheHiddenProgram()
    {
        startTray();
        QProcess first;
        QByteArray output;
        start(first, {"--hidden"});
        QVERIFY2(launched(first, output), output.constData());
        // Drawn by now, and still not shown: a moment more to be sure it stays so.
        QTest::qWait(1000);
        QCOMPARE(visibleWindows(first.processId()), 0);

        for (int i = 0; i < 2; ++i) {
            QProcess again;
            start(again, {});
            QVERIFY(again.waitForFinished(-1));
            QCOMPARE(again.exitStatus(), QProcess::NormalExit);
            QCOMPARE(again.exitCode(), 0);
            QVERIFY(windowShows(first.processId(), 60000));
            QCOMPARE(first.state(), QProcess::Running);
        }
        end(first);
    }

    // The tray goes away while the window is hidden in it: the window shows, as there is no
    // other way back to it. (The program before ended without cleaning up: its socket is gone
    // over too.)
    void theWindowShowsWhenTheTrayGoes()
    {
        if (tray.state() == QProcess::NotRunning)
            startTray();
        QProcess program;
        QByteArray output;
        start(program, {"--hidden"});
        QVERIFY2(launched(program, output), output.constData());
        QTest::qWait(1000);
        QCOMPARE(visibleWindows(program.processId()), 0);

        stopTray();
        QVERIFY(windowShows(program.processId(), 60000));
        end(program);
    }

    // Without a tray, --hidden would leave no way to the window: it opens.
    void withoutATrayHiddenStillOpens()
    {
        stopTray();
        QProcess program;
        start(program, {"--hidden"});
        QVERIFY(windowShows(program.processId(), 120000));
        end(program);
    }
};

QTEST_MAIN(TestOneProgram)
#include "tst_one_program.moc"

// The setup program (QuillorySetup-<version>.exe, built by scripts/build-windows.sh) under Wine,
// in a Wine prefix of the test's own (tests/windows/under-wine.sh): a silent install for the
// user, the installed program started from where it was installed and drawing its window, a
// silent uninstall while it runs, and then nothing of the program left: its files, its
// Start-menu entry, its Uninstall key, its start at login. What the program keeps of the user's
// (its settings, its sign-in and keys in the credential store) stays unless the uninstaller is
// asked to remove it.
#include "local_server.h"
#include "wine_window.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace quillory::testsupport;

namespace {

const QString kUninstallKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillory)";
const QString kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr char kPassword[] = "Secret-pass1";

// The program's entries in the credential store, as Wine keeps the store: a registry key each.
QStringList storedCredentials()
{
    QStringList names;
    const QString out =
        wineOutput({"reg", "query", R"(HKCU\Software\Wine\Credential Manager)", "/s"});
    for (const QString &line : out.split('\n'))
        if (line.contains("Quillory/"))
            names << line.section('\\', -1).trimmed();
    return names;
}

// Waits, the event loop running, until `done` holds; a guard against hanging, not a measure.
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

class TestWindowsSetup : public QObject
{
    Q_OBJECT
    QString setup;
    QString localAppData; // the Windows path
    QString installDir;   // as this machine sees it
    QString startMenuEntry;
    QString userData;
    std::unique_ptr<LocalServer> server;

private slots:
    void initTestCase()
    {
        for (const char *tool : {"tesseract", "xdotool", "wine", "winepath"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        setup = qEnvironmentVariable("QUILLORY_WINDOWS_SETUP");
        QVERIFY2(QFileInfo(setup).isFile(), "QUILLORY_WINDOWS_SETUP names no setup program");
        localAppData = windowsVariable("LOCALAPPDATA");
        QVERIFY2(localAppData.contains(':'), qPrintable("no %LOCALAPPDATA%: " + localAppData));
        installDir = unixPathOf(localAppData + R"(\Programs\Quillory)");
        userData = unixPathOf(localAppData + R"(\Quillory)");
        // The program's built-in address: under-wine.sh gives the test a network of its own.
        QVERIFY2(qEnvironmentVariableIsSet("QUILLORY_WINE_IN_OWN_NETWORK"),
                 "not in a network namespace of its own (QUILLORY_WINE_OWN_NETWORK=1)");
        LocalServerOptions options;
        options.port = 8484;
        options.listenPort = 8485;
        server = std::make_unique<LocalServer>(options);
        startMenuEntry =
            unixPathOf(windowsVariable("APPDATA") + R"(\Microsoft\Windows\Start Menu\Programs)") +
            "/Quillory.lnk";
    }

    void installRunUninstall_data()
    {
        QTest::addColumn<QStringList>("installArguments");
        QTest::addColumn<QStringList>("uninstallArguments");
        // Purged first: the next install starts on nothing of the first one's.
        QTest::newRow("not started at login, data purged")
            << QStringList{"/S"} << QStringList{"/S", "/PURGE"};
        QTest::newRow("started at login, data kept")
            << QStringList{"/S", "/STARTATLOGIN"} << QStringList{"/S"};
    }
    void installRunUninstall()
    {
        QFETCH(QStringList, installArguments);
        QFETCH(QStringList, uninstallArguments);
        const bool startAtLogin = installArguments.contains("/STARTATLOGIN");
        const bool purge = uninstallArguments.contains("/PURGE");

        // The silent install ends once it is done: nothing is asked.
        QProcess install;
        install.start("wine", QStringList{setup} + installArguments);
        QVERIFY(install.waitForFinished(-1));
        QCOMPARE(install.exitCode(), 0);

        const QString exe = localAppData + R"(\Programs\Quillory\Quillory.exe)";
        QVERIFY2(QFileInfo(installDir + "/Quillory.exe").isFile(),
                 qPrintable("not installed in " + installDir));
        QVERIFY(QFileInfo(installDir + "/Uninstall Quillory.exe").isFile());
        // The whole program folder, as built.
        const QString built = QFileInfo(qEnvironmentVariable("QUILLORY_WINDOWS_PROGRAM")).absolutePath();
        QDirIterator it(built, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = QDir(built).relativeFilePath(it.next());
            QVERIFY2(QFileInfo(installDir + '/' + file).size() == it.fileInfo().size(),
                     qPrintable("not installed as built: " + file));
        }
        QVERIFY2(QFileInfo(startMenuEntry).isFile(), qPrintable("no " + startMenuEntry));
        QCOMPARE(registryValue(kUninstallKey, "InstallLocation"),
                 std::optional<QString>(localAppData + R"(\Programs\Quillory)"));
        QCOMPARE(registryValue(kUninstallKey, "QuietUninstallString"),
                 std::optional<QString>(
                     QString(R"("%1\Programs\Quillory\Uninstall Quillory.exe" /S)").arg(localAppData)));
        QCOMPARE(registryValue(kRunKey, "Quillory"),
                 startAtLogin ? std::optional<QString>('"' + exe + "\" --hidden") : std::nullopt);

        // Started from where it was installed, it draws its first screen.
        QProcess program;
        program.start("wine", {exe});
        QVERIFY(program.waitForStarted());
        const QRect rect = findProgramWindow(program);
        QVERIFY2(!rect.isEmpty(), "the installed program shows no window");
        ProgramWindow window(rect);
        const QList<Word> words = window.readSettled(
            [](const Word &w) { return w.text.startsWith("Sign"); }, program);
        saveShot(window, QString("setup-installed-%1.png").arg(purge ? "purge" : "keep"));
        QVERIFY2(letters(ProgramWindow::text(words)).contains("signuplogin"),
                 qPrintable("not the welcome screen: " + ProgramWindow::text(window.read())));
        QVERIFY2(QFileInfo(userData).isDir(), "the program keeps nothing in %LOCALAPPDATA%");
        // Signed in, it keeps the sign-in and its keys in the credential store.
        const QString email = QString("setup.%1@example.com").arg(purge ? "purge" : "keep");
        server->createVerifiedUser(email.toStdString(), kPassword);
        signInThroughTheWindow(window, program, email, kPassword);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitUntil([] { return !storedCredentials().isEmpty(); }),
                 "nothing in the credential store once signed in");
        const QStringList credentials = storedCredentials();
        const QString keptFile = userData + "/kept-by-the-user.txt";
        {
            QFile kept(keptFile);
            QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write("mine\n") == 5);
        }

        // The silent uninstall, while the program runs: it ends the program first.
        QProcess uninstall;
        uninstall.start("wine", QStringList{localAppData + R"(\Programs\Quillory\Uninstall Quillory.exe)"} +
                                    uninstallArguments);
        QVERIFY(uninstall.waitForFinished(-1));
        QCOMPARE(uninstall.exitCode(), 0);
        // The uninstaller runs on from a copy of itself: its end is awaited on what it removes,
        // the last of it being the Uninstall key (and what a purge removes).
        const auto gone = [&] {
            return !QFileInfo::exists(installDir) && !QFileInfo::exists(startMenuEntry) &&
                   !registryValue(kRunKey, "Quillory") && !registryValue(kUninstallKey) &&
                   (!purge || (!QFileInfo::exists(userData) && storedCredentials().isEmpty()));
        };
        waitUntil(gone);
        QVERIFY2(!QFileInfo::exists(installDir),
                 qPrintable("left behind: " +
                            QDir(installDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                                .join(", ")));
        QVERIFY2(!QFileInfo::exists(startMenuEntry), "the Start-menu entry is left");
        QVERIFY2(!registryValue(kUninstallKey), "the Uninstall key is left");
        QVERIFY2(!registryValue(kRunKey, "Quillory"), "the start at login is left");
        QVERIFY2(waitUntil([&] { return program.state() == QProcess::NotRunning; }),
                 "the program still runs after the uninstall");
        QCOMPARE(QFileInfo::exists(keptFile), !purge);
        QCOMPARE(storedCredentials(), purge ? QStringList() : credentials);
        QCOMPARE(QFileInfo::exists(userData), !purge);
    }
};

QTEST_MAIN(TestWindowsSetup)
#include "tst_windows_setup.moc"

/*
 * Runs the Linux host against the built module, at two levels: windows created inside the test
 * process, and the real program started as a child process. In-process tests create an
 * EngineWindow, take a messenger from its engine through a plugin registrar, and send main-window
 * calls whose effects are then read from the window, the application or the autostart entry.
 * Child-process tests judge the program by its exit code and console output. The binaries are
 * located through QUILLORY_BIN_DIR, which must be set before a test can run.
 */
#include "engine_window.h"
#include "start_at_login.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace quillory::host;
using quillory::engine::Messenger;
using quillory::engine::messengerForRegistrar;
using quillory::engine::MethodResponse;
namespace mainWindow = quillory::contract::main_window;

namespace {

QString binDir()
{
    return qEnvironmentVariable("QUILLORY_BIN_DIR");
}

// The built module, addressed absolutely: the test runs from the tests folder, not beside it.
EngineProject builtProject()
{
    const std::wstring data = (binDir() + "/data").toStdWString();
    return makeEngineProject(data, {"--unused"}, L'/');
}

// Makes the asynchronous call look synchronous: it spins the event loop until the callback has
// stored a response, for up to 30 seconds. On timeout it returns a failure made here with the code
// "test", so a caller checking ok sees an unanswered call as failed.
MethodResponse ask(Messenger &messenger, const char *method, nlohmann::json args)
{
    std::optional<MethodResponse> response;
    messenger.invokeMethod(mainWindow::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 30000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

} // namespace

class TestLinuxHost : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs init before each test function and skips the function's body when it fails, so
    // an unset variable is reported by name rather than as a missing module.
    void init() { QVERIFY2(!binDir().isEmpty(), "QUILLORY_BIN_DIR is not set"); }

    void windowStaysHiddenUntilTheFirstFrame()
    {
        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        // create() succeeds while the window is still hidden. The event loop has not run since, so
        // the first frame can only show the window during the QTRY_VERIFY below.
        QVERIFY(!window.isVisible());
        QVERIFY(window.content());
        QCOMPARE(window.content()->parent(), &window);
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(window.title(), QString("Quillory"));
        QCOMPARE(window.size(), QSize(1280, 720));
        QCOMPARE(window.content()->size(), window.size());

        // The content is a child window and does not follow its parent by itself in Qt, so the
        // host has to pass the new size on.
        window.resize(900, 600);
        QTRY_COMPARE(window.content()->size(), QSize(900, 600));
    }

    void registersThePluginsInOrder()
    {
        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        // The engine reports the names as one newline-separated string; comparing the split list
        // checks the order as well as the set of plugins.
        const QString names = QString::fromUtf8(
            QlEngineRegisteredPluginNames(QlViewControllerGetEngine(window.viewController())));
        QCOMPARE(names.split('\n'),
                 QStringList({"CloudFirestorePlugin", "FirebaseAuthPlugin", "FirebaseCorePlugin",
                              "FirebaseStoragePlugin", "ClipboardPlugin", "UrlLauncherPlugin",
                              "NotificationsPlugin", "GlobalShortcutsPlugin", "TrayPlugin",
                              "MainWindowPlugin"}));
    }

    // What the module asks of the window: closing it only hides it while the program keeps
    // running in the tray; it can be shown again, and Quit ends the program.
    void theModuleDecidesWhatClosingDoes()
    {
        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        QTRY_VERIFY(window.isVisible());
        // The registrar, requested under a name of the test's own, leads to the messenger of the
        // engine running in this window, so the calls below take the same channel as the module's.
        Messenger *messenger = messengerForRegistrar(QlEngineGetRegistrarForPlugin(
            QlViewControllerGetEngine(window.viewController()), "WindowTest"));
        QVERIFY(messenger);

        // Hiding the last window would normally let Qt end the application, so turning this mode
        // on must also turn quitOnLastWindowClosed off, and turning it off must restore it.
        QVERIFY(ask(*messenger, mainWindow::kSetCloseHides, {{mainWindow::kValue, true}}).ok);
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        window.close();
        QTRY_VERIFY(!window.isVisible());
        QVERIFY(window.viewController()); // the engine still runs

        QVERIFY(ask(*messenger, mainWindow::kShow, nullptr).ok);
        QTRY_VERIFY(window.isVisible());

        QVERIFY(ask(*messenger, mainWindow::kSetCloseHides, {{mainWindow::kValue, false}}).ok);
        QVERIFY(QGuiApplication::quitOnLastWindowClosed());
        // The value has to be a boolean; a string is answered with an error.
        QVERIFY(!ask(*messenger, mainWindow::kSetCloseHides, {{mainWindow::kValue, "yes"}}).ok);

        // Quit: the engine ends, then the event loop.
        messenger->invokeMethod(mainWindow::kChannel, mainWindow::kQuit, nullptr,
                                [](const MethodResponse &) {});
        // The quit call is only queued until exec() runs the loop that delivers it. exec()
        // returning 0 shows that the quit ended the loop, and the null view controller after it
        // shows that the engine went first while the window object still exists.
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!window.viewController());
    }

    void missingOrBrokenModuleFailsCreation_data()
    {
        QTest::addColumn<QString>("moduleContent");
        // A null string means that no app.so is written at all, which the test tells apart with
        // isNull(); the other row writes a file that exists but cannot be loaded.
        QTest::newRow("missing") << QString();
        QTest::newRow("not a library") << QString("this is not a shared library");
    }

    void missingOrBrokenModuleFailsCreation()
    {
        QFETCH(QString, moduleContent);
        QTemporaryDir dir;
        if (!moduleContent.isNull()) {
            QFile file(dir.filePath("app.so"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(moduleContent.toUtf8());
        }
        const auto project = makeEngineProject(dir.path().toStdWString(), {}, L'/');
        EngineWindow window(project);
        QVERIFY(!window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        QVERIFY(!window.isVisible());
        // The same project goes through the full host run, where the failed creation must become
        // exit code 1 instead of an event loop with no window.
        QCOMPARE(runHost(project), 1);
    }

    void closingTheWindowEndsWithZero()
    {
        // runHost() blocks in its own event loop and creates its window itself, so the close has
        // to come from a timer started beforehand. It polls every 50 ms and acts only on a visible
        // EngineWindow, which means the close happens after the first frame has shown it.
        QTimer closer;
        closer.setInterval(50);
        connect(&closer, &QTimer::timeout, [] {
            for (QWindow *w : QGuiApplication::topLevelWindows()) {
                if (dynamic_cast<EngineWindow *>(w) && w->isVisible())
                    w->close();
            }
        });
        closer.start();
        QCOMPARE(runHost(builtProject()), 0);
    }

    // The whole program, started where there is no data folder beside it: exit code 1.
    void programWithoutItsModuleExitsWithOne()
    {
        // Only the executable is copied into the empty directory, so a data folder looked up
        // beside the program is not found.
        QTemporaryDir dir;
        const QString program = dir.filePath("quillory");
        QVERIFY(QFile::copy(binDir() + "/quillory", program));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A session of its own: a program of another test must not take this start over.
        QTemporaryDir runtime;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        process.setProcessEnvironment(env);
        process.start(program, {});
        QVERIFY(process.waitForFinished(60000));
        // The exit code is meaningful only after a normal exit, so a crash is ruled out first.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
    }

    // Both answer on the console, also where no display is reachable, and end with 0.
    void helpAndVersionNeedNoDisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("firstLine"); // a pattern
        QTest::newRow("--help") << "--help"
                                << R"(^Usage: quillory \[OPTION\] \[ARGUMENT\.\.\.\]$)";
        QTest::newRow("-h") << "-h"
                            << R"(^Usage: quillory )";
        QTest::newRow("--version") << "--version"
                                   << R"(^Quillory \d+\.\d+\S*$)";
    }
    void helpAndVersionNeedNoDisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, firstLine);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With these variables gone, Qt has neither a display to connect to nor a platform choice
        // inherited from the test run, so the options must be handled before a GUI is needed.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(binDir() + "/quillory", {option});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
        QVERIFY2(QRegularExpression(firstLine).match(lines.first()).hasMatch(),
                 qPrintable(lines.first()));
        if (option == "--help")
            QVERIFY2(
                lines.filter(QRegularExpression("^\\s+--hidden\\s+start in the tray")).size() == 1,
                qPrintable(lines.join('\n')));
    }

    // The Exec line of the autostart entry, as desktop entries quote a program path.
    void startAtLoginCommandLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/lib/quillory/quillory"
                               << "/usr/lib/quillory/quillory --hidden";
        QTest::newRow("blank") << "/home/a b/quillory"
                               << "\"/home/a b/quillory\" --hidden";
        // Two layers of escaping apply. Inside quotes the Exec key needs a backslash before $ and
        // ", and the desktop file's string format doubles each backslash. So $ is written as \\$
        // and " as \\" in the entry, which the C++ literal doubles once more.
        QTest::newRow("dollar and quote") << "/opt/x$y\"z/quillory"
                                          << "\"/opt/x\\\\$y\\\\\"z/quillory\" --hidden";
        // A single % starts a field code such as %f in an Exec line, so a literal one is written
        // as %%: 100% becomes 100%%.
        QTest::newRow("percent") << "/opt/100%/quillory"
                                 << "\"/opt/100%%/quillory\" --hidden";
    }
    void startAtLoginCommandLine()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QCOMPARE(StartAtLogin::execLine(program), exec);
    }

    // The settings switch reaches the window's channel, which writes and removes the entry.
    void startAtLoginWritesAndRemovesTheAutostartEntry()
    {
        QTemporaryDir config;
        const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
        // Points the configuration folder at a temporary directory before the window exists, so
        // the entry is written there and not into the autostart folder of whoever runs the tests.
        // The comparison of entryPath() below confirms that the variable is honoured.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString entry = config.filePath("autostart/app.quillory.Quillory.desktop");
        QCOMPARE(StartAtLogin::entryPath(), entry);

        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        Messenger *messenger = messengerForRegistrar(QlEngineGetRegistrarForPlugin(
            QlViewControllerGetEngine(window.viewController()), "StartAtLoginTest"));
        QVERIFY(messenger);
        // No entry exists yet in the fresh directory, so the answer must be false.
        QCOMPARE(ask(*messenger, mainWindow::kStartAtLogin, nullptr).value, nlohmann::json(false));

        QVERIFY(ask(*messenger, mainWindow::kSetStartAtLogin, {{mainWindow::kValue, true}}).ok);
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        file.close();
        QVERIFY2(text.startsWith("[Desktop Entry]\n"), qPrintable(text));
        // The window lives in the test process, so the program named in the entry is the test
        // binary itself. The newlines on both sides make sure the whole line matches, not just a
        // part of it.
        QVERIFY2(
            text.contains(
                "\nExec=" + StartAtLogin::execLine(QCoreApplication::applicationFilePath()) + "\n"),
            qPrintable(text));
        QVERIFY2(text.contains("\nType=Application\n"), qPrintable(text));
        QCOMPARE(ask(*messenger, mainWindow::kStartAtLogin, nullptr).value, nlohmann::json(true));

        // Switched off by the desktop's own settings: off here too.
        QVERIFY(file.open(QIODevice::Append));
        // Autostart treats Hidden=true as if the entry were deleted. The file is changed behind
        // the host's back, so the next answer is false only if the state is read from the file
        // again and not remembered from the earlier call.
        file.write("Hidden=true\n");
        file.close();
        QCOMPARE(ask(*messenger, mainWindow::kStartAtLogin, nullptr).value, nlohmann::json(false));

        QVERIFY(ask(*messenger, mainWindow::kSetStartAtLogin, {{mainWindow::kValue, false}}).ok);
        // Switching off must remove the file, including one that was already marked hidden.
        QVERIFY(!QFile::exists(entry));
        QCOMPARE(ask(*messenger, mainWindow::kStartAtLogin, nullptr).value, nlohmann::json(false));
        qputenv("XDG_CONFIG_HOME", previous);
    }
};

// These tests create real windows and run the application's event loop, so they need a GUI
// application object and a display, even though the help and version children are started without
// one.
QTEST_MAIN(TestLinuxHost)
#include "tst_linux_host.moc"

#include "engine_window.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace quillory::host;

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

} // namespace

class TestLinuxHost : public QObject
{
    Q_OBJECT
private slots:
    void init() { QVERIFY2(!binDir().isEmpty(), "QUILLORY_BIN_DIR is not set"); }

    void windowStaysHiddenUntilTheFirstFrame()
    {
        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        QVERIFY(!window.isVisible());
        QVERIFY(window.content());
        QCOMPARE(window.content()->parent(), &window);
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(window.title(), QString("Quillory"));
        QCOMPARE(window.size(), QSize(1280, 720));
        QCOMPARE(window.content()->size(), window.size());

        window.resize(900, 600);
        QTRY_COMPARE(window.content()->size(), QSize(900, 600));
    }

    void registersThePluginsInOrder()
    {
        EngineWindow window(builtProject());
        QVERIFY(window.create("Quillory", kMainWindowOrigin, kMainWindowSize));
        const QString names = QString::fromUtf8(
            QlEngineRegisteredPluginNames(QlViewControllerGetEngine(window.viewController())));
        QCOMPARE(names.split('\n'),
                 QStringList({"CloudFirestorePlugin", "FirebaseAuthPlugin", "FirebaseCorePlugin",
                              "FirebaseStoragePlugin", "ClipboardPlugin", "UrlLauncherPlugin",
                              "NotificationsPlugin", "GlobalShortcutsPlugin"}));
    }

    void missingOrBrokenModuleFailsCreation_data()
    {
        QTest::addColumn<QString>("moduleContent");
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
        QCOMPARE(runHost(project), 1);
    }

    void closingTheWindowEndsWithZero()
    {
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
        QTemporaryDir dir;
        const QString program = dir.filePath("quillory");
        QVERIFY(QFile::copy(binDir() + "/quillory", program));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, {});
        QVERIFY(process.waitForFinished(60000));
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
    }
};

QTEST_MAIN(TestLinuxHost)
#include "tst_linux_host.moc"

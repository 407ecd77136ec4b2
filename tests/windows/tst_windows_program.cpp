// The Windows program folder as built (scripts/build-windows.sh), run in place under Wine on an X
// display of its own (tests/windows/under-wine.sh): what its window shows is read from grabs with
// tesseract, and what it loads from Wine's loader (WINEDEBUG=+loaddll). No part of the program is
// loaded into this process.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "wine_window.h"

using namespace quillory::testsupport;

namespace {

// Files of the folder that the program loads only later than its welcome screen, and why.
const QStringList kLoadedLater = {
    // The Home screen's file picker (QtQuick.Dialogs), once signed in.
    "Qt6QuickDialogs2.dll",
    "Qt6QuickDialogs2QuickImpl.dll",
    "Qt6QuickDialogs2Utils.dll",
    "qml/QtQuick/Dialogs/qtquickdialogsplugin.dll",
    // TLS, for the services over HTTPS; the built-in address is plain HTTP on loopback.
    "plugins/tls/qschannelbackend.dll",
};

// "Z:\work\build\Quillory\plugins\x.dll" -> "plugins/x.dll" when inside `folder` (a Unix path
// seen through Wine's Z: drive), empty otherwise.
QString insideFolder(QString windowsPath, const QString &folder)
{
    windowsPath.replace(QLatin1String("\\\\"), QLatin1String("/")); // as Wine's log escapes it
    windowsPath.replace('\\', '/');
    const QString prefix = "z:" + folder.toLower() + '/';
    if (!windowsPath.toLower().startsWith(prefix))
        return {};
    return windowsPath.mid(prefix.size());
}

} // namespace

class TestWindowsProgram : public QObject
{
    Q_OBJECT
    QString folder;
    QTemporaryDir dir;
    QProcess program;
    std::unique_ptr<ProgramWindow> window;

private slots:
    void initTestCase()
    {
        for (const char *tool : {"tesseract", "xdotool", "wine"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        const QString exe = qEnvironmentVariable("QUILLORY_WINDOWS_PROGRAM");
        QVERIFY2(QFileInfo(exe).isFile(), "QUILLORY_WINDOWS_PROGRAM names no program");
        folder = QFileInfo(exe).absolutePath();
        QVERIFY(dir.isValid());

        // Wine's loader says what it loads, and what it cannot find, on standard error.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WINEDEBUG", "-all,+loaddll,err+module");
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(folder);
        program.setStandardErrorFile(dir.filePath("wine.log"));
        program.setStandardOutputFile(dir.filePath("program.log"));
        program.start("wine", {exe});
        QVERIFY(program.waitForStarted());

        const QRect rect = findProgramWindow(program);
        QVERIFY2(!rect.isEmpty(), qPrintable("the program shows no window; Wine said:\n" + wineLog()));
        window = std::make_unique<ProgramWindow>(rect);
    }

    void cleanupTestCase()
    {
        window.reset();
        if (program.state() == QProcess::Running) {
            program.kill();
            program.waitForFinished(-1);
        }
    }

    // The real engine draws the module's first screen in the Win32 host's window.
    void drawsTheWelcomeScreen()
    {
        const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
        const QList<Word> words = window->readSettled(isSignUp, program);
        const QString text = letters(ProgramWindow::text(words));
        QVERIFY2(text.contains("signuplogin"),
                 qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window->read())));
        // Wine's fonts stand in for the module's, and tesseract misreads a letter of them now
        // and then: the line is known by its end.
        QVERIFY2(text.contains("yourpasteboardacrossdevices"),
                 qPrintable("not the welcome screen: " + ProgramWindow::text(words)));
    }

    // The folder holds what the program loads and nothing else: every DLL Wine loads for it is
    // one of the folder's or one of Wine's own, none is missing, and every DLL of the folder is
    // loaded (by the welcome screen, or later for the few listed).
    void loadsTheFolderAndNothingElse()
    {
        const QString log = wineLog();
        const QRegularExpression missing("err:module:\\S+ (.*)");
        for (const auto &m : missing.globalMatch(log))
            QFAIL(qPrintable("Wine's loader: " + m.captured(1)));

        QSet<QString> loaded;
        const QRegularExpression line("Loaded L\"([^\"]+)\" at \\S+: native");
        for (const auto &m : line.globalMatch(log)) {
            const QString path = m.captured(1);
            const QString inside = insideFolder(path, folder);
            if (!inside.isEmpty())
                loaded << inside.toLower();
            else
                QVERIFY2(QString(path).replace(QLatin1String("\\\\"), QLatin1String("\\"))
                             .toLower().startsWith("c:\\windows\\"),
                         qPrintable("loaded from outside the program folder: " + path));
        }
        QVERIFY2(loaded.contains("quillory_engine.dll"), qPrintable("Wine said:\n" + log));

        QStringList extra;
        QSet<QString> inFolder;
        QDirIterator it(folder, {"*.dll", "*.exe", "*.so"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = QDir(folder).relativeFilePath(it.next());
            inFolder << file;
            if (!loaded.contains(file.toLower()) && !kLoadedLater.contains(file))
                extra << file;
        }
        QVERIFY2(extra.isEmpty(), qPrintable("in the folder, never loaded: " + extra.join(", ")));
        for (const QString &later : kLoadedLater)
            QVERIFY2(inFolder.contains(later), qPrintable("not in the folder: " + later));
    }

    // A click reaches the view through the host's window: Sign Up/Login opens the sign-in form.
    void aClickOpensTheSignInForm()
    {
        const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
        const QList<Word> welcome = window->readSettled(isSignUp, program);
        const auto signUp = std::find_if(welcome.begin(), welcome.end(), isSignUp);
        QVERIFY2(signUp != welcome.end(),
                 qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window->read())));
        window->click(signUp->box.center());

        const QList<Word> form =
            window->readSettled([](const Word &w) { return w.text == "create"; }, program);
        const QString text = letters(ProgramWindow::text(form));
        QVERIFY2(text.contains("email") && text.contains("password"),
                 qPrintable("not the sign-in form: " + ProgramWindow::text(window->read())));
    }

private:
    QString wineLog() const
    {
        QFile file(dir.filePath("wine.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

QTEST_MAIN(TestWindowsProgram)
#include "tst_windows_program.moc"

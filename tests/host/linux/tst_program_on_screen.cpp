// The whole program on the X display, used and read the way a person does: clicks and keys go
// through the X server (xdotool), and what the window shows is read from grabs of it with
// tesseract. No part of the program is loaded into this process.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "program_window.h"

using namespace quillory::testsupport;

class TestProgramOnScreen : public QObject
{
    Q_OBJECT
    QTemporaryDir home;
    QProcess program;
    std::unique_ptr<ProgramWindow> window;

    // Reads the window until a word satisfies `match` at the same place in two readings in a
private slots:
    void initTestCase()
    {
        for (const char *tool : {"tesseract", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        // A desktop session of its own: one program runs per session.
        env.insert("XDG_RUNTIME_DIR", home.path());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(qEnvironmentVariable("QUILLORY_BIN_DIR") + "/quillory", {});
        QVERIFY(program.waitForStarted());

        // Its window, as the X server knows it.
        QRect rect;
        while (rect.isEmpty() && program.state() == QProcess::Running) {
            const QString ids = run("xdotool", {"search", "--onlyvisible", "--pid",
                                                QString::number(program.processId())});
            for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
                QMap<QString, int> g;
                const QString shell = run("xdotool", {"getwindowgeometry", "--shell", id});
                for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
                    g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
                const QRect r(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
                if (r.width() * r.height() > rect.width() * rect.height())
                    rect = r;
            }
            if (rect.isEmpty())
                QTest::qWait(200);
        }
        QVERIFY2(!rect.isEmpty(), "the program shows no window");
        window = std::make_unique<ProgramWindow>(rect);
    }

    void cleanupTestCase()
    {
        window.reset();
        if (program.state() == QProcess::Running) {
            program.terminate();
            program.waitForFinished(-1);
        }
    }

    // The sign-in screen's first check happens on this computer: a confirmation that differs
    // from the password is refused with a toast the person must be able to read.
    void mismatchedPasswordsToastIsReadOnScreen()
    {
        const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
        const QList<Word> welcome = window->readSettled(isSignUp, program);
        const auto signUp = std::find_if(welcome.begin(), welcome.end(), isSignUp);
        QVERIFY2(signUp != welcome.end(),
                 qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window->read())));
        window->click(signUp->box.center());

        const QList<Word> words =
            window->readSettled([](const Word &w) { return w.text == "create"; }, program);
        const auto find = [&](const QString &text, const QString &notAfter = {}) {
            for (int i = 0; i < words.size(); ++i) {
                const bool after =
                    i > 0 && words[i - 1].line == words[i].line && words[i - 1].text == notAfter;
                if (words[i].text == text && !after)
                    return words[i];
            }
            return Word{};
        };
        const Word email = find("Email");
        const Word password = find("Password", "Confirm");
        const Word confirm = find("Confirm");
        const Word create = find("create");
        QVERIFY2(!email.text.isEmpty() && !password.text.isEmpty() && !confirm.text.isEmpty() &&
                     !create.text.isEmpty(),
                 qPrintable("not the sign-in form: " + ProgramWindow::text(words)));

        window->click(email.box.center());
        window->type("someone@example.com");
        window->click(password.box.center());
        window->type("Secret-pass1");
        window->click(confirm.box.center());
        window->type("Secret-pass2");
        window->click(create.box.center());

        // The toast is drawn for about two seconds: look for it until it has been read.
        QStringList seen;
        for (int i = 0; i < 100 && !letters(seen.join(' ')).contains("passwordsdontmatch"); ++i) {
            const QString toast = window->readToast();
            if (!toast.isEmpty())
                seen << toast;
            else
                QTest::qWait(100);
        }
        QVERIFY2(letters(seen.join(' ')).contains("passwordsdontmatch"),
                 qPrintable("the window shows no toast that says so; read: " + seen.join(" | ")));
    }
};

QTEST_MAIN(TestProgramOnScreen)
#include "tst_program_on_screen.moc"

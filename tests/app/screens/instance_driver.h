// The test's side of quillory_ui_instance (ui_instance.cpp; not named ui_*.h, which AutoUic takes
// for a form): one module instance in a process of its own, with its own HOME and XDG folders,
// driven command by command on its standard input.
// Its answers start with "@"; the module's console lines are passed on to the test's output and
// kept in `printed`.
//
//   UiInstance first("first", {"--origin", origin, "--keychain-service", "..."});
//   QCOMPARE(first.readLine(), "ready");
//   RUN_ALL(first, signInSteps(email, password));
//   RUN(first, "press pasteButton");
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include "xclip.h"

#include <memory>

namespace quillory::testsupport {

class UiInstance
{
public:
    // `home` empty: a temporary folder of the instance's own. `display` empty: this process's.
    UiInstance(const QString &name, const QStringList &arguments, const QString &home = {},
               const QString &display = {})
        : m_name(name)
        , m_display(display)
    {
        if (home.isEmpty())
            m_ownHome = std::make_unique<QTemporaryDir>();
        m_home = home.isEmpty() ? m_ownHome->path() : home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", m_home);
        env.insert("XDG_CONFIG_HOME", m_home + "/.config");
        env.insert("XDG_DATA_HOME", m_home + "/.local/share");
        env.insert("XDG_CACHE_HOME", m_home + "/.cache");
        env.insert("QT_QPA_PLATFORM", "xcb");
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + "/quillory_ui_instance",
                        arguments);
    }

    ~UiInstance()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    UiInstance(const UiInstance &) = delete;
    UiInstance &operator=(const UiInstance &) = delete;

    QString name() const { return m_name; }
    QString home() const { return m_home; }

    // The instance's next answer. Every command answers well within the guard, which only ends
    // the wait on an instance that hangs.
    QString readLine(int guardMs = 60000)
    {
        QDeadlineTimer deadline(guardMs);
        for (;;) {
            while (!m_process.canReadLine()) {
                if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                    return QStringLiteral("error: %1 gave no answer").arg(m_name);
                m_process.waitForReadyRead(100);
            }
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line.startsWith('@'))
                return line.mid(1);
            keep(line);
        }
    }

    // Runs a command; its answer, which starts with "ok" when it worked, and else says which
    // instance and command failed.
    QString run(const QString &command)
    {
        m_process.write(command.toUtf8() + '\n');
        const QString answer = readLine();
        return answer.startsWith("ok") ? answer : m_name + ": " + command + " -> " + answer;
    }

    // Lets the console lines that came meanwhile through while the test waits.
    void pump()
    {
        while (m_process.canReadLine())
            keep(QString::fromUtf8(m_process.readLine()).trimmed());
    }

    // What the instance's display's clipboard offers as `target` (the text when empty).
    QByteArray clipboard(const QString &target = {}) const { return xclipRead(m_display, target); }

    // The module's console lines so far.
    QStringList printed;

private:
    void keep(const QString &line)
    {
        qInfo().noquote() << m_name + ":" << line;
        printed << line;
    }

    QString m_name;
    QString m_display;
    std::unique_ptr<QTemporaryDir> m_ownHome;
    QString m_home;
    QProcess m_process;
};

// Runs the commands in order; "ok", or the answer of the first one that failed.
inline QString runAll(UiInstance &instance, const QStringList &commands)
{
    for (const QString &command : commands) {
        const QString answer = instance.run(command);
        if (!answer.startsWith("ok"))
            return answer;
    }
    return QStringLiteral("ok");
}

// From the welcome screen, an account made on the sign-in screen, up to the toast that asks for
// its verification.
inline QStringList signUpSteps(const QString &email, const QString &password)
{
    return {"wait welcomeScreen",
            "press signUpLoginButton",
            "wait loginScreen",
            "type emailInput " + email,
            "type passwordInput " + password,
            "type confirmInput " + password,
            "press actionButton",
            "toast Account Created, please verify email and login"};
}

// From the welcome screen, signed in on the login side of the sign-in screen, up to the home
// screen.
inline QStringList signInSteps(const QString &email, const QString &password)
{
    return {"wait welcomeScreen",     "press signUpLoginButton",  "click switchLink",
            "wait resetPasswordLink", "type emailInput " + email, "type passwordInput " + password,
            "press actionButton",     "toast Logged In",          "wait homeScreen"};
}

} // namespace quillory::testsupport

#define RUN(instance, command)                                                                     \
    do {                                                                                           \
        const QString answer = (instance).run(command);                                            \
        QVERIFY2(answer.startsWith("ok"), qPrintable(answer));                                     \
    } while (false)

#define RUN_ALL(instance, commands)                                                                \
    do {                                                                                           \
        const QString answer = quillory::testsupport::runAll((instance), (commands));              \
        QVERIFY2(answer.startsWith("ok"), qPrintable(answer));                                     \
    } while (false)

// The Windows program under Wine as a person sees it, and the Windows side of the session that
// tests/windows/under-wine.sh makes: its registry, its folders, its clipboard (which Wine keeps
// on the X display's CLIPBOARD selection). Shared by the tests of this folder.
#pragma once

#include "program_window.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTest>

#include <algorithm>
#include <optional>

namespace quillory::testsupport {

// A Windows console program under Wine (reg, cmd); what it printed, its line ends made Unix's.
inline QString wineOutput(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start("wine", arguments);
    process.waitForFinished(-1);
    if (exitCode)
        *exitCode = process.exitCode();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).remove('\r');
}

// A Windows path as this machine sees it ("C:\users\x" -> "/.../drive_c/users/x").
inline QString unixPathOf(const QString &windowsPath)
{
    return run("winepath", {"-u", windowsPath}).trimmed();
}

// A Unix path as the Windows program sees it ("/tmp/x" -> "Z:\tmp\x").
inline QString windowsPathOf(const QString &unixPath)
{
    return run("winepath", {"-w", unixPath}).trimmed();
}

// A variable of the Windows user's environment (%LOCALAPPDATA%).
inline QString windowsVariable(const QString &name)
{
    return wineOutput({"cmd", "/c", "echo", "%" + name + "%"}).trimmed();
}

// A value under a key of the registry, as `reg query` shows it; nothing when the key or the value
// is not there. An empty `name` asks whether the key is there (its answer is then empty).
inline std::optional<QString> registryValue(const QString &key, const QString &name = {})
{
    int status = 0;
    const QString out = name.isEmpty() ? wineOutput({"reg", "query", key}, &status)
                                       : wineOutput({"reg", "query", key, "/v", name}, &status);
    if (status != 0)
        return std::nullopt;
    if (name.isEmpty())
        return QString();
    for (const QString &line : out.split('\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(name + "    "))
            continue;
        // "<name>    REG_SZ    <data>"
        const int type = trimmed.indexOf("REG_");
        const int data = trimmed.indexOf("    ", type);
        return data < 0 ? QString() : trimmed.mid(data + 4);
    }
    return std::nullopt;
}

// The program's main window: the largest visible window named "Quillory" (the tray's own windows
// are small); empty when there is none, or the program ended first.
inline QRect findProgramWindow(const QProcess &program, int tries = 300)
{
    QRect rect;
    for (int i = 0; i < tries && rect.isEmpty() && program.state() == QProcess::Running; ++i) {
        const QString ids = run("xdotool", {"search", "--onlyvisible", "--name", "^Quillory$"});
        for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
            QMap<QString, int> g;
            const QString shell = run("xdotool", {"getwindowgeometry", "--shell", id});
            for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
                g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
            const QRect r(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
            if (r.width() >= 200 && r.height() >= 200 &&
                r.width() * r.height() > rect.width() * rect.height())
                rect = r;
        }
        if (rect.isEmpty())
            QTest::qWait(200);
    }
    return rect;
}

// The first word that is `text`, or an empty one.
inline Word wordOf(const QList<Word> &words, const QString &text)
{
    for (const Word &w : words)
        if (w.text == text)
            return w;
    return {};
}

// The toasts read until one holds `expected` (letters and digits only); all that was read.
inline QStringList readToastsUntil(const ProgramWindow &window, const QString &expected)
{
    QStringList seen;
    for (int i = 0; i < 150; ++i) {
        const QString toast = window.readToast(QStringLiteral("6"));
        if (!toast.isEmpty() && (seen.isEmpty() || seen.last() != toast))
            seen << toast;
        if (lettersAndDigits(seen.join(' ')).contains(expected))
            break;
        QTest::qWait(100);
    }
    return seen;
}

// The window's grab, kept in $QUILLORY_TEST_SHOTS when it is set.
inline void saveShot(const ProgramWindow &window, const QString &name)
{
    const QString dir = qEnvironmentVariable("QUILLORY_TEST_SHOTS");
    if (!dir.isEmpty())
        window.grab().save(dir + '/' + name);
}

// From the welcome screen through the sign-in form, typed into, to the home screen.
inline void signInThroughTheWindow(const ProgramWindow &window, const QProcess &program,
                                   const QString &address, const QString &passwordText)
{
    const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
    const QList<Word> welcome = window.readSettled(isSignUp, program);
    const auto signUp = std::find_if(welcome.begin(), welcome.end(), isSignUp);
    QVERIFY2(signUp != welcome.end(),
             qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window.read())));
    window.click(signUp->box.center());

    // The form opens on "create an account"; its link turns it to the sign-in side.
    const QList<Word> create =
        window.readSettled([](const Word &w) { return w.text == "Have"; }, program);
    const Word have = wordOf(create, "Have");
    QVERIFY2(!have.text.isEmpty(),
             qPrintable("no Have an Account? on: " + ProgramWindow::text(window.read())));
    window.click(have.box.center());
    const QList<Word> form =
        window.readSettled([](const Word &w) { return w.text == "Don't" || w.text == "Don’t"; },
                           program);
    saveShot(window, "windows-login-form.png");
    const Word email = wordOf(form, "Email");
    // The field's label, below Email (not the "Reset Password" link above it).
    Word password;
    for (const Word &w : form)
        if (w.text == "Password" && w.box.y() > email.box.y() && password.text.isEmpty())
            password = w;
    Word login;
    for (const Word &w : form)
        if (w.text == "Login" && w.box.y() > login.box.y())
            login = w;
    QVERIFY2(!email.text.isEmpty() && !password.text.isEmpty() && !login.text.isEmpty(),
             qPrintable("not the sign-in form: " + ProgramWindow::text(form)));
    window.click(email.box.center());
    window.type(address);
    window.click(password.box.center());
    window.type(passwordText);
    saveShot(window, "windows-login-typed.png");
    window.click(login.box.center());
    const QList<Word> home =
        window.readSettled([](const Word &w) { return w.text == "Long"; }, program);
    saveShot(window, "windows-home.png");
    QVERIFY2(!home.isEmpty(),
             qPrintable("not the home screen: " + ProgramWindow::text(window.read())));
}

} // namespace quillory::testsupport

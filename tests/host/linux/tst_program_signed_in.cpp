// The real program against a real quillory-server, used as a person does: an account made on
// its screens and signed in at once (on a desktop with a window manager, a tray and a
// notification daemon), files dropped on its window by another X client the way file managers
// aim a drop, a file too large for the server, "Delete All Pastes" with its question, and new
// keys for a shortcut that another program holds. What the window shows is read with
// tesseract; what reached the server is read from the server.
//
// The program talks to its built-in address, 127.0.0.1:8484. So that no other server on the
// machine answers there (and this one disturbs none), the test runs in a network namespace of
// its own: main() starts it again inside one. The X server and the session bus are reached
// through their socket files, which a network namespace does not hide.
#include "local_server.h"
#include "other_x_client.h"
#include "program_window.h"
#include "xdnd_source.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <memory>

using namespace quillory::testsupport;

namespace {

constexpr char kEmail[] = "drops@example.com";
constexpr char kPassword[] = "Secret-pass1";
constexpr char kInOwnNetwork[] = "QUILLORY_TEST_IN_OWN_NETWORK";

// Waits (with the event loop running) until `done` holds, for a long while at most: a guard
// against hanging, not a measure of speed.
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

class TestProgramSignedIn : public QObject
{
    Q_OBJECT
    QTemporaryDir home;
    QTemporaryDir files;
    std::unique_ptr<LocalServer> server;
    TestUser user;
    QProcess program;
    std::unique_ptr<ProgramWindow> window;
    xcb_window_t topLevel = 0;
    QString serverLog;
    QProcess openbox; // the desktop of the sign-up; ours to end
    QProcess trayer;
    QProcess dunst;

    int pastesStored()
    {
        const HttpResponse r = server->callFunction("pasteLimit", user.idToken);
        if (r.status != 200)
            return -1;
        const auto answer = nlohmann::json::parse(r.body, nullptr, false);
        return answer.value("pasteLimit", 0) - answer.value("pastesLeft", 0);
    }

    // How many pasteFile requests the server has answered (its log has a line for each).
    int pasteFileRequests()
    {
        QFile log(serverLog);
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        return int(log.readAll().count("/pasteFile"));
    }

    // The toasts read until one holds `expected` (letters and digits only); all that was read.
    QStringList readToastsUntil(const QString &expected)
    {
        QStringList seen;
        for (int i = 0; i < 150; ++i) {
            const QString toast = window->readToast(QStringLiteral("6"));
            if (!toast.isEmpty() && (seen.isEmpty() || seen.last() != toast))
                seen << toast;
            if (lettersAndDigits(seen.join(' ')).contains(expected))
                break;
            QTest::qWait(100);
        }
        return seen;
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

    XdndSource::Outcome dropOnTopLevel(const QStringList &paths)
    {
        std::string uriList;
        for (const QString &path : paths)
            uriList += QUrl::fromLocalFile(path).toEncoded().toStdString() + "\r\n";
        XdndSource source;
        const QRect r = window->rect();
        return source.drop(topLevel, r.center().x(), r.center().y(), uriList);
    }

    void saveShot(const QString &name)
    {
        const QString dir = qEnvironmentVariable("QUILLORY_TEST_SHOTS");
        if (!dir.isEmpty())
            window->grab().save(QDir(dir).filePath(name));
    }

    // Where the program's main window is on the screen (the largest of its windows), and its
    // X window in `id`.
    QRect locateWindow(xcb_window_t *id = nullptr)
    {
        QRect rect;
        while (rect.isEmpty() && program.state() == QProcess::Running) {
            const QString ids = run("xdotool", {"search", "--onlyvisible", "--pid",
                                                QString::number(program.processId())});
            for (const QString &found : ids.split('\n', Qt::SkipEmptyParts)) {
                QMap<QString, int> g;
                const QString shell = run("xdotool", {"getwindowgeometry", "--shell", found});
                for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
                    g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
                const QRect r(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
                // Not the tray icon's window, which may show before the main window does.
                if (r.width() < 200 || r.height() < 200)
                    continue;
                if (r.width() * r.height() > rect.width() * rect.height()) {
                    rect = r;
                    if (id)
                        *id = found.toUInt();
                }
            }
            if (rect.isEmpty())
                QTest::qWait(200);
        }
        return rect;
    }

    // Whether a window manager runs on the display (the check window it names on the root
    // window exists; the name may stay behind when it ends), waited for until it is `running`.
    static bool waitForManager(bool running)
    {
        return waitUntil([running] {
            const QString check = run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            const QString id = check.section('#', 1).trimmed();
            const bool there = check.contains("window id") && !id.isEmpty() &&
                               !run("xwininfo", {"-id", id}).isEmpty();
            return there == running;
        });
    }

    // The Settings tab, turned with the wheel until `found` holds for a word at the same place
    // twice in a row (the page has stopped moving); that word, or none.
    Word scrollSettingsTo(const std::function<bool(const QList<Word> &, int)> &found)
    {
        const auto isSettings = [](const Word &w) { return w.text == "Settings"; };
        const QList<Word> tabs = window->readSettled(isSettings, program);
        const auto settings = std::find_if(tabs.begin(), tabs.end(), isSettings);
        if (settings == tabs.end())
            return {};
        window->click(settings->box.center());
        const auto find = [&](const QList<Word> &words) {
            for (int i = 0; i < words.size(); ++i)
                if (found(words, i))
                    return words[i];
            return Word{};
        };
        QRect last;
        for (int i = 0; i < 30; ++i) {
            QTest::qWait(300);
            const Word word = find(window->read());
            if (word.text.isEmpty()) {
                window->scroll(window->rect().center() - window->rect().topLeft(), 3);
                last = {};
            } else if (word.box == last) {
                return word;
            } else {
                last = word.box;
            }
        }
        return {};
    }

    // A desktop as a person has it: a window manager, a tray and a notification daemon.
    void startDesktop()
    {
        for (const char *tool : {"openbox", "trayer", "dunst"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        openbox.setProcessChannelMode(QProcess::ForwardedChannels);
        openbox.start("openbox", {"--sm-disable"});
        QVERIFY(openbox.waitForStarted());
        QVERIFY2(waitForManager(true), "openbox does not manage the screen");
        trayer.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                "--width", "200", "--height", "30"});
        QVERIFY(trayer.waitForStarted());
        dunst.start("dunst", {});
        QVERIFY(dunst.waitForStarted());
    }

    // Back to the bare display the other tests expect: drops are aimed at the program's own
    // top-level window, which a window manager's frame would hide. The notification daemon
    // stays until the end (cleanupTestCase).
    void stopDesktop()
    {
        for (QProcess *process : {&trayer, &openbox}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            process->waitForFinished(-1);
        }
        QVERIFY(waitForManager(false));
    }

    int signInRequests()
    {
        QFile log(serverLog);
        if (!log.open(QIODevice::ReadOnly))
            return -1;
        return int(log.readAll().count("accounts:signInWithPassword"));
    }

    // A new account made on the screen, verified at once (as the link in the mail does), and
    // Login pressed as soon as the form shows it after "Account Created": the first press signs
    // in, with one request to the server.
    void signUpAndLogIn()
    {
        const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
        const QList<Word> welcome = window->readSettled(isSignUp, program);
        const auto signUp = std::find_if(welcome.begin(), welcome.end(), isSignUp);
        QVERIFY2(signUp != welcome.end(),
                 qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window->read())));
        window->click(signUp->box.center());

        // The form opens on "create an account".
        const QList<Word> words =
            window->readSettled([](const Word &w) { return w.text == "create"; }, program);
        const auto find = [&](const QList<Word> &in, const QString &text,
                              const QString &notAfter = {}) {
            for (int i = 0; i < in.size(); ++i) {
                const bool after =
                    i > 0 && in[i - 1].line == in[i].line && in[i - 1].text == notAfter;
                if (in[i].text == text && !after)
                    return in[i];
            }
            return Word{};
        };
        const Word email = find(words, "Email");
        const Word password = find(words, "Password", "Confirm");
        const Word confirm = find(words, "Confirm");
        const Word create = find(words, "create");
        QVERIFY2(!email.text.isEmpty() && !password.text.isEmpty() && !confirm.text.isEmpty() &&
                     !create.text.isEmpty(),
                 qPrintable("not the form that creates an account: " + ProgramWindow::text(words)));
        window->click(email.box.center());
        window->type(kEmail);
        window->click(password.box.center());
        window->type(kPassword);
        window->click(confirm.box.center());
        window->type(kPassword);
        window->click(create.box.center());

        // The verification mail is sent right after the account is made; its link is followed.
        QVERIFY2(waitUntil([&] {
                     try {
                         server->verifyEmail(kEmail);
                         return true;
                     } catch (const std::exception &) {
                         return false;
                     }
                 }),
                 "no verification code reached the server");
        const QStringList toasts = readToastsUntil("accountcreatedpleaseverifyemailandlogin");
        QElapsedTimer sinceToast;
        sinceToast.start();
        QVERIFY2(lettersAndDigits(toasts.join(' ')).contains("accountcreated"),
                 qPrintable("no toast says the account was made; read: " + toasts.join(" | ")));

        // The form now signs in, with the address and password still in it; its button, below
        // the title that may read the same, pressed at once.
        const QList<Word> form = window->read();
        Word login;
        for (const Word &w : form)
            if (w.text == "Login" && w.box.y() > login.box.y())
                login = w;
        QVERIFY2(!login.text.isEmpty(), qPrintable("no Login on: " + ProgramWindow::text(form)));
        const int requests = signInRequests();
        window->click(login.box.center());
        qInfo("Login pressed %lld ms after the toast was read", sinceToast.elapsed());

        const QList<Word> home =
            window->readSettled([](const Word &w) { return w.text == "Long"; }, program);
        saveShot("after-login.png");
        QVERIFY2(!home.isEmpty(),
                 qPrintable(QString("the first press on Login did not sign in (%1 sign-in "
                                    "requests); the window shows: %2")
                                .arg(signInRequests() - requests)
                                .arg(ProgramWindow::text(window->read()))));
        QCOMPARE(signInRequests() - requests, 1);
        user = server->signIn(kEmail, kPassword);
    }

private slots:
    void initTestCase()
    {
        for (const char *tool : {"tesseract", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                     qPrintable(QString("%1 is not installed").arg(tool)));
        QVERIFY(home.isValid() && files.isValid());

        LocalServerOptions options;
        options.port = 8484;
        serverLog = files.filePath("server.log");
        options.logFile = serverLog.toStdString();
        server = std::make_unique<LocalServer>(options);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        startDesktop();
        program.start(qEnvironmentVariable("QUILLORY_BIN_DIR") + "/quillory", {});
        QVERIFY(program.waitForStarted());
        const QRect framed = locateWindow();
        QVERIFY2(!framed.isEmpty(), "the program shows no window");
        window = std::make_unique<ProgramWindow>(framed);
        signUpAndLogIn();
        stopDesktop();

        // The program's windows as the X server knows them: the largest is its main window, and
        // the drop goes to that window's top-level window, as a file manager aims it.
        xcb_window_t largest = 0;
        const QRect rect = locateWindow(&largest);
        QVERIFY2(!rect.isEmpty(), "the program shows no window");
        window = std::make_unique<ProgramWindow>(rect);
        XdndSource source;
        topLevel = source.topLevelOf(largest);
        QVERIFY2(source.isAware(topLevel), "the top-level window does not take drops");
    }

    void cleanupTestCase()
    {
        stopDesktop();
        window.reset();
        if (program.state() == QProcess::Running) {
            program.terminate();
            program.waitForFinished(-1);
        }
        // The notification daemon stays for the whole test: with no daemon of ours, the
        // program's first notification would make the session bus start one that outlives it.
        if (dunst.state() != QProcess::NotRunning) {
            dunst.terminate();
            dunst.waitForFinished(-1);
        }
        server.reset();
    }

    // Two files dropped at once on the top-level window, as a file manager drops them: the
    // drop is taken, and both become pastes.
    void severalFilesDroppedOnTheTopLevelWindowArePasted()
    {
        const QString a = writeFile("notes.txt", "first file\n");
        const QString b = writeFile("list.csv", "a,b\n1,2\n");
        const int before = pastesStored();
        QCOMPARE(before, 0);

        const XdndSource::Outcome outcome = dropOnTopLevel({a, b});
        QVERIFY2(outcome.error.empty(), outcome.error.c_str());
        QVERIFY2(outcome.accepted, "the window refused the drag");
        QVERIFY(outcome.dataAsked);
        QVERIFY2(outcome.dropAccepted, "the window did not take the drop");

        QVERIFY2(waitUntil([&] { return pastesStored() == 2; }),
                 qPrintable(QString("pastes stored: %1").arg(pastesStored())));
        QCOMPARE(pasteFileRequests(), 2);
    }

    // A file past what the server takes is turned down at once, in the person's terms, and
    // never sent.
    void fileTooLargeIsRefusedBeforeItIsSent()
    {
        QFile big(files.filePath("film.mkv"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(200LL * 1024 * 1024)); // sparse: nothing is written
        big.close();
        const int requests = pasteFileRequests();

        const XdndSource::Outcome outcome = dropOnTopLevel({big.fileName()});
        QVERIFY2(outcome.dropAccepted, outcome.error.c_str());

        const QString expected = "filetoolarge200mbthemostthisservertakesis359mb";
        const QStringList seen = readToastsUntil(expected);
        saveShot("too-large.png");
        QVERIFY2(lettersAndDigits(seen.join(' ')).contains(expected),
                 qPrintable("the window shows no toast that says so; read: " + seen.join(" | ")));
        QCOMPARE(pasteFileRequests(), requests);
        QCOMPARE(pastesStored(), 2);
    }

    // The Recent tab lists the pastes from their documents, named, without fetching the files.
    void recentListsTheDroppedFiles()
    {
        const auto isRecent = [](const Word &w) { return w.text == "Recent"; };
        const QList<Word> tabs = window->readSettled(isRecent, program);
        const auto recent = std::find_if(tabs.begin(), tabs.end(), isRecent);
        QVERIFY2(recent != tabs.end(),
                 qPrintable("no Recent tab on: " + ProgramWindow::text(window->read())));
        window->click(recent->box.center());
        QVERIFY2(waitUntil([&] {
                     const QString seen = letters(ProgramWindow::text(window->read()));
                     return seen.contains("notestxt") && seen.contains("listcsv");
                 }),
                 qPrintable("the list does not show: " + ProgramWindow::text(window->read())));
        saveShot("recent.png");
        QCOMPARE(
            QDir(home.filePath("Documents/Quillory")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList{});
    }

    // "Delete All Pastes" asks first, in the window, with the number of pastes; Escape keeps
    // them, Enter deletes them.
    void deleteAllPastesAsksFirst()
    {
        QCOMPARE(pastesStored(), 2);
        // The button is far down the page.
        const Word button = scrollSettingsTo([](const QList<Word> &words, int i) {
            return i + 1 < words.size() && words[i].text == "Delete" &&
                   words[i + 1].text == "All" && words[i].line == words[i + 1].line;
        });
        QVERIFY2(!button.text.isEmpty(),
                 qPrintable("no Delete All Pastes on: " + ProgramWindow::text(window->read())));

        const QString question = "deleteall2pastesthiscannotbeundone";
        const auto askedNow = [&] {
            return lettersAndDigits(ProgramWindow::text(window->read())).contains(question);
        };

        window->click(button.box.center());
        QVERIFY2(waitUntil(askedNow),
                 qPrintable("no question on: " + ProgramWindow::text(window->read())));
        saveShot("delete-all-question.png");
        window->key("Escape");
        QVERIFY2(waitUntil([&] { return !askedNow(); }), "Escape leaves the question open");
        QCOMPARE(pastesStored(), 2);

        window->click(button.box.center());
        QVERIFY2(waitUntil(askedNow),
                 qPrintable("no question on: " + ProgramWindow::text(window->read())));
        window->key("Return");
        QVERIFY2(waitUntil([&] { return pastesStored() == 0; }),
                 qPrintable(QString("pastes stored after Enter: %1; the window shows: %2")
                                .arg(pastesStored())
                                .arg(ProgramWindow::text(window->read()))));
    }

    // Recording new keys that another program holds, as the person does it: a click on the
    // shortcut's button, the keys pressed on the keyboard (through the X server, where the
    // other program's grab would take them first). The screen says who holds them; keys that
    // nobody holds are taken. Without a window manager and with one, which hand the keyboard
    // focus over differently.
    void recordingKeysAnotherProgramHolds_data()
    {
        QTest::addColumn<bool>("windowManager");
        // Another program's window has the focus when the button is clicked: the click also
        // gives the window the focus.
        QTest::addColumn<bool>("otherWindowInFront");
        QTest::newRow("no window manager") << false << false;
        QTest::newRow("openbox") << true << false;
        QTest::newRow("openbox, another window in front") << true << true;
    }
    void recordingKeysAnotherProgramHolds()
    {
        QFETCH(bool, windowManager);
        QFETCH(bool, otherWindowInFront);
        const QString shot =
            QString(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
        QProcess openbox;
        const auto restoreWindow = qScopeGuard([&] {
            if (openbox.state() == QProcess::NotRunning)
                return;
            openbox.terminate();
            openbox.waitForFinished(-1);
            waitForManager(false);
            window = std::make_unique<ProgramWindow>(locateWindow());
        });
        if (windowManager) {
            QVERIFY2(!QStandardPaths::findExecutable("openbox").isEmpty(),
                     "openbox is not installed");
            openbox.setProcessChannelMode(QProcess::ForwardedChannels);
            openbox.start("openbox", {"--sm-disable"});
            QVERIFY(openbox.waitForStarted());
            QVERIFY2(waitForManager(true), "openbox does not manage the screen");
            // The window manager frames the window and may move it.
            QTest::qWait(500);
            window = std::make_unique<ProgramWindow>(locateWindow());
        }

        OtherXClient other;
        QVERIFY(other.grab('k', kCtrlAltShift));

        const auto isSend = [](const QList<Word> &words, int i) {
            return i + 1 < words.size() && words[i].text == "Send" &&
                   words[i + 1].text.startsWith("clipboard");
        };
        const Word label = scrollSettingsTo(isSend);
        QVERIFY2(!label.text.isEmpty(),
                 qPrintable("no Send clipboard row on: " + ProgramWindow::text(window->read())));
        // The keys button, on the label's right.
        const auto keysButton = [&] {
            for (const Word &w : window->read())
                if (w.text.startsWith("Ctr") && w.box.left() > label.box.right() &&
                    std::abs(w.box.center().y() - label.box.center().y()) < label.box.height())
                    return w;
            return Word{};
        };
        const Word button = keysButton();
        QVERIFY2(!button.text.isEmpty(),
                 qPrintable("no keys button on: " + ProgramWindow::text(window->read())));

        // Read a number of times, not waited for by the clock: each reading takes a while. The
        // reading may take the l of "Ctrl" for an i (or both), and "ft" for "tt".
        const auto readUntil = [&](const std::function<bool(const QString &)> &done) {
            static const QRegularExpression ctrl("ctr[il]+");
            for (int i = 0; i < 30; ++i) {
                QString seen = lettersAndDigits(ProgramWindow::text(window->read()));
                if (done(seen.replace(ctrl, "ctrl").replace("shitt", "shift")))
                    return true;
                QTest::qWait(200);
            }
            return false;
        };
        const auto shows = [&](const QString &expected) {
            return readUntil([&](const QString &seen) { return seen.contains(expected); });
        };
        QProcess otherProgram;
        const auto endOther = qScopeGuard([&] {
            if (otherProgram.state() != QProcess::NotRunning) {
                otherProgram.terminate();
                otherProgram.waitForFinished(-1);
            }
        });
        if (otherWindowInFront) {
            otherProgram.start("xmessage", {"-geometry", "+1500+900", "another program"});
            QVERIFY(otherProgram.waitForStarted());
            const QString id =
                run("xdotool", {"search", "--sync", "--onlyvisible", "--class", "Xmessage"})
                    .section('\n', 0, 0);
            run("xdotool", {"windowactivate", "--sync", id});
            QCOMPARE(run("xdotool", {"getactivewindow"}).trimmed(), id);
        }
        window->click(button.box.center());
        const bool recording = shows("pressthenewkeys");
        saveShot(QString("recording-%1.png").arg(shot));
        QVERIFY2(recording, qPrintable("not recording: " + ProgramWindow::text(window->read())));
        window->key("ctrl+alt+shift+k");
        const bool held = shows("anotherprogramholdsctrlaltshiftk");
        saveShot(QString("keys-held-%1.png").arg(shot));
        QVERIFY2(held, qPrintable("no word of the other program: " +
                                  ProgramWindow::text(window->read())));

        // Keys that nobody holds are taken through the same path, and the note goes.
        window->click(button.box.center());
        QVERIFY2(shows("pressthenewkeys"),
                 qPrintable("not recording: " + ProgramWindow::text(window->read())));
        window->key("ctrl+alt+shift+j");
        // The J may be read as a bracket, which the reading drops: the keys are no longer V.
        QVERIFY2(readUntil([](const QString &seen) {
                     return seen.contains("sendclipboardctrlaltshift") &&
                            !seen.contains("sendclipboardctrlaltshiftv") &&
                            !seen.contains("anotherprogram");
                 }),
                 qPrintable("new keys not taken: " + ProgramWindow::text(window->read())));
    }
};

int main(int argc, char *argv[])
{
    // Again inside a network namespace of its own, with its loopback up.
    if (!qEnvironmentVariableIsSet(kInOwnNetwork)) {
        setenv(kInOwnNetwork, "1", 1);
        setenv("QUILLORY_IN_OWN_NETWORK", "1", 1); // what starts an X server there needs to know
        // Without the rights for a bare namespace, one inside a user namespace of its own.
        const char *mode = std::system("unshare -n true >/dev/null 2>&1") == 0 ? "-n" : "-rn";
        std::vector<char *> args{const_cast<char *>("unshare"), const_cast<char *>(mode),
                                 const_cast<char *>("sh"), const_cast<char *>("-c"),
                                 const_cast<char *>("ip link set lo up && exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        perror("unshare");
        return 1;
    }
    QGuiApplication app(argc, argv);
    TestProgramSignedIn test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_program_signed_in.moc"

// The real program, signed in against a real quillory-server, used as a person does: files
// dropped on its window by another X client the way file managers aim a drop, a file too large
// for the server, and "Delete All Pastes" with its question. What the window shows is read with
// tesseract; what reached the server is read from the server.
//
// The program talks to its built-in address, 127.0.0.1:8484. So that no other server on the
// machine answers there (and this one disturbs none), the test runs in a network namespace of
// its own: main() starts it again inside one. The X server and the session bus are reached
// through their socket files, which a network namespace does not hide.
#include "local_server.h"
#include "program_window.h"
#include "xdnd_source.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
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

    void signIn()
    {
        const auto isSignUp = [](const Word &w) { return w.text.startsWith("Sign"); };
        const QList<Word> welcome = window->readSettled(isSignUp, program);
        const auto signUp = std::find_if(welcome.begin(), welcome.end(), isSignUp);
        QVERIFY2(signUp != welcome.end(),
                 qPrintable("no Sign Up/Login button on: " + ProgramWindow::text(window->read())));
        window->click(signUp->box.center());

        // The form opens on "create an account"; its link leads to signing in.
        const QList<Word> create =
            window->readSettled([](const Word &w) { return w.text == "Have"; }, program);
        const auto have = std::find_if(create.begin(), create.end(),
                                       [](const Word &w) { return w.text == "Have"; });
        QVERIFY2(have != create.end(),
                 qPrintable("no sign-in link on: " + ProgramWindow::text(window->read())));
        window->click(have->box.center());

        const QList<Word> form =
            window->readSettled([](const Word &w) { return w.text == "Don't"; }, program);
        Word email, password, login;
        for (int i = 0; i < form.size(); ++i) {
            const Word &w = form[i];
            // Not the "Reset Password" link above the fields.
            const bool link = i > 0 && form[i - 1].line == w.line && form[i - 1].text == "Reset";
            if (w.text == "Email" && email.text.isEmpty())
                email = w;
            if (w.text == "Password" && password.text.isEmpty() && !link)
                password = w;
            // The button, below the title that may read the same.
            if (w.text == "Login" && w.box.y() > login.box.y())
                login = w;
        }
        QVERIFY2(!email.text.isEmpty() && !password.text.isEmpty() && !login.text.isEmpty(),
                 qPrintable("not the sign-in form: " + ProgramWindow::text(form)));
        window->click(email.box.center());
        window->type(kEmail);
        window->click(password.box.center());
        window->type(kPassword);
        window->click(login.box.center());

        const QList<Word> home =
            window->readSettled([](const Word &w) { return w.text == "Long"; }, program);
        QVERIFY2(!home.isEmpty(), qPrintable("the home screen does not show: " +
                                             ProgramWindow::text(window->read())));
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
        user = server->createVerifiedUser(kEmail, kPassword);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(qEnvironmentVariable("QUILLORY_BIN_DIR") + "/quillory", {});
        QVERIFY(program.waitForStarted());

        // The program's windows as the X server knows them: the largest is its main window, and
        // the drop goes to that window's top-level window, as a file manager aims it.
        QRect rect;
        xcb_window_t largest = 0;
        while (rect.isEmpty() && program.state() == QProcess::Running) {
            const QString ids = run("xdotool", {"search", "--onlyvisible", "--pid",
                                                QString::number(program.processId())});
            for (const QString &id : ids.split('\n', Qt::SkipEmptyParts)) {
                QMap<QString, int> g;
                const QString shell = run("xdotool", {"getwindowgeometry", "--shell", id});
                for (const QString &line : shell.split('\n', Qt::SkipEmptyParts))
                    g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
                const QRect r(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
                if (r.width() * r.height() > rect.width() * rect.height()) {
                    rect = r;
                    largest = id.toUInt();
                }
            }
            if (rect.isEmpty())
                QTest::qWait(200);
        }
        QVERIFY2(!rect.isEmpty(), "the program shows no window");
        window = std::make_unique<ProgramWindow>(rect);
        XdndSource source;
        topLevel = source.topLevelOf(largest);
        QVERIFY2(source.isAware(topLevel), "the top-level window does not take drops");

        signIn();
    }

    void cleanupTestCase()
    {
        window.reset();
        if (program.state() == QProcess::Running) {
            program.terminate();
            program.waitForFinished(-1);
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
        const QList<Word> tabs =
            window->readSettled([](const Word &w) { return w.text == "Settings"; }, program);
        const auto settings = std::find_if(tabs.begin(), tabs.end(),
                                           [](const Word &w) { return w.text == "Settings"; });
        QVERIFY2(settings != tabs.end(),
                 qPrintable("no Settings tab on: " + ProgramWindow::text(window->read())));
        window->click(settings->box.center());

        // The button is far down the page: the wheel until it shows.
        const auto findButton = [&](const QList<Word> &words) {
            for (int i = 0; i + 1 < words.size(); ++i)
                if (words[i].text == "Delete" && words[i + 1].text == "All" &&
                    words[i].line == words[i + 1].line)
                    return words[i];
            return Word{};
        };
        // Found in the same place twice in a row: the page has stopped moving.
        Word button;
        QRect last;
        for (int i = 0; i < 20 && button.text.isEmpty(); ++i) {
            QTest::qWait(300);
            const Word found = findButton(window->read());
            if (found.text.isEmpty()) {
                window->scroll(window->rect().center() - window->rect().topLeft(), 3);
                last = {};
            } else if (found.box == last) {
                button = found;
            } else {
                last = found.box;
            }
        }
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
};

int main(int argc, char *argv[])
{
    // Again inside a network namespace of its own, with its loopback up.
    if (!qEnvironmentVariableIsSet(kInOwnNetwork)) {
        setenv(kInOwnNetwork, "1", 1);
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

// Sync by itself from end to end: two module instances with the automatic sync on, each on an X
// server of its own (so each has a clipboard of its own, as two computers do, and the test's own
// display is left alone), with its own keychain entry, against one quillory-server with its
// Listen stream. What another program copies on the first one arrives on the second one's
// clipboard by itself, a picture as a picture and sealed on the way; a file is only announced
// until Copy fetches it; nothing goes back and forth; a pause holds; a clipboard a password
// manager marked travels nowhere; a restarted server is caught up with once; a password changed
// elsewhere ends both listens and signs both out.
#include "http_client.h"
#include "instance_driver.h"
#include "local_server.h"
#include "own_display.h"
#include "xclip.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>

using namespace quillory::testsupport;
using nlohmann::json;

namespace {

constexpr char kEmail[] = "synced@example.com";
constexpr char kPassword[] = "Secret-pass1";
constexpr char kNewPassword[] = "Another-pass2";
constexpr char kRefused[] =
    "Signed out: the password was changed or the sign-in has expired. Please log in again";

// A loopback port free now, so that the server can be started again on the same one.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// One quillory_ui_instance process with the automatic sync, on `display`, with a keychain entry
// of its own.
std::unique_ptr<UiInstance> startInstance(const QString &name, const LocalServer &server,
                                          const QString &display)
{
    return std::make_unique<UiInstance>(
        name,
        QStringList{
            "--origin", QString::fromStdString(server.origin()), "--listen-origin",
            QStringLiteral("http://127.0.0.1:%1").arg(server.listenPort()), "--keychain-service",
            QStringLiteral("Quillory-sync-%1-%2").arg(QCoreApplication::applicationPid()).arg(name),
            "--sync"},
        QString(), display);
}

QByteArray pngOf(const QImage &picture)
{
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG"))
        qFatal("cannot encode the test picture");
    return png;
}

// The files named `name` anywhere under `folder`.
QStringList findCopies(const QString &folder, const QString &name)
{
    QStringList found;
    QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// How many pastes of other computers an instance has applied or announced.
int receivedBy(UiInstance &instance)
{
    const QString answer = instance.run("received");
    return answer.startsWith("ok ") ? answer.section(' ', 1, 1).toInt() : -1;
}

} // namespace

class TestSyncEndToEnd : public QObject
{
    Q_OBJECT
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<OwnDisplay> firstDisplay;
    std::unique_ptr<OwnDisplay> secondDisplay;
    std::unique_ptr<UiInstance> first;
    std::unique_ptr<UiInstance> second;
    TestUser user;
    // Where the pictures of the screens go when QUILLORY_TEST_SHOTS names a folder.
    QString shots = qEnvironmentVariable("QUILLORY_TEST_SHOTS");

    // The pastes the server holds for the account.
    int pastesOnServer()
    {
        const std::string target = "/v1/projects/" + server->projectId() +
                                   "/databases/(default)/documents/users/" + user.localId +
                                   ":runQuery";
        const json query{{"structuredQuery", {{"from", {{{"collectionId", "pastes"}}}}}}};
        user = server->signIn(kEmail, kPassword);
        const HttpResponse r = httpRequest(
            server->port(), "POST", target,
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            query.dump());
        if (r.status != 200)
            return -1;
        int pastes = 0;
        for (const json &entry : json::parse(r.body))
            pastes += entry.contains("document");
        return pastes;
    }

    // The account's Auto Paste as its settings document holds it: 1 on, 0 off, -1 unknown.
    int storedAutoPaste()
    {
        const std::string target = "/v1/projects/" + server->projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        user = server->signIn(kEmail, kPassword);
        const HttpResponse r = httpRequest(server->port(), "GET", target,
                                           {{"authorization", "Bearer " + user.idToken}});
        if (r.status != 200)
            return -1;
        const json value = json::parse(r.body)["fields"]["autoPaste"]["booleanValue"];
        return value.is_boolean() ? int(value.get<bool>()) : -1;
    }

    // Waits `ms` while both instances' console lines come through.
    void settle(int ms)
    {
        QDeadlineTimer until(ms);
        while (!until.hasExpired()) {
            QTest::qWait(100);
            first->pump();
            second->pump();
        }
    }

    // Whether the instance has printed `line` since its `from`th console line, waiting for it.
    static bool printedSince(UiInstance &instance, qsizetype from, const QString &line)
    {
        return QTest::qWaitFor(
            [&] {
                instance.pump();
                return instance.printed.mid(from).contains(line);
            },
            120000);
    }

    void shoot(UiInstance &instance, const QString &name)
    {
        if (shots.isEmpty())
            return;
        QTest::qWait(1000); // a page may still be sliding into place
        RUN(instance, "shot " + QDir(shots).filePath(name + ".png"));
    }

    // As the reset mail's link does, elsewhere: every session of the account ends.
    void changePassword(const std::string &newPassword)
    {
        server->resetPassword(kEmail, newPassword);
    }

    // Signs in on the instance and waits until its listen is up.
    void signIn(UiInstance &instance, const QString &password)
    {
        const qsizetype from = instance.printed.size();
        RUN_ALL(instance, signInSteps(kEmail, password));
        QVERIFY2(printedSince(instance, from, "Sync: listening"),
                 qPrintable(instance.printed.mid(from).join('\n')));
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("xclip").isEmpty() ||
            QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("needs xclip and Xvfb");
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a D-Bus session with a keyring (scripts/test.sh)");
        LocalServerOptions options;
        options.logFile = QDir::temp()
                              .filePath(QStringLiteral("quillory-sync-e2e-server-%1.log")
                                            .arg(QCoreApplication::applicationPid()))
                              .toStdString();
        // Fixed ports, so that it can come back where the programs look for it.
        options.port = freePort();
        options.listenPort = freePort();
        // One stream of two targets (the pastes and the settings document) for each of the two
        // programs, and no more: one left behind is refused room.
        options.extraConfig = "[listen]\nlisten_max_per_account = 4\n";
        server = std::make_unique<LocalServer>(options);
        QVERIFY(server->listenPort() > 0);
        // The account, with Auto Paste on in its settings document.
        user = server->createVerifiedUser(kEmail, kPassword);
        const std::string target = "/v1/projects/" + server->projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        const json fields = {{"storageUsed", {{"doubleValue", 0.0}}},
                             {"autoPaste", {{"booleanValue", true}}},
                             {"autoDeleteWhenFull", {{"booleanValue", true}}}};
        const HttpResponse r = httpRequest(
            server->port(), "PATCH", target,
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            json{{"fields", fields}}.dump());
        QVERIFY2(r.status == 200, r.body.c_str());

        firstDisplay = std::make_unique<OwnDisplay>();
        secondDisplay = std::make_unique<OwnDisplay>();
        QVERIFY(firstDisplay->ok() && secondDisplay->ok());
        first = startInstance("first", *server, firstDisplay->name());
        second = startInstance("second", *server, secondDisplay->name());
        QCOMPARE(first->readLine(), "ready");
        QCOMPARE(second->readLine(), "ready");
        // Both listens are up before anything is copied.
        signIn(*first, kPassword);
        signIn(*second, kPassword);
    }

    void cleanupTestCase()
    {
        first.reset();
        second.reset();
        firstDisplay.reset();
        secondDisplay.reset();
        server.reset();
    }

    void copiedTextArrivesByItself()
    {
        const QByteArray text = "Copied on the first computer ✓\nsecond line";
        XclipCopy copied(firstDisplay->name(), text);
        RUN(*first, "toast Pasted");
        // Told where it came from (both run on this host: the name is the host's).
        RUN(*second, "toast From " + QSysInfo::machineHostName() +
                         QString::fromUtf8(": Copied on the first computer ✓"));
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), text, 30000);
        shoot(*second, "sync-text-arrived");
    }

    void nothingGoesBackAndForth()
    {
        const int pastes = pastesOnServer();
        QCOMPARE(pastes, 1);
        // The second computer wrote its clipboard itself: that change is not sent back, and the
        // first one has nothing new to send either.
        settle(10000);
        QCOMPARE(pastesOnServer(), pastes);
    }

    void aPauseHolds()
    {
        RUN(*second, "pause");
        const QByteArray before = second->clipboard();
        {
            XclipCopy copied(firstDisplay->name(), "while the second one is paused");
            RUN(*first, "toast Pasted");
            QTRY_COMPARE_WITH_TIMEOUT(pastesOnServer(), 2, 30000);
            settle(3000);
            QCOMPARE(second->clipboard(), before);
        }
        // Nor does it copy on its own while paused.
        {
            XclipCopy copied(secondDisplay->name(), "copied on the paused one");
            settle(3000);
            QCOMPARE(pastesOnServer(), 2);
        }
        const qsizetype from = second->printed.size();
        RUN(*second, "resume");
        QVERIFY(printedSince(*second, from, "Sync: listening"));
        XclipCopy copied(firstDisplay->name(), "after the pause");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("after the pause"), 30000);
    }

    void aSecretMarkedClipboardTravelsNowhere()
    {
        const int pastes = pastesOnServer();
        QProcess owner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", firstDisplay->name());
        owner.setProcessEnvironment(env);
        owner.start(QCoreApplication::applicationDirPath() + "/clipboard_owner",
                    {"text/plain=hunter2", "x-kde-passwordManagerHint=secret"});
        QVERIFY(owner.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(first->clipboard(), QByteArray("hunter2"), 30000);
        settle(3000);
        QCOMPARE(pastesOnServer(), pastes);
        QVERIFY(second->clipboard() != "hunter2");
        owner.kill();
        owner.waitForFinished(5000);
    }

    // A picture copied on the first computer is on the second one's clipboard as that picture,
    // and the server only ever held it sealed.
    void anImageArrivesAsAPicture()
    {
        QImage picture(64, 48, QImage::Format_ARGB32);
        picture.fill(QColor(239, 83, 80, 200));
        for (int x = 0; x < 64; ++x)
            picture.setPixelColor(x, x * 3 / 4, Qt::blue);
        const QByteArray png = pngOf(picture);
        const int pastes = pastesOnServer();
        const int received = receivedBy(*second);

        XclipCopy copied(firstDisplay->name(), png, "image/png");
        RUN(*first, "toast Uploading Image...");
        RUN(*first, "toast Pasted");
        QTRY_VERIFY_WITH_TIMEOUT(second->clipboard("TARGETS").split('\n').contains("image/png"),
                                 30000);
        // The PNG as it was copied: the program puts a PNG file's bytes on the clipboard as they
        // are.
        QCOMPARE(second->clipboard("image/png"), png);
        const QString toast =
            second->run(QStringLiteral("toastlike ^From %1: image-.*\\.png$")
                            .arg(QRegularExpression::escape(QSysInfo::machineHostName())));
        QVERIFY2(toast.startsWith("ok"), qPrintable(toast));
        shoot(*second, "sync-image-arrived");
        QCOMPARE(receivedBy(*second), received + 1);

        // Sealed on the wire: no object the server keeps is the picture, nor holds it.
        int objects = 0;
        QDirIterator stored(QString::fromStdString(server->dataDir()) + "/objects", QDir::Files,
                            QDirIterator::Subdirectories);
        while (stored.hasNext()) {
            QFile object(stored.next());
            QVERIFY(object.open(QIODevice::ReadOnly));
            const QByteArray bytes = object.readAll();
            QVERIFY2(!bytes.contains("\x89PNG\r\n\x1a\n"), qPrintable(object.fileName()));
            QVERIFY(!bytes.contains(png.mid(png.size() / 2, 32)));
            ++objects;
        }
        QVERIFY(objects >= 1);
        // The picture the second computer now holds is not sent back.
        settle(3000);
        QCOMPARE(pastesOnServer(), pastes + 1);
    }

    // A file sent from the first computer (picked, then the long press) is only told of on the
    // second one; its clipboard stays as it was until Copy fetches the file.
    void aFileIsOnlyAnnouncedUntilCopy()
    {
        XclipCopy before(secondDisplay->name(), "what the second computer had");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("what the second computer had"),
                                  30000);
        settle(2000); // sent by the second computer's own sync; let that settle first
        const int received = receivedBy(*second);

        QTemporaryDir picked;
        const QByteArray bytes = QByteArray("quarterly figures\n").repeated(500);
        QFile file(picked.filePath("figures.csv"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        RUN(*first, "pick " + file.fileName());
        RUN(*first, "longpress pasteButton");
        RUN(*first, "toast Uploading File...");
        RUN(*first, "toast Pasted");
        const QString toast =
            second->run(QStringLiteral("toastlike ^From %1: figures\\.csv \\(.+\\)$")
                            .arg(QRegularExpression::escape(QSysInfo::machineHostName())));
        QVERIFY2(toast.startsWith("ok"), qPrintable(toast));
        shoot(*second, "sync-file-announced");
        QCOMPARE(receivedBy(*second), received + 1);
        settle(2000);
        QCOMPARE(second->clipboard(), QByteArray("what the second computer had"));
        // Nor fetched: no copy of it anywhere in the second computer's documents folder.
        QVERIFY(findCopies(second->home() + "/Documents", "figures.csv").isEmpty());

        RUN(*second, "press copyButton");
        RUN(*second, "toast Copied File");
        QTRY_VERIFY_WITH_TIMEOUT(second->clipboard("TARGETS").split('\n').contains("text/uri-list"),
                                 30000);
        const QList<QByteArray> uris = second->clipboard("text/uri-list").trimmed().split('\n');
        QCOMPARE(uris.size(), 1);
        const QString local = QUrl(QString::fromUtf8(uris.first().trimmed())).toLocalFile();
        QCOMPARE(findCopies(second->home() + "/Documents", "figures.csv"), QStringList{local});
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }

    // The server goes away and comes back on the same ports with the same database: both
    // programs listen again by themselves, the paste they had seen is not applied again, and
    // the next one arrives once.
    void aRestartedServerIsCaughtUpWithOnce()
    {
        const qsizetype firstFrom = first->printed.size();
        const qsizetype secondFrom = second->printed.size();
        const int received = receivedBy(*second);
        server->kill(SIGTERM);
        server->waitForExit();
        QVERIFY(printedSince(*first, firstFrom, "Sync: connection lost, trying again"));
        QVERIFY(printedSince(*second, secondFrom, "Sync: connection lost, trying again"));
        server->start();
        QVERIFY(printedSince(*first, firstFrom, "Sync: listening again"));
        QVERIFY(printedSince(*second, secondFrom, "Sync: listening again"));
        settle(2000);
        QCOMPARE(receivedBy(*second), received);

        XclipCopy copied(firstDisplay->name(), "after the restart");
        RUN(*first, "toast Pasted");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("after the restart"), 30000);
        settle(3000);
        QCOMPARE(receivedBy(*second), received + 1);
    }

    // Auto Paste moved on the first computer's settings screen: the second one, its window
    // hidden as in the tray, follows at once through its listen of the account's settings
    // document, and its settings screen shows the switch as it is. Delete Old Paste When Full
    // moved there reaches the first one's open settings screen the same way.
    void theSwitchMovedOnTheOtherComputerIsFollowedAtOnce()
    {
        const qsizetype firstFrom = first->printed.size();
        qsizetype secondFrom = second->printed.size();
        RUN(*second, "hide");
        RUN(*first, "click settingsTab");
        // The screen shows the account's switch once its read has come back.
        QTRY_COMPARE_WITH_TIMEOUT(first->run("checked autoPasteSwitch"), QString("ok true"), 30000);
        RUN(*first, "press autoPasteSwitch");
        QVERIFY(printedSince(*first, firstFrom, "Sync: off"));
        QVERIFY2(printedSince(*second, secondFrom, "Sync: off"),
                 qPrintable(second->printed.mid(secondFrom).join('\n')));
        QCOMPARE(storedAutoPaste(), 0);
        RUN(*second, "show");
        RUN(*second, "click settingsTab");
        QTRY_COMPARE_WITH_TIMEOUT(second->run("checked autoPasteSwitch"), QString("ok false"),
                                  30000);
        shoot(*second, "sync-switch-followed");

        QTRY_COMPARE_WITH_TIMEOUT(first->run("checked deleteWhenFullSwitch"), QString("ok true"),
                                  30000);
        RUN(*second, "press deleteWhenFullSwitch");
        QTRY_COMPARE_WITH_TIMEOUT(first->run("checked deleteWhenFullSwitch"), QString("ok false"),
                                  30000);
        shoot(*first, "sync-delete-when-full-followed");
        RUN(*second, "press deleteWhenFullSwitch");
        QTRY_COMPARE_WITH_TIMEOUT(first->run("checked deleteWhenFullSwitch"), QString("ok true"),
                                  30000);
        RUN(*second, "click homeTab");
        RUN(*second, "hide");

        secondFrom = second->printed.size();
        RUN(*first, "press autoPasteSwitch");
        QVERIFY(printedSince(*first, firstFrom, "Sync: listening"));
        QVERIFY2(printedSince(*second, secondFrom, "Sync: listening"),
                 qPrintable(second->printed.mid(secondFrom).join('\n')));
        QCOMPARE(storedAutoPaste(), 1);
        RUN(*first, "click homeTab");
        XclipCopy copied(firstDisplay->name(), "after the switch came back");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("after the switch came back"),
                                  30000);
        RUN(*second, "show");
    }

    // The password changed elsewhere while both run: the server ends their listens, and each
    // program ends the session there and then, on the welcome screen with the reason. No
    // listen of the account is left on the server: both listen again (the server allows the
    // account no more than their two streams) once signed in again, and a paste arrives.
    void aRefusedListenSignsOut()
    {
        const qsizetype firstFrom = first->printed.size();
        const qsizetype secondFrom = second->printed.size();
        changePassword(kNewPassword);
        RUN(*second, QStringLiteral("toast ") + kRefused);
        RUN(*second, "wait welcomeScreen");
        QCOMPARE(second->run("screen"), QString("ok welcomeScreen 1"));
        shoot(*second, "sync-refused");
        RUN(*first, QStringLiteral("toast ") + kRefused);
        RUN(*first, "wait welcomeScreen");
        // It was the listen that learned of it: nothing else asked the server meanwhile.
        for (UiInstance *instance : {first.get(), second.get()}) {
            instance->pump();
            const QStringList lines =
                instance->printed.mid(instance == first.get() ? firstFrom : secondFrom);
            QVERIFY2(!lines.filter(QRegularExpression("^Sync: the live listen ended")).isEmpty(),
                     qPrintable(lines.join('\n')));
            QVERIFY2(lines.contains("Sync: off"), qPrintable(lines.join('\n')));
        }

        signIn(*first, kNewPassword);
        signIn(*second, kNewPassword);
        const int received = receivedBy(*second);
        XclipCopy copied(firstDisplay->name(), "with the new password");
        RUN(*first, "toast Pasted");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("with the new password"), 30000);
        QCOMPARE(receivedBy(*second), received + 1);
    }
};

QTEST_MAIN(TestSyncEndToEnd)
#include "tst_sync_end_to_end.moc"

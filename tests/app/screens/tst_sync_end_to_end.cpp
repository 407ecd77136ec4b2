// Sync by itself from end to end: two module instances with the automatic sync on, each on an X
// server of its own (so each has a clipboard of its own, as two computers do), against one
// quillory-server with its Listen stream. What another program copies on the first one arrives
// on the second one's clipboard by itself; nothing goes back and forth; a pause holds; a
// clipboard a password manager marked travels nowhere.
#include "http_client.h"
#include "instance_driver.h"
#include "local_server.h"
#include "own_display.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

using namespace quillory::testsupport;
using nlohmann::json;

namespace {

constexpr char kEmail[] = "synced@example.com";
constexpr char kPassword[] = "Secret-pass1";

// One quillory_ui_instance process with the automatic sync, on `display`, with its own keychain
// entry.
std::unique_ptr<UiInstance> startInstance(const QString &name, const LocalServer &server,
                                          const QString &display)
{
    return std::make_unique<UiInstance>(
        name,
        QStringList{"--origin", QString::fromStdString(server.origin()), "--listen-origin",
                    QStringLiteral("http://127.0.0.1:%1").arg(server.listenPort()),
                    "--memory-keystore", "--sync"},
        QString(), display);
}

// Another program owning a display's clipboard with a text; ours to end, by its PID.
class Copied
{
public:
    Copied(const QString &display, const QByteArray &text)
    {
        m_process.start("xclip", {"-display", display, "-selection", "clipboard", "-i", "-quiet"});
        m_process.waitForStarted();
        m_process.write(text);
        // Written now: the test then waits on the instances, not in an event loop that would.
        m_process.waitForBytesWritten(10000);
        m_process.closeWriteChannel();
        // xclip owns the clipboard once it has read all of its input.
        QTest::qWait(300);
    }
    ~Copied()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

} // namespace

class TestSyncEndToEnd : public QObject
{
    Q_OBJECT
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<OwnDisplay> secondDisplay;
    std::unique_ptr<UiInstance> first;
    std::unique_ptr<UiInstance> second;
    TestUser user;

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

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display (scripts/test.sh provides one)");
        if (QStandardPaths::findExecutable("xclip").isEmpty() ||
            QStandardPaths::findExecutable("Xvfb").isEmpty())
            QSKIP("needs xclip and Xvfb");
        LocalServerOptions options;
        options.logFile = QDir::temp()
                              .filePath(QStringLiteral("quillory-sync-e2e-server-%1.log")
                                            .arg(QCoreApplication::applicationPid()))
                              .toStdString();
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

        secondDisplay = std::make_unique<OwnDisplay>();
        QVERIFY(secondDisplay->ok());
        first = startInstance("first", *server, qEnvironmentVariable("DISPLAY"));
        second = startInstance("second", *server, secondDisplay->name());
        QCOMPARE(first->readLine(), "ready");
        QCOMPARE(second->readLine(), "ready");
        RUN_ALL(*first, signInSteps(kEmail, kPassword));
        RUN_ALL(*second, signInSteps(kEmail, kPassword));
        // Both listens are up before anything is copied.
        settle(2000);
    }

    void cleanupTestCase()
    {
        first.reset();
        second.reset();
        secondDisplay.reset();
        server.reset();
    }

    void copiedTextArrivesByItself()
    {
        const QByteArray text = "Copied on the first computer ✓\nsecond line";
        Copied copied(qEnvironmentVariable("DISPLAY"), text);
        RUN(*first, "toast Pasted");
        // Told where it came from (both run on this host: the name is the host's).
        RUN(*second, "toast From " + QSysInfo::machineHostName() +
                         QString::fromUtf8(": Copied on the first computer ✓"));
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), text, 30000);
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
            Copied copied(qEnvironmentVariable("DISPLAY"), "while the second one is paused");
            RUN(*first, "toast Pasted");
            QTRY_COMPARE_WITH_TIMEOUT(pastesOnServer(), 2, 30000);
            settle(3000);
            QCOMPARE(second->clipboard(), before);
        }
        // Nor does it copy on its own while paused.
        {
            Copied copied(secondDisplay->name(), "copied on the paused one");
            settle(3000);
            QCOMPARE(pastesOnServer(), 2);
        }
        RUN(*second, "resume");
        settle(2000);
        Copied copied(qEnvironmentVariable("DISPLAY"), "after the pause");
        QTRY_COMPARE_WITH_TIMEOUT(second->clipboard(), QByteArray("after the pause"), 30000);
    }

    void aSecretMarkedClipboardTravelsNowhere()
    {
        const int pastes = pastesOnServer();
        QProcess owner;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        owner.setProcessEnvironment(env);
        owner.start(QCoreApplication::applicationDirPath() + "/clipboard_owner",
                    {"text/plain=hunter2", "x-kde-passwordManagerHint=secret"});
        QVERIFY(owner.waitForStarted());
        settle(3000);
        QCOMPARE(pastesOnServer(), pastes);
        QVERIFY(second->clipboard() != "hunter2");
        owner.kill();
        owner.waitForFinished(5000);
    }
};

QTEST_MAIN(TestSyncEndToEnd)
#include "tst_sync_end_to_end.moc"

// Staying signed in across starts, on a real X display against a real quillory-server: module
// instances (quillory_ui_instance processes) that share one HOME and one keychain entry, as two
// runs of the program on one computer do. An account is created through the sign-in screen and
// signed in with a press right after the creation's toast; the next start opens on the tab frame;
// Log Out is remembered; a session the server no longer accepts ends on the welcome screen with
// a toast that says why.
#include "instance_driver.h"
#include "local_server.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace quillory::testsupport;

namespace {

constexpr char kEmail[] = "stays@example.com";
constexpr char kPassword[] = "Secret-pass1";

} // namespace

class TestStaySignedIn : public QObject
{
    Q_OBJECT
    std::unique_ptr<LocalServer> server;
    QTemporaryDir home;
    QString keychainService;

    // One run of the module on the shared HOME and keychain entry.
    std::unique_ptr<UiInstance> start()
    {
        auto run = std::make_unique<UiInstance>(
            "instance",
            QStringList{"--origin", QString::fromStdString(server->origin()), "--keychain-service",
                        keychainService},
            home.path());
        const QString ready = run->readLine();
        if (ready != "ready")
            qWarning("the instance did not start: %s", qPrintable(ready));
        return run;
    }

    int pendingVerifications()
    {
        int n = 0;
        for (const OobCode &code : server->oobCodes())
            n += code.email == kEmail && code.requestType == "VERIFY_EMAIL";
        return n;
    }

    // As the reset mail's link does, elsewhere: every session of the account ends.
    void changePassword(const std::string &newPassword)
    {
        server->resetPassword(kEmail, newPassword);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs an X display and a D-Bus session with a keyring (scripts/test.sh)");
        QVERIFY(home.isValid());
        keychainService =
            QStringLiteral("Quillory-stays-%1").arg(QCoreApplication::applicationPid());
        server = std::make_unique<LocalServer>();
    }

    void cleanupTestCase() { server.reset(); }

    // The account is made on the sign-in screen, verified, and the Login press that follows the
    // creation's toast at once signs in.
    void aPressRightAfterCreatingTheAccountSignsIn()
    {
        auto run = start();
        RUN_ALL(*run, signUpSteps(kEmail, kPassword));
        QTRY_COMPARE_WITH_TIMEOUT(pendingVerifications(), 1, 60000);
        server->verifyEmail(kEmail);
        RUN(*run, "press actionButton");
        RUN(*run, "toast Logged In");
        RUN(*run, "wait homeScreen");
        QCOMPARE(run->run("screen"), QString("ok mainTabView 1"));
    }

    // The next start goes straight to the tab frame, signed in as before.
    void theNextStartIsSignedIn()
    {
        auto run = start();
        RUN(*run, "wait homeScreen");
        QCOMPARE(run->run("screen"), QString("ok mainTabView 1"));
        // Signed in indeed: the settings page shows the account.
        RUN(*run, "click settingsTab");
        QCOMPARE(run->run("text emailLabel"), QString("ok ") + kEmail);
    }

    // Log Out forgets the session: the start after it shows the welcome screen.
    void logOutIsRemembered()
    {
        {
            auto run = start();
            RUN(*run, "wait homeScreen");
            RUN(*run, "click settingsTab");
            RUN(*run, "press logOutButton");
            RUN(*run, "toast Logged Out");
            RUN(*run, "wait welcomeScreen");
        }
        auto run = start();
        RUN(*run, "wait welcomeScreen");
        QCOMPARE(run->run("screen"), QString("ok welcomeScreen 1"));
    }

    // A password changed elsewhere ends the kept session: the start says so on the welcome
    // screen, and the start after that does not try again.
    void aRefusedSessionEndsOnTheWelcomeScreenWithTheReason()
    {
        {
            auto run = start();
            RUN_ALL(*run, signInSteps(kEmail, kPassword));
        }
        changePassword("Another-pass2");
        {
            auto run = start();
            RUN(*run, "toast Signed out: the password was changed or the sign-in has expired. "
                      "Please log in again");
            RUN(*run, "wait welcomeScreen");
            QCOMPARE(run->run("screen"), QString("ok welcomeScreen 1"));
        }
        auto run = start();
        RUN(*run, "wait welcomeScreen");
        RUN(*run, "quiet");
    }

    // A password changed elsewhere while the program runs: the next call the service refuses
    // ends the session there and then, with the reason, on the welcome screen; the start after
    // it does not try the old session again.
    void aSessionRefusedWhileRunningEndsOnTheWelcomeScreen()
    {
        {
            auto run = start();
            RUN_ALL(*run, signInSteps(kEmail, "Another-pass2"));
            changePassword("Third-pass3");
            // The settings page asks the service for the account's figures at once.
            RUN(*run, "click settingsTab");
            RUN(*run, "toast Signed out: the password was changed or the sign-in has expired. "
                      "Please log in again");
            RUN(*run, "wait welcomeScreen");
            QCOMPARE(run->run("screen"), QString("ok welcomeScreen 1"));
        }
        auto run = start();
        RUN(*run, "wait welcomeScreen");
    }
};

QTEST_MAIN(TestStaySignedIn)
#include "tst_stay_signed_in.moc"

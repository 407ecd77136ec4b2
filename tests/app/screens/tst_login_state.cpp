// The sign-in screen's state without a window: its modes, and its three operations against a
// real quillory-server.
#include "module_fixture.h"

#include "desktop/desktop_integration.h"
#include "login_password_state.h"
#include "login_state.h"
#include "sync/auto_sync.h"

#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

// Drives LoginState as the screen would: inputs are filled, a mode is chosen and act() is called,
// or an operation is called directly with its arguments. The outcome is read from toasts, console
// lines, the stored flag and key source, and the codes the server holds. One ModuleFixture serves
// all tests, and the signed-in user belongs to the whole process, so init() puts both back before
// each test and data row. Fresh addresses keep the accounts apart on the server, and results come
// through the event loop, hence the waiting checks.
const QString kCreate = "Create Account";
const QString kSignIn = "Sign In";
const QString kReset = "Reset Password";

// A delay that waits for the test to let it pass.
struct ManualDelay
{
    // Keeps every delay that was asked for, also after its callback has run, while pending holds
    // only the callbacks still waiting.
    QList<std::chrono::milliseconds> requested;
    QList<std::function<void()>> pending;

    LoginState::Delay function()
    {
        // The function holds a pointer to this object, so the ManualDelay must outlive the
        // LoginState that is given it. The test declares it first, and locals are destroyed in
        // reverse order.
        return [this](std::chrono::milliseconds delay, std::function<void()> then) {
            requested << delay;
            pending << std::move(then);
        };
    }
    void elapse()
    {
        // The list is emptied before the callbacks run. One that asks for another delay then adds
        // to the new list, without disturbing this loop or being run in the same call.
        const auto due = std::exchange(pending, {});
        for (const auto &then : due)
            then();
    }
};

} // namespace

class TestLoginState : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    // Raised before each use, so an address never comes twice and an account from one test cannot
    // exist in the next.
    int serial = 0;

    std::string freshEmail() { return "user" + std::to_string(++serial) + "@example.com"; }

private slots:
    void initTestCase() { f = std::make_unique<ModuleFixture>(); }
    void cleanupTestCase() { f.reset(); }
    void init()
    {
        // Signing out comes first, so whatever it records is cleared along with the rest.
        f->signOut();
        f->toasts.clear();
        f->unhandled.clear();
        f->secrets->value.clear();
        // One test makes the secret store refuse writes; left on, that would break every later
        // sign-in that stores its key source.
        f->secrets->failWrites = false;
        f->secrets->writes = 0;
        // An invalid value and not false, so that tests can tell with isValid() that a failed
        // sign-in wrote no flag at all.
        f->prefs->setValue("loggedIn", QVariant());
    }

    void modesFollowTheLinks_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("label");
        // The label is "create" in lower case only on a new screen; after two switches the same
        // mode says "Create".
        QTest::newRow("new screen") << QStringList{} << kCreate << "Have an Account?"
                                    << "create";
        QTest::newRow("switch") << QStringList{"switch"} << kSignIn << "Don't have an Account?"
                                << "Login";
        QTest::newRow("switch twice")
            << QStringList{"switch", "switch"} << kCreate << "Have an Account?"
            << "Create";
        QTest::newRow("reset link")
            << QStringList{"switch", "reset"} << kReset << "Know your password?"
            << "Reset";
        // Leaving the reset mode leads to signing in, not back to creating an account, whatever
        // came before.
        QTest::newRow("switch from reset")
            << QStringList{"switch", "reset", "switch"} << kSignIn << "Don't have an Account?"
            << "Login";
        QTest::newRow("reset, sign in, create")
            << QStringList{"switch", "reset", "switch", "switch"} << kCreate << "Have an Account?"
            << "Create";
    }

    void modesFollowTheLinks()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, title);
        QFETCH(QString, prompt);
        QFETCH(QString, label);
        LoginState state;
        // The password and its confirmation differ, so a mode change that copied one into the
        // other would show below.
        state.setEmail("a@example.com");
        state.setPassword("Secret 1");
        state.setConfirmation("Secret 2");
        QSignalSpy changed(&state, &LoginState::modeChanged);
        for (const QString &event : events) {
            if (event == "switch")
                state.switchMode();
            else
                state.showResetPassword();
        }
        // Each event gives exactly one signal: "switch, reset, switch, switch" passes through Sign
        // In, Reset Password and Sign In to Create Account and counts 4.
        QCOMPARE(changed.count(), events.size());
        QCOMPARE(state.modeTitle(), title);
        QCOMPARE(state.switchPrompt(), prompt);
        QCOMPARE(state.actionLabel(), label);
        // No mode change touches an input, shown or hidden.
        QCOMPARE(state.email(), "a@example.com");
        QCOMPARE(state.password(), "Secret 1");
        QCOMPARE(state.confirmation(), "Secret 2");
    }

    void eyeFlipsTheHiddenFlag()
    {
        // Each object starts hidden and keeps its own flag, so a new one never shows a password.
        LoginPasswordState eye;
        QVERIFY(eye.hidden());
        eye.toggle();
        QVERIFY(!eye.hidden());
        eye.toggle();
        QVERIFY(eye.hidden());
    }

    void differentConfirmationSendsNothing_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        // The comparison is exact: neither letter case nor a blank at the end is forgiven.
        QTest::newRow("letter case") << "Secret-pass1"
                                     << "secret-pass1";
        QTest::newRow("trailing blank") << "Secret-pass1"
                                        << "Secret-pass1 ";
        QTest::newRow("empty confirmation") << "Secret-pass1"
                                            << "";
    }

    void differentConfirmationSendsNothing()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        const std::string email = freshEmail();
        LoginState state;
        state.setEmail(QString::fromStdString(email));
        state.setPassword(password);
        state.setConfirmation(confirmation);
        state.act();
        QTRY_COMPARE(f->toastTexts(), QStringList{"Passwords don't match"});
        // The toast is already there; the pause gives a request sent by mistake time to answer
        // with a second one.
        QTest::qWait(300);
        QCOMPARE(f->toastTexts(), QStringList{"Passwords don't match"});
        QCOMPARE(state.modeTitle(), kCreate);
        QVERIFY(!FirebaseAuth::instance().currentUser());
        // Asked of the server as well, because an account could have been made there without a
        // user being signed in here.
        QVERIFY(!f->accountExists(email, password.toStdString()));
    }

    void createAccountSetsUpTheUserAndMailsTheCode()
    {
        const std::string email = freshEmail();
        LoginState state;
        state.setEmail(QString::fromStdString(email));
        state.setPassword("Secret-pass1");
        state.setConfirmation("Secret-pass1");
        state.act();
        QTRY_COMPARE(f->toastTexts(),
                     QStringList{"Account Created, please verify email and login"});
        // Success moves the form to signing in and keeps address and password, so the user can go
        // on from the same form after verifying.
        QCOMPARE(state.modeTitle(), kSignIn);
        QCOMPARE(state.actionLabel(), "Login");
        QCOMPARE(state.email(), QString::fromStdString(email));
        QCOMPARE(state.password(), "Secret-pass1");
        QTRY_COMPARE(f->pendingCodes(email, "VERIFY_EMAIL"), 1);

        // The settings document of a new account.
        const TestUser user = f->server.signIn(email, "Secret-pass1");
        const HttpResponse doc =
            httpRequest(f->server.port(), "GET",
                        "/v1/projects/" + f->server.projectId() +
                            "/databases/(default)/documents/users/" + user.localId,
                        {{"authorization", "Bearer " + user.idToken}});
        QCOMPARE(doc.status, 200);
        const auto fields = nlohmann::json::parse(doc.body).at("fields");
        // The exact count catches a field added to new accounts without a change here.
        QCOMPARE(fields.size(), 3u);
        QCOMPARE(fields.at("storageUsed").at("doubleValue").get<double>(), 0.0);
        QCOMPARE(fields.at("autoPaste").at("booleanValue").get<bool>(), false);
        QCOMPARE(fields.at("autoDeleteWhenFull").at("booleanValue").get<bool>(), true);
        // Checked again at the end: setting up the document and the mail must not add a toast of
        // their own.
        QCOMPARE(f->toastTexts().size(), 1);
    }

    void closingTheScreenLetsTheAccountWorkFinish()
    {
        // The back control may close the screen while an operation waits: what does not need
        // the screen (the settings document, the mail, the stored values) still happens.
        const std::string created = freshEmail();
        auto state = std::make_unique<LoginState>();
        // The state is destroyed on the next line, before the event loop can deliver any answer,
        // so all the work after the first request happens without it.
        state->createAccount(QString::fromStdString(created), "Secret-pass1");
        state.reset();
        QTRY_COMPARE(f->pendingCodes(created, "VERIFY_EMAIL"), 1);
        const TestUser user = f->server.signIn(created, "Secret-pass1");
        const HttpResponse doc =
            httpRequest(f->server.port(), "GET",
                        "/v1/projects/" + f->server.projectId() +
                            "/databases/(default)/documents/users/" + user.localId,
                        {{"authorization", "Bearer " + user.idToken}});
        QCOMPARE(doc.status, 200);

        const std::string verified = freshEmail();
        f->server.createVerifiedUser(verified, "Secret-pass1");
        state = std::make_unique<LoginState>();
        state->login(QString::fromStdString(verified), "Secret-pass1");
        state.reset();
        // This state's inputs were never filled, so with the screen gone the key source comes from
        // the password passed to login(). While the screen lives, the input at that moment counts,
        // as keySourceComesFromThePasswordInputAtThatMoment shows.
        QTRY_COMPARE(f->secrets->value, Encrypt::makeKeySource("Secret-pass1"));
        QCOMPARE(f->prefs->value("loggedIn").toBool(), true);
    }

    void createAccountFailures_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QString>("console");
        // An empty address in these rows means a fresh one, chosen when the test runs.
        QTest::newRow("weak-password") << false << ""
                                       << "abc"
                                       << "Error: password to weak"
                                       << "The password provided is too weak.";
        QTest::newRow("email-already-in-use") << true << ""
                                              << "Secret-pass1"
                                              << "Error: the account already exists for that email"
                                              << "The account already exists for that email.";
        // This failure has no wording of its own: the service's message follows "Error:" without a
        // space, and nothing goes to the console.
        QTest::newRow("invalid-email") << false << "not an address"
                                       << "Secret-pass1"
                                       << "Error:The email address is badly formatted."
                                       << "";
    }

    void createAccountFailures()
    {
        QFETCH(bool, existing);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, toast);
        QFETCH(QString, console);
        if (email.isEmpty())
            email = QString::fromStdString(freshEmail());
        // The existing account has another password, so the attempt cannot pass as a sign-in to
        // it.
        if (existing)
            f->server.signUp(email.toStdString(), "Other-pass1");
        LoginState state;
        // Capturing starts before act(), so the lines compared below belong to this attempt.
        ConsoleCapture out;
        state.setEmail(email);
        state.setPassword(password);
        state.setConfirmation(password);
        state.act();
        QTRY_COMPARE(f->toastTexts(), QStringList{toast});
        QCOMPARE(out.lines(), console.isEmpty() ? QStringList{} : QStringList{console});
        // A failed attempt stays in the create mode, where only success moves on, and it sends no
        // mail.
        QCOMPARE(state.modeTitle(), kCreate);
        QCOMPARE(f->pendingCodes(email.toStdString(), "VERIFY_EMAIL"), 0);
    }

    void verifiedSignInStoresTheFlagAndKeySource()
    {
        const std::string email = freshEmail();
        f->server.createVerifiedUser(email, "Secret-pass1");
        LoginState state;
        QSignalSpy signedIn(&state, &LoginState::signedIn);
        state.switchMode();
        state.setEmail(QString::fromStdString(email));
        state.setPassword("Secret-pass1");
        state.act();
        QTRY_COMPARE(signedIn.count(), 1);
        // The toast is awaited on its own, so the test does not depend on whether it comes before
        // or after the signal.
        QTRY_COMPARE(f->toastTexts(), QStringList{"Logged In"});
        QCOMPARE(f->prefs->value("loggedIn").toBool(), true);
        QCOMPARE(f->secrets->value, Encrypt::makeKeySource("Secret-pass1"));
        QVERIFY(f->unhandled.isEmpty());
    }

    // Creating an account signs it in; the sign-in after the verification on the same form is
    // of the same user, and reads the account's switch all the same, as a start would.
    void theSignInAfterCreatingTheAccountReadsTheSwitch()
    {
        // The sync object belongs to the process and not to this state, so it outlasts both
        // sign-ins and could keep an old value.
        AutoSync *sync = DesktopIntegration::instance()->sync();
        const std::string email = freshEmail();
        LoginState state;
        state.setEmail(QString::fromStdString(email));
        state.setPassword("Secret-pass1");
        state.setConfirmation("Secret-pass1");
        state.act();
        QTRY_COMPARE(f->pendingCodes(email, "VERIFY_EMAIL"), 1);
        QCOMPARE(state.mode(), LoginState::Mode::SignIn);
        // New accounts start with autoPaste false, which makes the later change to true visible.
        QVERIFY(!sync->autoPaste());

        // Another computer of the account turns Auto Paste on meanwhile.
        f->server.verifyEmail(email);
        const TestUser user = f->server.signIn(email, "Secret-pass1");
        // The update mask limits the write to autoPaste. Without it a PATCH replaces the whole
        // document, and storageUsed and autoDeleteWhenFull would be lost.
        const HttpResponse patched = httpRequest(
            f->server.port(), "PATCH",
            "/v1/projects/" + f->server.projectId() + "/databases/(default)/documents/users/" +
                user.localId + "?updateMask.fieldPaths=autoPaste",
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            R"({"fields":{"autoPaste":{"booleanValue":true}}})");
        QCOMPARE(patched.status, 200);

        QSignalSpy signedIn(&state, &LoginState::signedIn);
        // The form is in sign-in mode with its inputs kept from the creation, so the same call now
        // signs in.
        state.act();
        QTRY_COMPARE(signedIn.count(), 1);
        QTRY_VERIFY(sync->autoPaste());
    }

    void keySourceComesFromThePasswordInputAtThatMoment()
    {
        const std::string email = freshEmail();
        f->server.createVerifiedUser(email, "Secret-pass1");
        LoginState state;
        QSignalSpy signedIn(&state, &LoginState::signedIn);
        state.login(QString::fromStdString(email), "Secret-pass1");
        // Runs before the event loop can deliver the answer. The account is signed in with the
        // argument, but the key source is made from whatever the input holds when the answer
        // comes.
        state.setPassword("typed meanwhile");
        QTRY_COMPARE(signedIn.count(), 1);
        QCOMPARE(f->secrets->value, Encrypt::makeKeySource("typed meanwhile"));
    }

    void keySourceFailureLeavesTheScreen()
    {
        const std::string email = freshEmail();
        f->server.createVerifiedUser(email, "Secret-pass1");
        f->secrets->failWrites = true;
        LoginState state;
        QSignalSpy signedIn(&state, &LoginState::signedIn);
        state.login(QString::fromStdString(email), "Secret-pass1");
        QTRY_COMPARE(f->unhandled.size(), 1);
        // The failure reaches the handler for unhandled errors instead of a toast of its own.
        QVERIFY(f->unhandled.first().contains("the keyring is locked"));
        // The flag is written before the key source, so it stays true although the second write
        // fails.
        QCOMPARE(f->prefs->value("loggedIn").toBool(), true);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Logged In"});
        QTest::qWait(100);
        // The signal waits for the key source to be stored, so a failed write means the screen is
        // never told to close, in spite of the "Logged In" toast.
        QCOMPARE(signedIn.count(), 0);
    }

    void unverifiedSignInMailsAgainAfterThirtySeconds()
    {
        const std::string email = freshEmail();
        // The account is made directly at the server, which sends no verification mail, so the
        // count of codes starts at 0.
        f->server.signUp(email, "Secret-pass1");
        ManualDelay delay;
        LoginState state;
        // Has to be in place before login(), or the test would wait out the real thirty seconds.
        state.setDelay(delay.function());
        QSignalSpy signedIn(&state, &LoginState::signedIn);
        state.switchMode();
        state.login(QString::fromStdString(email), "Secret-pass1");
        QTRY_COMPARE(delay.requested.size(), 1);
        QCOMPARE(delay.requested.first(), std::chrono::milliseconds(30'000));
        QTRY_COMPARE(f->toastTexts(), QStringList{"Error: Email not verified, please check email"});
        // The delay has been asked for but not passed, so no mail may have gone out yet.
        QCOMPARE(f->pendingCodes(email, "VERIFY_EMAIL"), 0);

        delay.elapse();
        QTRY_COMPARE(f->pendingCodes(email, "VERIFY_EMAIL"), 1);
        QTest::qWait(100);
        // The mail goes out quietly: the first toast remains the only one.
        QCOMPARE(f->toastTexts().size(), 1);
        QCOMPARE(signedIn.count(), 0);
        QCOMPARE(state.modeTitle(), kSignIn);
        QVERIFY(!f->prefs->value("loggedIn").isValid());
        // Counts writes rather than looking at the value, so even storing an empty secret would be
        // noticed.
        QCOMPARE(f->secrets->writes, 0);
        // Still signed in with the service: nothing here signs the account out.
        QVERIFY(FirebaseAuth::instance().currentUser().has_value());
    }

    void loginFailures_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accountExists");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // The server protects against e-mail enumeration: both give the same answer.
        const QString invalid = "The supplied auth credential is incorrect, malformed or has "
                                "expired.";
        QTest::newRow("wrong password") << "Wrong-pass1" << true << "invalid-credential" << invalid;
        QTest::newRow("no such account")
            << "Secret-pass1" << false << "invalid-credential" << invalid;
        // The account exists here, so the answer is about the missing password alone and has a
        // code of its own.
        QTest::newRow("empty password") << "" << true << "missing-password"
                                        << "A non-empty password must be provided.";
    }

    void loginFailures()
    {
        QFETCH(QString, password);
        QFETCH(bool, accountExists);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const std::string email = freshEmail();
        if (accountExists)
            f->server.createVerifiedUser(email, "Secret-pass1");
        LoginState state;
        QSignalSpy signedIn(&state, &LoginState::signedIn);
        ConsoleCapture out;
        state.login(QString::fromStdString(email), password);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Error:" + message});
        // The console line carries the code in brackets, while the toast shows the message without
        // it.
        QCOMPARE(out.lines(), QStringList{"[" + code + "] " + message});
        QCOMPARE(signedIn.count(), 0);
        // An invalid value shows that the flag was never written, not merely that it was set to
        // false.
        QVERIFY(!f->prefs->value("loggedIn").isValid());
    }

    void resetPassword_data()
    {
        QTest::addColumn<bool>("accountExists");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("toast");
        QTest::newRow("sent") << true << ""
                              << "Reset password email sent";
        QTest::newRow("badly formatted") << false << "no address"
                                         << "Error:The email address is badly formatted.";
        // With e-mail enumeration protection the answer does not tell; no mail goes out.
        QTest::newRow("no such account") << false << ""
                                         << "Reset password email sent";
    }

    void resetPassword()
    {
        QFETCH(bool, accountExists);
        QFETCH(QString, email);
        QFETCH(QString, toast);
        // Empty stands for a fresh address, and whether an account exists for it depends on the
        // row.
        if (email.isEmpty())
            email = QString::fromStdString(freshEmail());
        if (accountExists)
            f->server.createVerifiedUser(email.toStdString(), "Secret-pass1");
        LoginState state;
        state.switchMode();
        state.showResetPassword();
        state.setEmail(email);
        ConsoleCapture out;
        state.act();
        QTRY_COMPARE(f->toastTexts(), QStringList{toast});
        // Unlike a failed sign-in, a failed reset prints nothing.
        QCOMPARE(out.lines(), QStringList{});
        // The mode stays on reset whether or not the request succeeds.
        QCOMPARE(state.modeTitle(), kReset);
        // The toast is the same with and without an account, so only the server's codes tell the
        // two apart: 1 if the account exists, 0 if not.
        QCOMPARE(f->pendingCodes(email.toStdString(), "PASSWORD_RESET"), accountExists ? 1 : 0);
    }
};

QTEST_MAIN(TestLoginState)
#include "tst_login_state.moc"

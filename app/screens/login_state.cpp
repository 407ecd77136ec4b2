#include "login_state.h"

#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "cloud/sign_in_session.h"
#include "desktop/desktop_integration.h"
#include "module_context.h"
#include "platform/preferences.h"
#include "sync/auto_sync.h"
#include "toasts.h"

#include <QTimer>

namespace quillory {

namespace {

const QString kError = QStringLiteral("Error:");

void defaultDelay(std::chrono::milliseconds delay, std::function<void()> then)
{
    // Not tied to the screen: the mail goes out even when the screen has been closed meanwhile.
    QTimer::singleShot(delay, std::move(then));
}

void printLine(const QString &line)
{
    ModuleContext::current().printLine(line);
}

QString messageOf(const FirebaseError &error)
{
    return QString::fromStdString(error.message);
}

// A sign-in's authentication failures: the message for the user, the whole error for the console.
void loginFailed(const AuthError &error)
{
    printLine(QString::fromUtf8(error.what()));
    Toasts::show(kError + messageOf(error));
}

// An unverified account: the mail goes out again after a while, to that account only.
void resendVerification(const QString &uid)
{
    // If another account has signed in since, that account is not the one waiting for it.
    const auto current = FirebaseAuth::instance().currentUser();
    if (!current || current->uid != uid)
        return printLine(QStringLiteral(
            "Verification mail not sent again: that account is no longer signed in"));
    FirebaseAuth::instance().sendEmailVerification([](std::optional<AuthError> error) {
        if (error)
            loginFailed(*error);
    });
}

} // namespace

LoginState::LoginState(QObject *parent)
    : QObject(parent)
    , m_gateway(new FirebaseManager(this))
    , m_delay(defaultDelay)
{}

LoginState::~LoginState() = default;

void LoginState::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    emit emailChanged();
}

void LoginState::setPassword(const QString &password)
{
    if (password == m_password)
        return;
    m_password = password;
    emit passwordChanged();
}

void LoginState::setConfirmation(const QString &confirmation)
{
    if (confirmation == m_confirmation)
        return;
    m_confirmation = confirmation;
    emit confirmationChanged();
}

QString LoginState::modeTitle() const
{
    switch (m_mode) {
    case Mode::CreateAccount:
        return kCreateAccount;
    case Mode::SignIn:
        return kSignIn;
    case Mode::ResetPassword:
        return kResetPassword;
    }
    return {};
}

QString LoginState::switchPrompt() const
{
    switch (m_mode) {
    case Mode::CreateAccount:
        return QStringLiteral("Have an Account?");
    case Mode::SignIn:
        return QStringLiteral("Don't have an Account?");
    case Mode::ResetPassword:
        return QStringLiteral("Know your password?");
    }
    return {};
}

QString LoginState::actionLabel() const
{
    switch (m_mode) {
    case Mode::CreateAccount:
        return m_firstMode ? QStringLiteral("create") : QStringLiteral("Create");
    case Mode::SignIn:
        return QStringLiteral("Login");
    case Mode::ResetPassword:
        return QStringLiteral("Reset");
    }
    return {};
}

void LoginState::setMode(Mode mode)
{
    m_mode = mode;
    m_firstMode = false;
    emit modeChanged();
}

void LoginState::switchMode()
{
    setMode(m_mode == Mode::SignIn ? Mode::CreateAccount : Mode::SignIn);
}

void LoginState::showResetPassword()
{
    setMode(Mode::ResetPassword);
}

void LoginState::act()
{
    switch (m_mode) {
    case Mode::SignIn:
        return login(m_email, m_password);
    case Mode::CreateAccount:
        // Compared exactly: a difference in case or a trailing blank is a different password.
        if (m_password == m_confirmation)
            return createAccount(m_email, m_password);
        return Toasts::show(QStringLiteral("Passwords don't match"));
    case Mode::ResetPassword:
        return resetPassword(m_email);
    }
}

void LoginState::login(const QString &email, const QString &password)
{
    QPointer<LoginState> self(this);
    FirebaseAuth::instance().signInWithEmailAndPassword(
        email, password, [self, password, delay = m_delay](Result<AuthUser, AuthError> result) {
            if (!result.ok())
                return loginFailed(result.error());
            if (!result.value().emailVerified) {
                Toasts::show(QStringLiteral("Error: Email not verified, please check email"));
                return delay(kVerificationResendDelay,
                             [uid = result.value().uid] { resendVerification(uid); });
            }
            Toasts::show(QStringLiteral("Logged In"));
            // The account may have been signed in already (the form that created it did): the
            // switch is read again all the same, as at a start.
            if (ModuleContext::current().desktop)
                DesktopIntegration::instance()->sync()->signedIn();
            storeSignedInFlag(self, password);
        });
}

// The flag the next launch reads to open the tab frame at once.
void LoginState::storeSignedInFlag(QPointer<LoginState> self, const QString &password)
{
    Preferences *preferences = Preferences::instance();
    if (!preferences)
        return reportUnhandledError(QStringLiteral("The preferences store is not available"));
    preferences->setBool("loggedIn", true, [self, password](bool written) {
        if (!written)
            return reportUnhandledError(
                QStringLiteral("The sign-in flag could not be written to the preferences"));
        // The key source comes from what the password input holds now; once the screen is gone,
        // from the password that signed in.
        storeKeySource(self, self ? self->m_password : password);
    });
}

// The key source made from the password, in the protected store; the screen then hands over.
void LoginState::storeKeySource(QPointer<LoginState> self, const QString &password)
{
    Encrypt::createKeySource(password, [self, password](std::optional<QString> error) {
        if (error)
            return reportUnhandledError(QStringLiteral("The key source could not be stored: ") +
                                        *error);
        storeFileKey(self, password);
    });
}

// The file key beside the key source, before the tab frame shows: the first paste may be a file.
void LoginState::storeFileKey(QPointer<LoginState> self, const QString &password)
{
    const auto user = FirebaseAuth::instance().currentUser();
    if (!user)
        return reportUnhandledError(QStringLiteral("The file key needs a signed-in user"));
    Encrypt::createFileKey(password, user->uid, [self](std::optional<QString> error) {
        if (error)
            return reportUnhandledError(QStringLiteral("The file key could not be stored: ") +
                                        *error);
        // The next start goes on signed in. Not kept (no protected store): the person signs in
        // again then, as before; this sign-in stands either way.
        SignInSession::keep([self](std::optional<QString>) {
            if (self)
                emit self->signedIn();
        });
    });
}

void LoginState::createAccount(const QString &email, const QString &password)
{
    QPointer<LoginState> self(this);
    // One handler for every step, as the steps after the account's creation report the same way.
    auto fail = [](const FirebaseError &error) {
        if (!dynamic_cast<const AuthError *>(&error)) {
            Toasts::show(kError + QString::fromUtf8(error.what()));
        } else if (error.code == "weak-password") {
            printLine(QStringLiteral("The password provided is too weak."));
            Toasts::show(QStringLiteral("Error: password to weak"));
        } else if (error.code == "email-already-in-use") {
            printLine(QStringLiteral("The account already exists for that email."));
            Toasts::show(QStringLiteral("Error: the account already exists for that email"));
        } else {
            Toasts::show(kError + messageOf(error));
        }
    };
    FirebaseAuth::instance().createUserWithEmailAndPassword(
        email, password, [self, fail](Result<AuthUser, AuthError> result) {
            if (!result) {
                fail(result.error());
                return;
            }
            Toasts::show(QStringLiteral("Account Created, please verify email and login"));
            if (self)
                self->setMode(Mode::SignIn);

            // The settings document and the mail do not need the screen: when it has been
            // closed meanwhile, a gateway of their own does the setting-up.
            FirebaseManager *gateway = self ? self->m_gateway.data() : nullptr;
            if (!gateway)
                gateway = new FirebaseManager;
            const bool ownGateway = !self;
            gateway->setUpNewUser([gateway, ownGateway, fail] {
                if (ownGateway)
                    gateway->deleteLater();
                FirebaseAuth::instance().sendEmailVerification(
                    [fail](std::optional<AuthError> error) {
                        if (error)
                            fail(*error);
                    });
            });
        });
}

void LoginState::resetPassword(const QString &email)
{
    FirebaseAuth::instance().sendPasswordResetEmail(email, [](std::optional<AuthError> error) {
        if (error) {
            Toasts::show(kError + messageOf(*error));
            return;
        }
        Toasts::show(QStringLiteral("Reset password email sent"));
    });
}

} // namespace quillory

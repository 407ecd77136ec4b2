#include "login_state.h"

#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "platform/preferences.h"
#include "toasts.h"

#include <QTimer>

#include <iostream>

namespace quillory {

namespace {

const QString kError = QStringLiteral("Error:");

void defaultDelay(std::chrono::milliseconds delay, std::function<void()> then)
{
    // Not tied to the screen: the mail goes out even when the screen has been closed meanwhile.
    QTimer::singleShot(delay, std::move(then));
}

QString messageOf(const FirebaseError &error)
{
    return QString::fromStdString(error.message);
}

// A sign-in's authentication failures: the message for the user, the whole error for the console.
void loginFailed(const AuthError &error)
{
    std::cout << error.what() << std::endl;
    Toasts::show(kError + messageOf(error));
}

} // namespace

LoginState::LoginState(QObject *parent)
    : QObject(parent)
    , m_gateway(new FirebaseManager(this))
    , m_delay(defaultDelay)
{
    // Only the very first Create Account mode labels its button in lower case.
    setMode(kCreateAccount, QStringLiteral("Have an Account?"), QStringLiteral("create"));
}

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

void LoginState::setMode(const QString &title, const QString &prompt, const QString &label)
{
    m_modeTitle = title;
    m_switchPrompt = prompt;
    m_actionLabel = label;
    emit modeChanged();
}

void LoginState::showSignIn()
{
    setMode(kSignIn, QStringLiteral("Don't have an Account?"), QStringLiteral("Login"));
}

void LoginState::showCreateAccount()
{
    setMode(kCreateAccount, QStringLiteral("Have an Account?"), QStringLiteral("Create"));
}

void LoginState::switchMode()
{
    if (m_modeTitle == kSignIn)
        showCreateAccount();
    else
        showSignIn();
}

void LoginState::showResetPassword()
{
    setMode(kResetPassword, QStringLiteral("Know your password?"), QStringLiteral("Reset"));
}

void LoginState::act()
{
    if (m_modeTitle == kSignIn) {
        login(m_email, m_password);
    } else if (m_modeTitle == kCreateAccount) {
        // Compared exactly: a difference in case or a trailing blank is a different password.
        if (m_password == m_confirmation)
            createAccount(m_email, m_password);
        else
            Toasts::show(QStringLiteral("Passwords don't match"));
    } else if (m_modeTitle == kResetPassword) {
        resetPassword(m_email);
    }
}

void LoginState::login(const QString &email, const QString &password)
{
    QPointer<LoginState> self(this);
    const Delay delay = m_delay;
    FirebaseAuth::instance().signInWithEmailAndPassword(
        email, password, [self, password, delay](Result<AuthUser, AuthError> result) {
            if (!result) {
                loginFailed(result.error());
                return;
            }
            const AuthUser user = result.value();
            if (!user.emailVerified) {
                Toasts::show(QStringLiteral("Error: Email not verified, please check email"));
                delay(kVerificationResendDelay, [uid = user.uid] {
                    // The mail goes to the account that signed in; if another one has signed in
                    // since, that account is not the one waiting for it.
                    const auto current = FirebaseAuth::instance().currentUser();
                    if (!current || current->uid != uid) {
                        std::cout << "Verification mail not sent again: that account is no "
                                     "longer signed in"
                                  << std::endl;
                        return;
                    }
                    FirebaseAuth::instance().sendEmailVerification(
                        [](std::optional<AuthError> error) {
                            if (error)
                                loginFailed(*error);
                        });
                });
                return;
            }

            Toasts::show(QStringLiteral("Logged In"));
            Preferences *preferences = Preferences::instance();
            if (!preferences) {
                reportUnhandledError(QStringLiteral("The preferences store is not available"));
                return;
            }
            preferences->setBool("loggedIn", true, [self, password](bool written) {
                if (!written) {
                    reportUnhandledError(
                        QStringLiteral("The sign-in flag could not be written to the preferences"));
                    return;
                }
                // The key source comes from what the password input holds now; once the screen
                // is gone, from the password that signed in.
                const QString current = self ? self->m_password : password;
                Encrypt::createKeySource(current, [self](std::optional<QString> error) {
                    if (error) {
                        reportUnhandledError(
                            QStringLiteral("The key source could not be stored: ") + *error);
                        return;
                    }
                    if (self)
                        emit self->signedIn();
                });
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
            std::cout << "The password provided is too weak." << std::endl;
            Toasts::show(QStringLiteral("Error: password to weak"));
        } else if (error.code == "email-already-in-use") {
            std::cout << "The account already exists for that email." << std::endl;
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
                self->showSignIn();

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

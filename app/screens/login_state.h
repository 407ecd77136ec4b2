#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

namespace quillory {

class FirebaseManager;

// State of the sign-in screen: the mode (create an account, sign in, ask for a reset mail), the
// three inputs, which outlive every mode change, and the three operations. The screen's QML only
// lays this out; every decision is made here.
class LoginState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(QString modeTitle READ modeTitle NOTIFY modeChanged)
    Q_PROPERTY(QString switchPrompt READ switchPrompt NOTIFY modeChanged)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY modeChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(
        QString confirmation READ confirmation WRITE setConfirmation NOTIFY confirmationChanged)
public:
    enum class Mode
    {
        CreateAccount,
        SignIn,
        ResetPassword
    };
    Q_ENUM(Mode)

    static constexpr auto kCreateAccount = "Create Account";
    static constexpr auto kSignIn = "Sign In";
    static constexpr auto kResetPassword = "Reset Password";
    // How long an unverified sign-in waits before it sends the verification mail again.
    static constexpr std::chrono::milliseconds kVerificationResendDelay{30'000};

    // Runs `then` once `delay` has passed, on the UI thread. Tests put a clock of their own here.
    using Delay = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

    explicit LoginState(QObject *parent = nullptr);
    ~LoginState() override;

    Mode mode() const { return m_mode; }
    QString modeTitle() const;
    QString switchPrompt() const;
    QString actionLabel() const;

    QString email() const { return m_email; }
    void setEmail(const QString &email);
    QString password() const { return m_password; }
    void setPassword(const QString &password);
    QString confirmation() const { return m_confirmation; }
    void setConfirmation(const QString &confirmation);

    void setDelay(Delay delay) { m_delay = std::move(delay); }

    // The switch link: Sign In leads to Create Account, every other mode to Sign In.
    Q_INVOKABLE void switchMode();
    // The "Reset Password" link, offered in the Sign In mode only.
    Q_INVOKABLE void showResetPassword();
    // The action button, by the mode at the moment of the press.
    Q_INVOKABLE void act();

    Q_INVOKABLE void login(const QString &email, const QString &password);
    Q_INVOKABLE void createAccount(const QString &email, const QString &password);
    Q_INVOKABLE void resetPassword(const QString &email);

signals:
    void modeChanged();
    void emailChanged();
    void passwordChanged();
    void confirmationChanged();
    // A verified sign-in has stored everything: the screen hands over to the tab frame.
    void signedIn();

private:
    void setMode(Mode mode);
    // The steps of a verified sign-in after the authentication, in order; each runs when the one
    // before has succeeded, and a failure ends the sign-in where it happened.
    static void storeSignedInFlag(QPointer<LoginState> self, const QString &password);
    static void storeKeySource(QPointer<LoginState> self, const QString &password);
    static void storeFileKey(QPointer<LoginState> self, const QString &password);

    Mode m_mode = Mode::CreateAccount;
    // Only the very first Create Account mode labels its button in lower case.
    bool m_firstMode = true;
    QString m_email;
    QString m_password;
    QString m_confirmation;
    QPointer<FirebaseManager> m_gateway;
    Delay m_delay;
};

} // namespace quillory

/*
 * Runs the start-up sequence that decides which page the root shows. It initialises the app,
 * clears the Firestore cache, reads the stored flag and, if that is set, tries to resume the kept
 * session; each step starts from the previous one's callback. The result is published in one
 * signal, which also queues another build() that finds the flag set and stops. A handler for
 * sessions refused later is installed at construction.
 */
#include "launch_screen_state.h"

#include "cloud/cloud_state.h"
#include "cloud/firebase_services.h"
#include "module_context.h"
#include "platform/preferences.h"
#include "toasts.h"

#include <QPointer>

namespace quillory {

LaunchServices LaunchServices::firebase()
{
    // The lambdas fill the struct by position, so their order must follow its fields.
    return {[](std::function<void()> done) {
                // The initialisation error is dropped here, so the launch goes on to the next step
                // even after a failure.
                FirebaseApp::initializeApp(ModuleSettings::current().firebaseOptions,
                                           [done](std::optional<FirebaseError>) { done(); });
            },
            [](std::function<void(std::optional<QString>)> done) {
                FirebaseFirestore::instance().clearPersistence(
                    [done](std::optional<FirebaseError> error) {
                        if (error)
                            done(QString::fromUtf8(error->what()));
                        else
                            done(std::nullopt);
                    });
            },
            [](std::function<void(SignInSession::Restored)> done) {
                SignInSession::restore(std::move(done));
            }};
}

LaunchScreenState::LaunchScreenState(QObject *parent)
    : LaunchScreenState(LaunchServices::firebase(), parent)
{}

LaunchScreenState::LaunchScreenState(LaunchServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // Queued, so build() runs from the event loop after the emit in finishLaunch has returned, not
    // inside it.
    connect(this, &LaunchScreenState::launchedChanged, this, &LaunchScreenState::build,
            Qt::QueuedConnection);
    // A session refused while the program runs ends as one refused at launch: the kept session
    // and the signed-in flag are forgotten, a toast says why, the welcome screen opens.
    QPointer<LaunchScreenState> self(this);
    // The handler is held by the shared CloudState and may outlive this object. Forgetting the
    // session and the flag works without it; only the signal needs the QPointer check.
    CloudState::current().sessionEnded = [self](const std::string &code) {
        ModuleContext::current().printLine(QStringLiteral("The sign-in session was refused: %1")
                                               .arg(QString::fromStdString(code)));
        SignInSession::forget();
        if (Preferences *preferences = Preferences::instance())
            preferences->setBool("loggedIn", false, [](bool) {});
        Toasts::show(SignInSession::refusalText(code));
        if (self)
            emit self->sessionRefused();
    };
}

void LaunchScreenState::build()
{
    QPointer<LaunchScreenState> self(this);
    m_services.initializeApp([self] {
        // m_loggedIn is tested for having a value, so a stored false also counts as read.
        // m_launching stops a second build() from starting a parallel launch while the first is
        // still waiting.
        if (self && !self->m_loggedIn && !self->m_launching)
            self->launchPage();
    });
}

void LaunchScreenState::launchPage()
{
    m_launching = true;
    QPointer<LaunchScreenState> self(this);
    // Firestore clears its persistence only while its client is not running, so this comes early
    // in the launch. A failure is logged and does not stop it.
    m_services.clearFirestoreCache([self](std::optional<QString> error) {
        if (error)
            ModuleContext::current().printLine(QStringLiteral("Failed to clear Firestore cache: ") +
                                               *error);
        else
            ModuleContext::current().printLine(
                QStringLiteral("Firestore cache cleared successfully."));
        if (!self)
            return;
        Preferences *preferences = Preferences::instance();
        if (!preferences) {
            // Without a preferences store the launch cannot finish; the root keeps its empty page.
            ModuleContext::current().printLine(
                QStringLiteral("Preferences store is not available; cannot finish launching"));
            return;
        }
        preferences->getBool("loggedIn", [self](std::optional<bool> stored) {
            // A flag that was never stored counts as logged out.
            if (self)
                self->finishLaunch(stored.value_or(false));
        });
    });
}

// A kept session goes on where the person left it; without one (or after Log Out) the welcome
// screen opens.
void LaunchScreenState::finishLaunch(bool loggedIn)
{
    QPointer<LaunchScreenState> self(this);
    // Sets all three members before the signal, since launched, loggedIn and signedIn share it and
    // are read again together.
    const auto finish = [self](bool storedFlag, bool signedIn) {
        if (!self)
            return;
        self->m_signedIn = signedIn;
        self->m_loggedIn = storedFlag;
        self->m_launching = false;
        emit self->launchedChanged();
    };
    if (!m_services.restoreSession)
        return finish(loggedIn, false);
    if (!loggedIn) {
        // Logged out: a session left behind (its removal failed then) is not resumed.
        SignInSession::forget();
        return finish(false, false);
    }
    // A resumed session, confirmed or not, gives loggedIn and signedIn both true. A refused one
    // clears the stored flag, so the next launch takes the logged-out branch above. With none
    // kept, loggedIn stays true while signedIn is false.
    m_services.restoreSession([finish](SignInSession::Restored restored) {
        using Outcome = SignInSession::Outcome;
        switch (restored.outcome) {
        case Outcome::Restored:
        case Outcome::Unconfirmed:
            return finish(true, true);
        case Outcome::Refused:
            Toasts::show(restored.reason);
            if (Preferences *preferences = Preferences::instance())
                preferences->setBool("loggedIn", false, [](bool) {});
            return finish(false, false);
        case Outcome::None:
            return finish(true, false);
        }
    });
}

} // namespace quillory

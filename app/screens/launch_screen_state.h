#pragma once

#include "cloud/sign_in_session.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace quillory {

// What the launch sequence needs from the cloud side: the Firebase facades with the module
// context's project options; tests pass their own.
struct LaunchServices
{
    // Initialises the cloud project's default app; `done` runs whether it succeeded or not.
    std::function<void(std::function<void()> done)> initializeApp;
    // Clears Cloud Firestore's local cache; `done` gets the error text on failure.
    std::function<void(std::function<void(std::optional<QString> error)> done)> clearFirestoreCache;
    // Resumes the sign-in session kept from an earlier run; empty: none is kept.
    std::function<void(std::function<void(SignInSession::Restored)> done)> restoreSession;

    static LaunchServices firebase();
};

// The root's state: the stored sign-in flag, unset until the launch sequence has read it.
class LaunchScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool launched READ launched NOTIFY launchedChanged)
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY launchedChanged)
    // A kept session was resumed: the launch goes straight to the tab frame.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY launchedChanged)
public:
    explicit LaunchScreenState(QObject *parent = nullptr);
    LaunchScreenState(LaunchServices services, QObject *parent = nullptr);

    bool launched() const { return m_loggedIn.has_value(); }
    bool loggedIn() const { return m_loggedIn.value_or(false); }
    bool signedIn() const { return m_signedIn; }

    // Builds the root: starts the project initialisation, after which the launch sequence runs
    // while the flag is unset. Called when mounted and again whenever the flag changes.
    Q_INVOKABLE void build();

signals:
    void launchedChanged();
    // The service refused the running session; a toast has said why. The root shows the welcome
    // screen.
    void sessionRefused();

private:
    void launchPage();
    void finishLaunch(bool loggedIn);

    LaunchServices m_services;
    std::optional<bool> m_loggedIn;
    bool m_launching = false;
    bool m_signedIn = false;
};

} // namespace quillory

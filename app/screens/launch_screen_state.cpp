#include "launch_screen_state.h"

#include "platform/preferences.h"

#include <QPointer>

#include <iostream>

namespace quillory {

LaunchServices &LaunchServices::defaults()
{
    static LaunchServices services{[](std::function<void()> done) { done(); },
                                   [](std::function<void(std::optional<QString>)> done) {
                                       done(QStringLiteral("Cloud Firestore is not available"));
                                   }};
    return services;
}

LaunchScreenState::LaunchScreenState(QObject *parent)
    : LaunchScreenState(LaunchServices::defaults(), parent)
{}

LaunchScreenState::LaunchScreenState(LaunchServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    connect(this, &LaunchScreenState::launchedChanged, this, &LaunchScreenState::build,
            Qt::QueuedConnection);
}

void LaunchScreenState::build()
{
    QPointer<LaunchScreenState> self(this);
    m_services.initializeApp([self] {
        if (self && !self->m_loggedIn && !self->m_launching)
            self->launchPage();
    });
}

void LaunchScreenState::launchPage()
{
    m_launching = true;
    QPointer<LaunchScreenState> self(this);
    m_services.clearFirestoreCache([self](std::optional<QString> error) {
        if (error)
            std::cout << "Failed to clear Firestore cache: " << error->toStdString() << std::endl;
        else
            std::cout << "Firestore cache cleared successfully." << std::endl;
        if (!self)
            return;
        Preferences *preferences = Preferences::instance();
        if (!preferences) {
            // Without a preferences store the launch cannot finish; the root keeps its empty page.
            std::cout << "Preferences store is not available; cannot finish launching" << std::endl;
            return;
        }
        preferences->getBool("loggedIn", [self](std::optional<bool> stored) {
            if (!self)
                return;
            self->m_loggedIn = stored.value_or(false);
            self->m_launching = false;
            emit self->launchedChanged();
        });
    });
}

} // namespace quillory

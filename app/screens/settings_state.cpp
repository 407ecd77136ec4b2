#include "settings_state.h"

#include "sync/auto_sync.h"
#include "cloud/firebase_manager.h"
#include "cloud/sign_in_session.h"
#include "cloud/size_text.h"
#include "desktop/desktop_integration.h"
#include "format_storage.h"
#include "module_context.h"
#include "module_setup.h"
#include "platform/app_info.h"
#include "platform/preferences.h"
#include "platform/url_launcher.h"
#include "toasts.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace quillory {

SettingsState::SettingsState(QObject *parent)
    : QObject(parent)
    , m_gateway(new FirebaseManager(this))
{
    // The account's switches as the sync follows them: moved on another computer, they move
    // here at once.
    AutoSync *sync = DesktopIntegration::instance()->sync();
    connect(sync, &AutoSync::accountSwitchesChanged, this, [this, sync] {
        m_autoPaste = sync->autoPaste();
        if (const auto deleteOld = sync->autoDeleteWhenFull())
            m_autoDeleteWhenFull = *deleteOld;
        emit changed();
    });
    loadVersion();
    loadUserInfo();
    loadStorage();
}

SettingsState::~SettingsState() = default;

QString SettingsState::userEmail() const
{
    return m_gateway->userEmail();
}

DesktopIntegration *SettingsState::desktop() const
{
    return DesktopIntegration::instance();
}

double SettingsState::ringFill() const
{
    if (std::isnan(m_storageFraction))
        return 0;
    return std::clamp(m_storageFraction, 0.0, 1.0);
}

QColor SettingsState::ringColorFor(double storageFraction)
{
    return QColor::fromRgba(storageFraction > 0.9 ? kRingRed : kRingGreen);
}

QString SettingsState::storageLeftText() const
{
    return formatStorage(m_storageLeft);
}

QString SettingsState::planStorageText() const
{
    return formatStorage(m_planStorage);
}

QString SettingsState::pasteLimitText() const
{
    return QString::number(std::trunc(m_pasteLimit) + 0.0, 'f', 0);
}

void SettingsState::loadVersion()
{
    // The lookup answers at once here, but like the other two requests it lands after the
    // screen has been set up, which first shows the empty version.
    QPointer<SettingsState> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->m_version = AppInfo::instance().displayVersion();
        emit self->changed();
    });
}

void SettingsState::loadUserInfo()
{
    QPointer<SettingsState> self(this);
    m_gateway->getUserInfo([self](std::optional<LUser> user) {
        if (!self)
            return;
        // A switch the person has already moved keeps their choice: their write is on its way
        // and this answer may predate it.
        if (!self->m_autoDeleteWhenFullChosen)
            self->m_autoDeleteWhenFull = user ? user->autoDeleteWhenFull : true;
        if (!self->m_autoPasteChosen) {
            self->m_autoPaste = user ? user->autoPaste : false;
            // Another computer may have moved the account's switch since this one last read it.
            AutoSync *sync = DesktopIntegration::instance()->sync();
            if (user && sync->autoPaste() != user->autoPaste)
                sync->setAutoPaste(user->autoPaste);
        }
        emit self->changed();
    });
}

void SettingsState::loadStorage()
{
    QPointer<SettingsState> self(this);
    m_gateway->storageLeft([self](QVariantMap result) {
        if (!self)
            return;
        self->m_storageFraction = result.value("precentLeft", 0.0).toDouble();
        self->m_storageLeft = result.value("storageLeft", 0.0).toDouble();
        self->m_planStorage = result.value("planStorage", 0.0).toDouble();
        self->m_pasteLimit = result.value("pasteLimit", 0.0).toDouble();
        self->m_figuresFailure = result.value("failure").toString();
        self->m_figuresKnown = self->m_figuresFailure.isEmpty();
        emit self->changed();
    });
}

void SettingsState::setAutoDeleteWhenFull(bool value)
{
    m_autoDeleteWhenFull = value;
    m_autoDeleteWhenFullChosen = true;
    emit changed();
    DesktopIntegration::instance()->sync()->chooseAutoDeleteWhenFull(value);
}

void SettingsState::setAutoPaste(bool value)
{
    m_autoPaste = value;
    m_autoPasteChosen = true;
    emit changed();
    // This computer follows the switch at once; the others as their listens of the settings
    // document tell them.
    DesktopIntegration::instance()->sync()->chooseAutoPaste(value);
}

QString SettingsState::deleteAllQuestion(double count)
{
    const QString undone = QStringLiteral(" This cannot be undone.");
    if (count < 0 || std::isnan(count))
        return QStringLiteral("Delete all pastes?") + undone;
    const qint64 n = qint64(count);
    if (n == 1)
        return QStringLiteral("Delete the only paste?") + undone;
    return QStringLiteral("Delete all %1 pastes?").arg(n) + undone;
}

QString SettingsState::deleteAllDetail(double bytes)
{
    if (bytes <= 0 || std::isnan(bytes))
        return {};
    return QStringLiteral("They take %1 of your storage.").arg(sizeText(qint64(bytes)));
}

void SettingsState::askToDeleteAllPastes()
{
    // Counted afresh: pastes may have come and gone since the screen was opened.
    QPointer<SettingsState> self(this);
    m_gateway->pasteLimit([self](QVariantMap limit) {
        if (!self)
            return;
        const bool known = !limit.contains("failure");
        const double count = known ? std::trunc(limit.value("pasteLimit").toDouble() -
                                                limit.value("pastesLeft").toDouble())
                                   : -1;
        if (known && count <= 0) {
            Toasts::show(QStringLiteral("There are no pastes to delete"));
            return;
        }
        const double inUse = self->m_figuresKnown ? self->m_planStorage - self->m_storageLeft : -1;
        emit self->deleteAllPastesAsked(deleteAllQuestion(count), deleteAllDetail(inUse));
    });
}

void SettingsState::deleteAllPastes()
{
    m_gateway->deleteAllPastes([](bool error) {
        Toasts::show(error ? QStringLiteral("Unable to delete all pastes")
                           : QStringLiteral("All Pastes Deleted"));
    });
}

void SettingsState::logOut()
{
    m_gateway->signOut();
    SignInSession::forget();
    Preferences *preferences = Preferences::instance();
    if (!preferences) {
        reportUnhandledError(
            QStringLiteral("Cannot log out: the preferences store is not available"));
        return;
    }
    QPointer<SettingsState> self(this);
    preferences->setBool("loggedIn", false, [self](bool ok) {
        if (!ok) {
            // The account is signed out already; staying in the tab frame would only show a
            // signed-out user's empty pages. The next launch shows the welcome screen anyway.
            ModuleContext::current().printLine(
                QStringLiteral("Could not store the signed-out state in the preferences"));
        }
        // The navigation needs the screen: when the page has gone meanwhile, the user has moved
        // on and the sign-out stands without it.
        if (!self)
            return;
        emit self->loggedOut();
        Toasts::show(QStringLiteral("Logged Out"));
    });
}

void SettingsState::requestAccountDeletion() const
{
    openWebAddress(ModuleSettings::current().accountDeletionUrl);
}

void SettingsState::viewPrivacyPolicy() const
{
    openWebAddress(ModuleSettings::current().privacyPolicyUrl);
}

void SettingsState::viewEula() const
{
    openWebAddress(ModuleSettings::current().eulaUrl);
}

void SettingsState::openWebAddress(const QString &url)
{
    // The console gets the failure as it is; the user, who pressed the button, a short word.
    const auto failed = [url](const QString &error) {
        reportUnhandledError(error);
        Toasts::show(QStringLiteral("Cannot open ") + url);
    };
    UrlLauncher::canLaunch(url, [url, failed](bool can, std::optional<QString> error) {
        if (error)
            return failed(*error);
        if (!can)
            return failed(QStringLiteral("Could not launch ") + url);
        UrlLauncher::launch(url, [url, failed](bool launched, std::optional<QString> error) {
            if (error)
                failed(*error);
            else if (!launched)
                failed(QStringLiteral("Could not launch ") + url);
        });
    });
}

} // namespace quillory

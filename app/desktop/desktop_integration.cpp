/*
 * Connects the program to the desktop around its window. Tray choices and global shortcuts both
 * end in trigger(), which pastes, copies, toggles the sync, shows the window or quits. start()
 * installs the handlers and registers the shortcuts; the setters pass a choice to the preferences
 * or the platform, and changed() then has the properties read again. Platform answers may arrive
 * after the object is gone, so the callbacks that use it hold a QPointer and test it first.
 * Whether closing the window hides it depends on both the stored choice and the tray's presence,
 * and is set again when either changes.
 */
#include "desktop/desktop_integration.h"

#include "sync/auto_sync.h"
#include "cloud/cloud_state.h"
#include "home_state.h"
#include "module_context.h"
#include "platform/desktop.h"
#include "platform/device.h"
#include "platform/preferences.h"
#include "toasts.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QPointer>
#include <QWindow>

namespace quillory {

namespace {

// Without a preferences store, the result is an invalid QVariant, which reads as an empty string
// or false, so callers fall back to their defaults.
QVariant preference(const char *key)
{
    Preferences *preferences = ModuleContext::current().preferences;
    return preferences ? preferences->value(QLatin1String(key)) : QVariant();
}

void setPreference(const char *key, const QVariant &value)
{
    if (Preferences *preferences = ModuleContext::current().preferences) {
        preferences->setValue(QLatin1String(key), value);
        preferences->sync();
    }
}

// The main window, or a window of its own such as a dialog, is active. The tray icon's menu is a
// window of the program too, and is active right after a choice from it: it does not count.
bool mainWindowActive()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        const Qt::WindowType type = window->type();
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen)
            continue;
        if (window->isVisible() && window->isActive())
            return true;
    }
    return false;
}

} // namespace

DesktopIntegration *DesktopIntegration::instance()
{
    ModuleContext &context = ModuleContext::current();
    // The context holds the object under a more general type. The cast below relies on nothing but
    // a DesktopIntegration being put there.
    if (!context.desktop)
        context.desktop = std::make_unique<DesktopIntegration>();
    return static_cast<DesktopIntegration *>(context.desktop.get());
}

// Members are initialised in the order the header declares them, so m_home must stay declared
// before m_sync, which receives it.
DesktopIntegration::DesktopIntegration(QObject *parent)
    : QObject(parent)
    , windowInFront(mainWindowActive)
    , m_home(new HomeState(this))
    , m_sync(new AutoSync(m_home, this))
{
    connect(m_sync, &AutoSync::changed, this, &DesktopIntegration::changed);
    // An empty stored value counts as none, so the default keys apply.
    const auto keys = [](const char *key, const char *fallback) {
        const QString stored = preference(key).toString();
        return stored.isEmpty() ? QString::fromLatin1(fallback) : stored;
    };
    // Filled by position: id, preference key, description, keys, problem. The keys are only wanted
    // at this point; start() asks for them.
    m_send = {kSendClipboard,
              kSendKeysKey,
              QStringLiteral("Send clipboard"),
              keys(kSendKeysKey, kDefaultSendKeys),
              {}};
    m_fetch = {kFetchPaste,
               kFetchKeysKey,
               QStringLiteral("Fetch newest paste"),
               keys(kFetchKeysKey, kDefaultFetchKeys),
               {}};
}

DesktopIntegration::~DesktopIntegration() = default;

void DesktopIntegration::start()
{
    QPointer<DesktopIntegration> self(this);
    // The handlers go in before showTray() below, so they are in place when the icon first
    // appears.
    Tray::onEvents(
        [self](const QString &id) {
            if (self)
                self->trigger(id);
        },
        [self](bool available) {
            if (self)
                self->setTrayAvailable(available);
        });
    GlobalShortcuts::onPressed([self](const QString &id) {
        if (self)
            self->shortcutPressed(id);
    });
    showTray();
    // Until the tray has answered, closing the window ends the program.
    MainWindow::setCloseHides(false);
    // The answer comes through a callback; until then startAtLogin() reads false.
    MainWindow::startAtLogin([self](bool enabled) {
        if (!self || enabled == self->m_startAtLogin)
            return;
        self->m_startAtLogin = enabled;
        emit self->changed();
    });
    // Not stored, because these keys come from the preferences or are the defaults. A default
    // therefore isn't written as if the person had chosen it.
    take(m_send, m_send.keys, false);
    take(m_fetch, m_fetch.keys, false);
    connect(Toasts::instance(), &Toasts::shown, this, &DesktopIntegration::toastShown);
    m_sync->start();
}

void DesktopIntegration::showTray()
{
    // Also run on every change of the pause, to swap the tooltip and the label. The item keeps the
    // id kPauseSync under both labels, so trigger() toggles instead of setting a fixed state.
    QPointer<DesktopIntegration> self(this);
    const bool paused = syncPaused();
    Tray::show(QLatin1String(paused ? kPausedTooltip : kTooltip),
               {{kPaste, QStringLiteral("Paste")},
                {kCopy, QStringLiteral("Copy")},
                {kPauseSync, QLatin1String(paused ? kResumeSyncText : kPauseSyncText)},
                {kShow, QStringLiteral("Show Quillory")},
                {kQuit, QStringLiteral("Quit")}},
               [self](bool shown) {
                   if (self)
                       self->setTrayAvailable(shown);
               });
}

bool DesktopIntegration::syncPaused() const
{
    return m_sync->paused();
}

bool DesktopIntegration::syncNeedsFront() const
{
    return !m_sync->watchesInBackground();
}

QString DesktopIntegration::deviceName() const
{
    return Device::name();
}

void DesktopIntegration::setSyncPaused(bool paused)
{
    // changed() isn't emitted here: it comes through AutoSync::changed, which the constructor
    // forwards.
    if (paused == syncPaused())
        return;
    m_sync->setPaused(paused);
    showTray();
}

bool DesktopIntegration::setDeviceName(const QString &name)
{
    const bool stored = Device::setName(name);
    // Emitted for a refused name too, so whoever shows deviceName reads the current one again.
    emit changed();
    return stored;
}

bool DesktopIntegration::keepRunningInTray() const
{
    // Off until chosen: a missing value converts to false.
    return preference(kKeepRunningKey).toBool();
}

bool DesktopIntegration::notificationsEnabled() const
{
    const QVariant stored = preference(kNotificationsKey);
    // On until switched off: a missing value has to be told apart from a stored false.
    return !stored.isValid() || stored.toBool();
}

void DesktopIntegration::setKeepRunningInTray(bool value)
{
    setPreference(kKeepRunningKey, value);
    MainWindow::setCloseHides(value && m_trayAvailable);
    emit changed();
}

void DesktopIntegration::setTrayAvailable(bool available)
{
    if (available == m_trayAvailable)
        return;
    m_trayAvailable = available;
    MainWindow::setCloseHides(keepRunningInTray() && available);
    if (!available)
        MainWindow::showIfHidden();
    emit changed();
}

void DesktopIntegration::setStartAtLogin(bool value)
{
    QPointer<DesktopIntegration> self(this);
    // The error toast needs no object, so it is shown even if this one is gone. The flag moves
    // only on success, but changed() follows either way, so a switch that was flipped returns to
    // the real state.
    MainWindow::setStartAtLogin(value, [self, value](std::optional<QString> error) {
        if (error)
            Toasts::show(QStringLiteral("Could not change the start at login: ") + *error);
        if (!self)
            return;
        if (!error)
            self->m_startAtLogin = value;
        emit self->changed();
    });
}

void DesktopIntegration::setNotificationsEnabled(bool value)
{
    setPreference(kNotificationsKey, value);
    emit changed();
}

DesktopIntegration::Shortcut *DesktopIntegration::shortcut(const QString &id)
{
    if (id == m_send.id)
        return &m_send;
    if (id == m_fetch.id)
        return &m_fetch;
    return nullptr;
}

void DesktopIntegration::setShortcut(const QString &id, const QString &keys)
{
    Shortcut *target = shortcut(id);
    // An empty string, as keysOf() returns for an unusable press, leaves the shortcut as it was.
    if (!target || keys.isEmpty())
        return;
    take(*target, keys, true);
}

void DesktopIntegration::take(Shortcut &target, const QString &keys, bool store)
{
    QPointer<DesktopIntegration> self(this);
    // The callback takes the id, not the reference: `target` is a member and may be gone by then.
    // The id never changes, so the look-up finds the same shortcut.
    const QString id = target.id;
    // A change that fails leaves the shortcut on its earlier keys (the plug-in lets them go only
    // once the new ones are taken).
    GlobalShortcuts::registerShortcut(
        id, keys, target.description,
        [self, id, keys, store](GlobalShortcuts::Outcome outcome, QString message) {
            if (!self)
                return;
            Shortcut *shortcut = self->shortcut(id);
            using Outcome = GlobalShortcuts::Outcome;
            // Only Registered replaces the keys and clears the problem. If "Ctrl+Alt+X" is taken
            // while "Ctrl+Alt+Shift+V" is set, the latter stays in `keys` and the problem reads
            // "Another program holds Ctrl+Alt+X".
            switch (outcome) {
            case Outcome::Registered:
                shortcut->keys = keys;
                shortcut->problem.clear();
                if (store)
                    setPreference(shortcut->preferenceKey, keys);
                break;
            case Outcome::Taken:
                shortcut->problem = QString::fromLatin1(kTakenText).arg(keys);
                break;
            case Outcome::Unsupported:
                shortcut->problem = QString::fromLatin1(kUnsupportedText);
                break;
            case Outcome::Failed:
                shortcut->problem = message;
                break;
            }
            emit self->changed();
        });
}

void DesktopIntegration::holdKeyboard(bool hold, QWindow *window)
{
    // Any call ends an earlier wait first, so a window still waiting can't grab the keyboard after
    // the recording has stopped.
    disconnect(m_keyboardRetry);
    m_keyboardWanted = nullptr;
    if (!hold) {
        // The QPointer is null if the window was destroyed in the meantime.
        if (m_keyboardHolder)
            m_keyboardHolder->setKeyboardGrabEnabled(false);
        m_keyboardHolder = nullptr;
        return;
    }
    if (!window)
        window = QGuiApplication::focusWindow();
    if (!window || window == m_keyboardHolder)
        return;
    if (window->setKeyboardGrabEnabled(true)) {
        m_keyboardHolder = window;
        return;
    }
    m_keyboardWanted = window;
    m_keyboardRetry = connect(window, &QWindow::activeChanged, this, [this] {
        // activeChanged also fires when the window loses activity, hence the test. The window is
        // passed on as a plain pointer, so clearing m_keyboardWanted at the start of the nested
        // call does no harm. If the grab fails again, that call waits anew.
        if (m_keyboardWanted && m_keyboardWanted->isActive())
            holdKeyboard(true, m_keyboardWanted);
    });
}

QString DesktopIntegration::keysOf(int key, int modifiers)
{
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Shift:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_unknown:
        return {};
    default:
        break;
    }
    // Drops other flags, such as the keypad's, which would otherwise end up in the text. Control,
    // Alt and Shift with Key_V give "Ctrl+Alt+Shift+V"; V alone gives an empty string, while Shift
    // with V passes as "Shift+V". PortableText doesn't vary with the language, so the stored keys
    // read the same everywhere.
    const auto mods = Qt::KeyboardModifiers(modifiers) & (Qt::ControlModifier | Qt::AltModifier |
                                                          Qt::ShiftModifier | Qt::MetaModifier);
    if (!mods)
        return {};
    return QKeySequence(QKeyCombination(mods, Qt::Key(key))).toString(QKeySequence::PortableText);
}

bool DesktopIntegration::signedIn() const
{
    return CloudState::current().currentUser.has_value();
}

void DesktopIntegration::trigger(const QString &item)
{
    if (item == kShow) {
        MainWindow::show();
    } else if (item == kQuit) {
        MainWindow::quit();
    } else if (item == kPauseSync) {
        setSyncPaused(!syncPaused());
    } else if (item == kPaste || item == kCopy) {
        // Nobody to send for: the window, on its sign-in screen, is the way on.
        if (!signedIn())
            MainWindow::show();
        else if (item == kPaste)
            m_home->paste(false);
        else
            m_home->copy(false);
    }
}

void DesktopIntegration::shortcutPressed(const QString &id)
{
    // Going through the tray's items gives shortcuts the same sign-in check: pressed while signed
    // out, they bring up the window.
    if (id == kSendClipboard)
        trigger(kPaste);
    else if (id == kFetchPaste)
        trigger(kCopy);
}

void DesktopIntegration::toastShown(const QString &text)
{
    // An empty windowInFront counts as not in front; calling it untested would throw.
    if (!notificationsEnabled() || (windowInFront && windowInFront()))
        return;
    // Where no notification service answers (Windows among others), the tray icon's balloon.
    Notifications::show(text, {}, [text](std::optional<QString> error) {
        if (error)
            Tray::showMessage(QStringLiteral("Quillory"), text);
    });
}

} // namespace quillory

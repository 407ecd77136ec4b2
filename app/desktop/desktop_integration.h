#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace quillory {

class AutoSync;
class HomeState;

// Quillory beyond its window: the tray icon and its menu, the global shortcuts that send the
// clipboard and fetch the newest paste, desktop notifications for the toasts nobody would see,
// and what closing the window does. One per module context; its settings live in the
// preferences store and the settings screen changes them here.
class DesktopIntegration : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("one per module context: DesktopIntegration::instance()")
    Q_PROPERTY(bool keepRunningInTray READ keepRunningInTray NOTIFY changed)
    // The desktop has a tray to keep running in; without one, closing the window ends the program.
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY changed)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY changed)
    Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
    Q_PROPERTY(QString sendShortcut READ sendShortcut NOTIFY changed)
    Q_PROPERTY(QString fetchShortcut READ fetchShortcut NOTIFY changed)
    // Why a shortcut does not work, or empty when it does.
    Q_PROPERTY(QString sendShortcutProblem READ sendShortcutProblem NOTIFY changed)
    Q_PROPERTY(QString fetchShortcutProblem READ fetchShortcutProblem NOTIFY changed)
    // The automatic sync is paused on this computer (the tray's "Pause sync").
    Q_PROPERTY(bool syncPaused READ syncPaused NOTIFY changed)
    // This desktop tells the program of clipboard changes only while its window is in front.
    Q_PROPERTY(bool syncNeedsFront READ syncNeedsFront NOTIFY changed)
    // This computer's name, as its pastes carry it.
    Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
public:
    // The tray menu's items.
    static constexpr char kPaste[] = "paste";
    static constexpr char kCopy[] = "copy";
    static constexpr char kShow[] = "show";
    static constexpr char kQuit[] = "quit";
    static constexpr char kPauseSync[] = "pauseSync";
    static constexpr char kPauseSyncText[] = "Pause sync";
    static constexpr char kResumeSyncText[] = "Resume sync";
    static constexpr char kTooltip[] = "Quillory";
    static constexpr char kPausedTooltip[] = "Quillory (sync paused)";
    // The shortcuts.
    static constexpr char kSendClipboard[] = "sendClipboard";
    static constexpr char kFetchPaste[] = "fetchPaste";
    static constexpr char kDefaultSendKeys[] = "Ctrl+Alt+Shift+V";
    static constexpr char kDefaultFetchKeys[] = "Ctrl+Alt+Shift+C";
    // The preferences store's keys.
    static constexpr char kKeepRunningKey[] = "keepRunningInTray";
    static constexpr char kNotificationsKey[] = "showNotifications";
    static constexpr char kSendKeysKey[] = "sendClipboardShortcut";
    static constexpr char kFetchKeysKey[] = "fetchPasteShortcut";

    // Shown with the keys another program holds.
    static constexpr char kTakenText[] = "Another program holds %1";
    static constexpr char kUnsupportedText[] = "This desktop session cannot take global shortcuts";

    // The module context's, made on first use and owned by the context.
    static DesktopIntegration *instance();

    explicit DesktopIntegration(QObject *parent = nullptr);
    ~DesktopIntegration() override;

    // Shows the tray icon, takes the shortcuts, tells the window what closing it does and turns
    // toasts into notifications while the window is not in front. Called once by the module's
    // entry (tests call it on their own instance).
    void start();

    // The stored choice; it has effect only while trayAvailable().
    bool keepRunningInTray() const;
    bool trayAvailable() const { return m_trayAvailable; }
    bool startAtLogin() const { return m_startAtLogin; }
    bool notificationsEnabled() const;
    QString sendShortcut() const { return m_send.keys; }
    QString fetchShortcut() const { return m_fetch.keys; }
    QString sendShortcutProblem() const { return m_send.problem; }
    QString fetchShortcutProblem() const { return m_fetch.problem; }
    bool syncPaused() const;
    bool syncNeedsFront() const;
    QString deviceName() const;
    AutoSync *sync() const { return m_sync; }

    Q_INVOKABLE void setSyncPaused(bool paused);
    // False when the name is empty or too long once cleaned (it is then not stored).
    Q_INVOKABLE bool setDeviceName(const QString &name);

    Q_INVOKABLE void setKeepRunningInTray(bool value);
    Q_INVOKABLE void setNotificationsEnabled(bool value);
    // Writes or removes the desktop's entry that starts the program (hidden) at login.
    Q_INVOKABLE void setStartAtLogin(bool value);
    // The tray came or went: the window's close behaviour follows, and a hidden window shows
    // when there is no longer a tray to bring it back from.
    void setTrayAvailable(bool available);
    // Takes the new keys for the shortcut `id` and stores them once they are taken; keys another
    // program holds are reported and not stored.
    Q_INVOKABLE void setShortcut(const QString &id, const QString &keys);
    // A key press as the shortcut rows write it ("Ctrl+Alt+Shift+V"); empty for a press of
    // modifiers alone or of a key without any modifier.
    Q_INVOKABLE static QString keysOf(int key, int modifiers);
    // While new keys are recorded every key press comes to `window` (the recorder's; the window
    // with the focus when none is given), keys that another program has taken for itself
    // included: the recorder sees them, and taking them then says who holds them. A window that
    // cannot take the keyboard yet (a window manager is still handing it the focus) takes it
    // once it is active.
    Q_INVOKABLE void holdKeyboard(bool hold, QWindow *window = nullptr);

    // A tray menu item chosen.
    Q_INVOKABLE void trigger(const QString &item);
    // A global shortcut pressed.
    void shortcutPressed(const QString &id);

    // Whether the person sees the main window now (a menu of the tray icon is not the window);
    // replaced by tests.
    std::function<bool()> windowInFront;

signals:
    void changed();

private:
    struct Shortcut
    {
        QString id;
        // Where its keys are stored, and what it does in the desktop's own list (Wayland).
        const char *preferenceKey;
        QString description;
        QString keys;
        QString problem;
    };
    Shortcut *shortcut(const QString &id);
    void take(Shortcut &shortcut, const QString &keys, bool store);
    void toastShown(const QString &text);
    bool signedIn() const;
    void showTray();

    HomeState *m_home;
    AutoSync *m_sync;
    QPointer<QWindow> m_keyboardHolder;
    QPointer<QWindow> m_keyboardWanted; // held once it can be
    QMetaObject::Connection m_keyboardRetry;
    bool m_trayAvailable = false;
    bool m_startAtLogin = false;
    Shortcut m_send;
    Shortcut m_fetch;
};

} // namespace quillory

#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace quillory {

class DesktopIntegration;
class FirebaseManager;

// State of the settings screen. Created with the page, it asks side by side for the version, the
// user's settings document and the storage numbers; each answer fills only its own fields, and
// answers that arrive after the page has gone are dropped.
class SettingsState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString version READ version NOTIFY changed)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY changed)
    Q_PROPERTY(bool autoDeleteWhenFull READ autoDeleteWhenFull NOTIFY changed)
    Q_PROPERTY(bool autoPaste READ autoPaste NOTIFY changed)
    Q_PROPERTY(double storageFraction READ storageFraction NOTIFY changed)
    Q_PROPERTY(double storageLeft READ storageLeft NOTIFY changed)
    Q_PROPERTY(double planStorage READ planStorage NOTIFY changed)
    Q_PROPERTY(double pasteLimit READ pasteLimit NOTIFY changed)
    // Why the storage and plan figures are not known ("Cannot reach the server"); empty while
    // they are. The screen shows it in their place.
    Q_PROPERTY(QString figuresFailure READ figuresFailure NOTIFY changed)
    // What the screen draws from the numbers above.
    Q_PROPERTY(double ringFill READ ringFill NOTIFY changed)
    Q_PROPERTY(QColor ringColor READ ringColor NOTIFY changed)
    Q_PROPERTY(QString storageLeftText READ storageLeftText NOTIFY changed)
    Q_PROPERTY(QString planStorageText READ planStorageText NOTIFY changed)
    Q_PROPERTY(QString pasteLimitText READ pasteLimitText NOTIFY changed)
    // The tray, shortcut and notification settings: the module context's, changed in place.
    Q_PROPERTY(quillory::DesktopIntegration *desktop READ desktop CONSTANT)
    Q_MOC_INCLUDE("desktop/desktop_integration.h")
public:
    static constexpr QRgb kRingRed = 0xFFF44336;
    static constexpr QRgb kRingGreen = 0xFF4CAF50;

    explicit SettingsState(QObject *parent = nullptr);
    ~SettingsState() override;

    QString version() const { return m_version; }
    // Asked afresh each time the screen draws it: whoever is signed in now.
    QString userEmail() const;
    bool autoDeleteWhenFull() const { return m_autoDeleteWhenFull; }
    bool autoPaste() const { return m_autoPaste; }
    double storageFraction() const { return m_storageFraction; }
    double storageLeft() const { return m_storageLeft; }
    double planStorage() const { return m_planStorage; }
    double pasteLimit() const { return m_pasteLimit; }
    QString figuresFailure() const { return m_figuresFailure; }

    // The storage fraction as the ring can draw it: within 0..1, and 0 for a fraction that is
    // not a number.
    double ringFill() const;
    // Red when more than nine tenths of the plan are in use (0.9 itself is green).
    static QColor ringColorFor(double storageFraction);
    QColor ringColor() const { return ringColorFor(m_storageFraction); }
    QString storageLeftText() const;
    QString planStorageText() const;
    QString pasteLimitText() const;
    DesktopIntegration *desktop() const;

    // The switches: shown at once, then written to the settings document without waiting.
    Q_INVOKABLE void setAutoDeleteWhenFull(bool value);
    Q_INVOKABLE void setAutoPaste(bool value);

    Q_INVOKABLE void loadStorage();
    // "Delete All Pastes": asks first (deleteAllPastesAsked), with how many pastes there are
    // and, when known, how much they take; with none there is nothing to ask.
    Q_INVOKABLE void askToDeleteAllPastes();
    // The question for `count` pastes (negative: not known) taking `bytes` (negative: not known).
    static QString deleteAllQuestion(double count);
    static QString deleteAllDetail(double bytes);
    Q_INVOKABLE void deleteAllPastes();
    // Signs out without waiting, stores "loggedIn" false, then asks the screen to go back to the
    // welcome screen (loggedOut) and shows "Logged Out".
    Q_INVOKABLE void logOut();

    Q_INVOKABLE void requestAccountDeletion() const;
    Q_INVOKABLE void viewPrivacyPolicy() const;
    Q_INVOKABLE void viewEula() const;
    // Opens the address in the browser; when that cannot be done the failure goes to the
    // module's handler of unhandled errors ("Could not launch <url>") and the user sees the
    // toast "Cannot open <url>".
    static void openWebAddress(const QString &url);

signals:
    void changed();
    // The screen replaces the tab frame with the welcome screen.
    void loggedOut();
    // The screen asks the person and, on yes, calls deleteAllPastes().
    void deleteAllPastesAsked(const QString &question, const QString &detail);

private:
    void loadVersion();
    void loadUserInfo();

    FirebaseManager *m_gateway;
    QString m_version;
    bool m_autoDeleteWhenFull = true;
    bool m_autoPaste = false;
    // Set once the person moves the switch, so the stored value arriving later does not undo it.
    bool m_autoDeleteWhenFullChosen = false;
    bool m_autoPasteChosen = false;
    double m_storageFraction = 0;
    double m_storageLeft = 0;
    double m_planStorage = 100'000'000;
    double m_pasteLimit = 20;
    QString m_figuresFailure;
    // The storage call has answered with figures.
    bool m_figuresKnown = false;
};

} // namespace quillory

#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

namespace quillory {

class FirebaseManager;
class HomeState;
struct DocumentSnapshot;
struct Paste;

// The decisions of the automatic sync, free of any platform, so that every case can be tried.
namespace sync_rules {

// Whether this computer syncs now: the account's switch, this computer's pause, a user.
struct Switches
{
    bool autoPaste = false;
    bool paused = false;
    bool signedIn = false;
    bool on() const { return autoPaste && !paused && signedIn; }
};

// What the clipboard held after a change.
struct ClipboardFacts
{
    bool hasText = false;
    qint64 imageBytes = 0;
    bool secret = false;
    bool files = false;
    // Of the text, or else of the image (Clipboard::fingerprint).
    QByteArray fingerprint;
};

enum class Send
{
    Send,
    // Sync is off on this computer.
    Off,
    // A password manager marked it.
    Secret,
    // Files go by the long press, a drop or the shortcut only.
    Files,
    // Nothing that can be sent.
    Empty,
    // An image over the build's limit.
    TooLarge,
    // What this program itself put on the clipboard (a paste that came in, a Copy).
    Echo,
    // The very content sent last.
    Repeat,
};

Send decideSend(const Switches &switches, const ClipboardFacts &clipboard,
                const QByteArray &lastWritten, const QByteArray &lastSent, qint64 imageLimit);

// The newest paste of the account, as the listen reported it.
struct Incoming
{
    QString id;
    double postDate = 0;
    std::optional<QString> deviceId;
    bool isFile = false;
    // A file whose name is an image's: it goes on the clipboard as a picture.
    bool isImage = false;
};

// What this computer has seen of the account's newest pastes since its listen started.
struct Seen
{
    // The first answer of a listen only says where the account stands: nothing is applied.
    bool haveBaseline = false;
    QString lastId;
    double newestPostDate = 0;
};

enum class Apply
{
    // Text or image: fetched and put on the clipboard.
    Apply,
    // Any other file: only told about; Copy fetches it.
    Announce,
    Off,
    // The first answer of the listen: what was there before.
    Baseline,
    AlreadyApplied,
    // Not newer than what was seen (the newest one was deleted, a repeat after a reconnect).
    Older,
    // This computer sent it.
    OwnDevice,
};

Apply decideApply(const Switches &switches, const Incoming &paste, const QString &ownDeviceId,
                  const Seen &seen);
// `seen` after a decision about `paste` (every decision but Off moves it on).
Seen afterDecision(const Seen &seen, const Incoming &paste, Apply decision);

// "From <device>: <what>", <what> the first line of a text cut to about 60 characters.
QString fromText(const std::optional<QString> &deviceName, const QString &what);
QString firstLine(const QString &text, int most = 60);

} // namespace sync_rules

// The automatic sync of this computer: while the account's "Auto Paste" is on, this computer is
// not paused and someone is signed in, every change of the clipboard is sent as a press of Paste
// would send it, and each new paste of the account's other computers is put on the clipboard as
// it arrives (a file other than an image only announced). While someone is signed in it follows
// the account's settings document live on the same listen, so a switch moved on another computer
// is followed here at once, window in front or not. One per module context, owned by the desktop
// integration.
class AutoSync : public QObject
{
    Q_OBJECT
public:
    // The preferences store's key of the pause (this computer only).
    static constexpr char kPausedKey[] = "syncPaused";
    static constexpr char kInFrontOnlyText[] =
        "Sending by itself needs the window in front on this desktop";

    AutoSync(HomeState *home, QObject *parent = nullptr);
    ~AutoSync() override;

    // Takes the clipboard's changes, the listen's events and the account's changes.
    void start();

    bool paused() const;
    void setPaused(bool paused);
    bool autoPaste() const { return m_switches.autoPaste; }
    // The account's "Delete Old Paste When Full" as the followed settings document last said;
    // absent until it has.
    std::optional<bool> autoDeleteWhenFull() const { return m_autoDeleteWhenFull; }
    // The account's switch, as the settings document holds it (followed live, and read at each
    // sign-in, each time the settings screen opens and each time the window comes to the front).
    void setAutoPaste(bool value);
    // The person moved a switch on this computer: followed here at once, then written to the
    // settings document. Until the write has answered, the document's older value (a listen
    // that starts again may report it first) does not undo the choice.
    void chooseAutoPaste(bool value);
    void chooseAutoDeleteWhenFull(bool value);
    // Reads the account's switch again. A read that fails leaves the switch as it was, but at a
    // sign-in, which starts from off.
    void readAutoPaste(bool atSignIn = false);
    // A sign-in on the form: the switch is read and the settings document followed afresh even
    // when the same account was signed in already (creating an account signs it in first).
    void signedIn();
    // The listen follows the signed-in account's settings document.
    bool followsAccount() const { return !m_followUid.isEmpty(); }
    // False when this desktop tells the program of clipboard changes only while it is in front;
    // known once the watch has answered.
    bool watchesInBackground() const { return m_watchesInBackground; }
    bool listening() const { return m_listening; }
    bool watching() const { return m_watching; }

    // When the clipboard is read after it changes. A change after a quiet spell is read once the
    // clipboard has been still for leadMs (a program that sets it several times in one go is
    // read once, when it is done), and sent at once. Changes that follow within settleMs of the
    // one before are a burst: read once, when the clipboard has been still for settleMs, and
    // sent only when what they leave differs from what was sent.
    int leadMs = 30;
    int settleMs = 100;

signals:
    void changed();
    // The followed settings document changed one of the account's switches.
    void accountSwitchesChanged();
    // A paste from another computer was put on the clipboard or announced (tests wait on it).
    void received(const QString &pasteId);
    // The clipboard was looked at after a change, and this was decided.
    void considered(int sendDecision);

private:
    void update();
    void userChanged();
    void clipboardChanged();
    void readAndSend();
    void documentsChanged(const std::vector<DocumentSnapshot> &documents);
    void settingsDocumentChanged(const DocumentSnapshot &document);
    void listenEnded(const std::string &code, const std::string &message, bool query);
    void apply(const Paste &paste, bool image);

    HomeState *m_home;
    FirebaseManager *m_gateway;
    sync_rules::Switches m_switches;
    sync_rules::Seen m_seen;
    QByteArray m_lastSent;
    // Runs from a change after a quiet spell until its read.
    QTimer m_lead;
    // Runs from that read, and from every change after it, until the burst is over.
    QTimer m_settle;
    bool m_changedInBurst = false;
    bool m_watching = false;
    bool m_watchesInBackground = true;
    bool m_listening = false;
    // The listen was lost and is being tried again.
    bool m_reconnecting = false;
    // Which user's pastes the listen follows.
    QString m_listenUid;
    // Whose settings document the listen follows (empty: none).
    QString m_followUid;
    // The user whose settings document the service would not follow on the listen (an older
    // server): the listen holds the pastes alone for them, and the switch is read as before.
    QString m_followRefusedUid;
    std::optional<bool> m_autoDeleteWhenFull;
    // A switch moved here whose write has not answered yet; `writes` tells the latest write.
    struct Choice
    {
        std::optional<bool> value;
        unsigned writes = 0;
    };
    Choice m_autoPasteChoice;
    Choice m_autoDeleteChoice;
    void choose(Choice AutoSync::*choice, const QString &field, bool value);
    // Takes the stored switches (but a choice still being written); true when one moved.
    bool takeStored(bool autoPaste, bool autoDeleteWhenFull);
    // Counts reads of the settings document, so that an old answer does not undo a newer switch.
    unsigned m_autoPasteGeneration = 0;
};

} // namespace quillory

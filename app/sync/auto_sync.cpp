#include "sync/auto_sync.h"

#include "cloud/cloud_state.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "cloud/size_text.h"
#include "home_state.h"
#include "module_context.h"
#include "pasteboard_utils.h"
#include "platform/clipboard.h"
#include "platform/device.h"
#include "platform/preferences.h"
#include "quillory/contract/channels.h"
#include "toasts.h"

#include <QGuiApplication>
#include <QPointer>

#include <utility>

namespace quillory {

namespace sync_rules {

Send decideSend(const Switches &switches, const ClipboardFacts &clipboard,
                const QByteArray &lastWritten, const QByteArray &lastSent, qint64 imageLimit)
{
    if (!switches.on())
        return Send::Off;
    if (clipboard.secret)
        return Send::Secret;
    if (clipboard.files)
        return Send::Files;
    if (!clipboard.hasText && clipboard.imageBytes <= 0)
        return Send::Empty;
    if (!clipboard.hasText && clipboard.imageBytes > imageLimit)
        return Send::TooLarge;
    if (!lastWritten.isEmpty() && clipboard.fingerprint == lastWritten)
        return Send::Echo;
    if (!lastSent.isEmpty() && clipboard.fingerprint == lastSent)
        return Send::Repeat;
    return Send::Send;
}

Apply decideApply(const Switches &switches, const Incoming &paste, const QString &ownDeviceId,
                  const Seen &seen)
{
    if (!switches.on())
        return Apply::Off;
    if (!seen.haveBaseline)
        return Apply::Baseline;
    if (paste.id == seen.lastId)
        return Apply::AlreadyApplied;
    if (paste.postDate <= seen.newestPostDate)
        return Apply::Older;
    if (paste.deviceId && *paste.deviceId == ownDeviceId)
        return Apply::OwnDevice;
    if (paste.isFile && !paste.isImage)
        return Apply::Announce;
    return Apply::Apply;
}

Seen afterDecision(const Seen &seen, const Incoming &paste, Apply decision)
{
    if (decision == Apply::Off)
        return seen;
    Seen next = seen;
    next.haveBaseline = true;
    if (decision == Apply::Older)
        return next;
    next.lastId = paste.id;
    next.newestPostDate = std::max(seen.newestPostDate, paste.postDate);
    return next;
}

QString firstLine(const QString &text, int most)
{
    QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    line.remove(QLatin1Char('\r'));
    if (line.size() > most)
        line = line.left(most - 1).trimmed() + QChar(0x2026);
    return line;
}

QString fromText(const std::optional<QString> &deviceName, const QString &what)
{
    const QString device = deviceName && !deviceName->trimmed().isEmpty()
                               ? *deviceName
                               : QStringLiteral("another computer");
    return QStringLiteral("From %1: %2").arg(device, what);
}

} // namespace sync_rules

namespace {

using namespace sync_rules;

QString settingsPath(const QString &uid)
{
    return QStringLiteral("users/") + uid;
}

QString pastesPath(const QString &uid)
{
    return settingsPath(uid) + QStringLiteral("/pastes");
}

std::optional<QString> signedInUid()
{
    if (const auto &user = CloudState::current().currentUser)
        return user->uid;
    return std::nullopt;
}

void printLine(const QString &line)
{
    ModuleContext::current().printLine(line);
}

} // namespace

AutoSync::AutoSync(HomeState *home, QObject *parent)
    : QObject(parent)
    , m_home(home)
    , m_gateway(new FirebaseManager(this))
{
    m_lead.setSingleShot(true);
    m_settle.setSingleShot(true);
    connect(&m_lead, &QTimer::timeout, this, [this] {
        m_changedInBurst = false;
        m_settle.start(settleMs);
        readAndSend();
    });
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (std::exchange(m_changedInBurst, false))
            readAndSend();
    });
}

AutoSync::~AutoSync()
{
    if (CloudState::current().userChanged)
        CloudState::current().userChanged = {};
}

void AutoSync::start()
{
    QPointer<AutoSync> self(this);
    Clipboard::onChanged([self] {
        if (self)
            self->clipboardChanged();
    });
    FirebaseFirestore::onListenEvents(
        [self](std::vector<DocumentSnapshot> documents) {
            if (self)
                self->documentsChanged(documents);
        },
        [self](const FirebaseFirestore::ListenState &state) {
            if (!self)
                return;
            using Kind = FirebaseFirestore::ListenState::Kind;
            if (state.kind == Kind::Ended)
                return self->listenEnded(state.code, state.message, state.query);
            // A listen of the settings document alone says nothing of the sync.
            if (!state.query || !self->m_listening)
                return;
            if (state.kind == Kind::Retrying) {
                // The plug-in comes back by itself; nothing for the person to do.
                printLine(QStringLiteral("Sync: connection lost, trying again"));
                self->m_reconnecting = true;
                return;
            }
            printLine(std::exchange(self->m_reconnecting, false)
                          ? QStringLiteral("Sync: listening again")
                          : QStringLiteral("Sync: listening"));
        },
        [self](const DocumentSnapshot &document) {
            if (self)
                self->settingsDocumentChanged(document);
        },
        [self](const FirebaseFirestore::ListenState &refusal) {
            // The pastes go on without the settings document: the switch is read as before.
            if (!self || self->m_followUid.isEmpty())
                return;
            printLine(QStringLiteral("Sync: the account's settings cannot be followed live: ") +
                      QString::fromStdString(refusal.code) + QLatin1Char(' ') +
                      QString::fromStdString(refusal.message));
            self->m_followRefusedUid = std::exchange(self->m_followUid, QString());
            emit self->changed();
        });
    // The person is back at this computer: when the listen does not follow the settings
    // document, the switch may have been moved on another computer meanwhile.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive && !followsAccount())
                        readAutoPaste();
                });
    CloudState::current().userChanged = [self] {
        if (self)
            self->userChanged();
    };
    m_switches.paused = paused();
    userChanged();
}

bool AutoSync::paused() const
{
    Preferences *preferences = ModuleContext::current().preferences;
    return preferences && preferences->value(QLatin1String(kPausedKey)).toBool();
}

void AutoSync::setPaused(bool value)
{
    if (Preferences *preferences = ModuleContext::current().preferences) {
        preferences->setValue(QLatin1String(kPausedKey), value);
        preferences->sync();
    }
    m_switches.paused = value;
    update();
    emit changed();
}

void AutoSync::setAutoPaste(bool value)
{
    ++m_autoPasteGeneration;
    m_switches.autoPaste = value;
    update();
    emit changed();
}

void AutoSync::chooseAutoPaste(bool value)
{
    setAutoPaste(value);
    choose(&AutoSync::m_autoPasteChoice, QStringLiteral("autoPaste"), value);
}

void AutoSync::chooseAutoDeleteWhenFull(bool value)
{
    m_autoDeleteWhenFull = value;
    choose(&AutoSync::m_autoDeleteChoice, QStringLiteral("autoDeleteWhenFull"), value);
}

void AutoSync::choose(Choice AutoSync::*choice, const QString &field, bool value)
{
    Choice &c = this->*choice;
    c.value = value;
    const unsigned write = ++c.writes;
    QPointer<AutoSync> self(this);
    // Written or not, the document speaks for the switch again once the write has answered (a
    // write that failed is not reported: the switch stays as moved until the next change).
    const auto answered = [self, choice, write] {
        if (self && (self.data()->*choice).writes == write)
            (self.data()->*choice).value.reset();
    };
    m_gateway->setUserInfo(field, value, answered, answered);
}

bool AutoSync::takeStored(bool autoPaste, bool autoDeleteWhenFull)
{
    const auto take = [](Choice &choice, bool stored) {
        // The document shows an older value than the one being written: the choice stands.
        if (choice.value && *choice.value != stored)
            return *choice.value;
        choice.value.reset();
        return stored;
    };
    const bool paste = take(m_autoPasteChoice, autoPaste);
    const bool deleteOld = take(m_autoDeleteChoice, autoDeleteWhenFull);
    const bool moved = paste != m_switches.autoPaste || m_autoDeleteWhenFull != deleteOld;
    m_switches.autoPaste = paste;
    m_autoDeleteWhenFull = deleteOld;
    return moved;
}

void AutoSync::userChanged()
{
    const std::optional<QString> uid = signedInUid();
    m_switches.signedIn = uid.has_value();
    // Another account's switch is not this one's: off until its settings document says.
    if (!uid || (*uid != m_listenUid && *uid != m_followUid)) {
        m_switches.autoPaste = false;
        m_autoDeleteWhenFull.reset();
        m_autoPasteChoice.value.reset();
        m_autoDeleteChoice.value.reset();
    }
    if (!uid || *uid != m_followRefusedUid)
        m_followRefusedUid.clear();
    update();
    emit changed();
    readAutoPaste(true);
}

void AutoSync::signedIn()
{
    if (!signedInUid())
        return;
    // A listen of its own, from the start: the earlier one may have been refused (an account
    // that had not verified its address yet) or may predate the settings document.
    m_switches.signedIn = true;
    m_followRefusedUid.clear();
    m_followUid.clear();
    update();
    readAutoPaste(true);
}

void AutoSync::readAutoPaste(bool atSignIn)
{
    const std::optional<QString> uid = signedInUid();
    if (!uid)
        return;
    QPointer<AutoSync> self(this);
    const unsigned generation = ++m_autoPasteGeneration;
    m_gateway->getUserInfo([self, generation, uid, atSignIn](std::optional<LUser> user) {
        if (!self || generation != self->m_autoPasteGeneration || signedInUid() != uid)
            return;
        // A read again that failed says nothing of the switch; a sign-in starts from off.
        if (!user && !atSignIn)
            return;
        const bool moved = user ? self->takeStored(user->autoPaste, user->autoDeleteWhenFull)
                                : std::exchange(self->m_switches.autoPaste, false);
        self->update();
        emit self->changed();
        if (moved)
            emit self->accountSwitchesChanged();
    });
}

void AutoSync::settingsDocumentChanged(const DocumentSnapshot &document)
{
    const std::optional<QString> uid = signedInUid();
    // A late report of another account's listen, or a document not set up yet: the switches
    // stay as they are.
    if (!uid || m_followUid != *uid || document.id != *uid || !document.exists)
        return;
    LUser user;
    try {
        user = LUser::fromFirestore(*uid, document.fields);
    } catch (const std::exception &e) {
        printLine(QStringLiteral("Sync: a settings document of no known shape: ") +
                  QString::fromUtf8(e.what()));
        return;
    }
    // Newer than any read still on its way.
    ++m_autoPasteGeneration;
    if (!takeStored(user.autoPaste, user.autoDeleteWhenFull))
        return;
    update();
    emit changed();
    emit accountSwitchesChanged();
}

void AutoSync::listenEnded(const std::string &code, const std::string &message, bool query)
{
    m_reconnecting = false;
    const QString followed = m_followUid;
    const QString text =
        QString::fromStdString(code) + QLatin1Char(' ') + QString::fromStdString(message);
    m_listening = false;
    m_listenUid.clear();
    m_followUid.clear();
    // A service that would not follow the settings document (one that serves queries alone, an
    // account not verified yet): once more without it, the switch read as before.
    if (!followed.isEmpty() && code != contract::firebase_auth::kNoCurrentUser &&
        !contract::firebase_auth::endsSession(code) && signedInUid() == followed) {
        printLine(QStringLiteral("Sync: the account's settings cannot be followed live: ") + text);
        m_followRefusedUid = followed;
        update();
        emit changed();
        return;
    }
    printLine(query
                  ? QStringLiteral("Sync: the live listen ended: ") + text
                  : QStringLiteral("Sync: the account's settings are no longer followed: ") + text);
    // A refused session goes the way of any refusal: the user is forgotten, the person told,
    // the welcome screen shown.
    if (contract::firebase_auth::endsSession(code))
        reportSessionEnded(code);
    emit changed();
}

void AutoSync::update()
{
    const bool on = m_switches.on();
    if (on != (m_watching || m_listening))
        printLine(on ? QStringLiteral("Sync: on") : QStringLiteral("Sync: off"));
    if (on && !m_watching) {
        m_watching = true;
        QPointer<AutoSync> self(this);
        Clipboard::watch(true, [self](bool inBackground, std::optional<QString> error) {
            if (error)
                printLine(QStringLiteral("Sync: cannot watch the clipboard: ") + *error);
            if (!self || inBackground == self->m_watchesInBackground || error)
                return;
            self->m_watchesInBackground = inBackground;
            emit self->changed();
        });
    } else if (!on && m_watching) {
        m_watching = false;
        m_lead.stop();
        m_settle.stop();
        m_changedInBurst = false;
        Clipboard::watch(false);
    }

    // The listen holds the account's pastes while sync is on, and its settings document while
    // someone is signed in; any change of what it holds is a new listen.
    const std::optional<QString> uid = signedInUid();
    const bool follow = uid && *uid != m_followRefusedUid;
    const bool targetsDiffer = on != m_listening || (on && m_listenUid != *uid) ||
                               (follow ? m_followUid != *uid : !m_followUid.isEmpty());
    if ((on || follow) && targetsDiffer) {
        m_listening = on;
        m_listenUid = on ? *uid : QString();
        m_followUid = follow ? *uid : QString();
        // A new listen: its first answer says where the account stands.
        if (on)
            m_seen = {};
        FirebaseFirestore::instance().listen(
            on ? pastesPath(*uid) : QString(), QStringLiteral("postDate"), true, 1,
            [](std::optional<FirebaseError> error) {
                if (error)
                    printLine(QStringLiteral("Sync: cannot listen: ") +
                              QString::fromUtf8(error->what()));
            },
            follow ? settingsPath(*uid) : QString());
    } else if (!on && !follow && (m_listening || !m_followUid.isEmpty())) {
        m_listening = false;
        m_listenUid.clear();
        m_followUid.clear();
        FirebaseFirestore::instance().stopListen();
    }
}

void AutoSync::clipboardChanged()
{
    if (!m_switches.on())
        return;
    ModuleContext::current().trace(QStringLiteral("clipboard changed"));
    // Within a burst: read once, when it is over.
    if (m_settle.isActive()) {
        m_changedInBurst = true;
        m_settle.start(settleMs);
        return;
    }
    m_lead.start(leadMs);
}

void AutoSync::readAndSend()
{
    ModuleContext::current().trace(QStringLiteral("settled"));
    QPointer<AutoSync> self(this);
    Clipboard::read(
        [self](std::optional<Clipboard::Content> content, std::optional<QString> error) {
            if (!self)
                return;
            if (error) {
                printLine(QStringLiteral("Sync: cannot read the clipboard: ") + *error);
                return;
            }
            ModuleContext::current().trace(QStringLiteral("clipboard read"));
            ClipboardFacts facts;
            facts.hasText = content->text.has_value();
            facts.imageBytes = content->image.size();
            facts.secret = content->secret;
            facts.files = content->files;
            facts.fingerprint = facts.hasText ? Clipboard::fingerprint(*content->text)
                                              : Clipboard::fingerprint(content->image);
            const Send decision =
                decideSend(self->m_switches, facts, Clipboard::lastWritten(), self->m_lastSent,
                           ModuleSettings::current().autoPasteImageLimit);
            emit self->considered(int(decision));
            static const char *const kReasons[] = {"sent",  "off",       "secret", "files",
                                                   "empty", "too large", "echo",   "repeat"};
            printLine(QStringLiteral("Sync: clipboard changed: ") +
                      QLatin1String(kReasons[int(decision)]));
            if (decision == Send::TooLarge)
                printLine(QStringLiteral("Sync: the image on the clipboard is too large to send by "
                                         "itself (%1); Paste sends it")
                              .arg(sizeText(facts.imageBytes)));
            if (decision != Send::Send || !self->m_home)
                return;
            self->m_lastSent = facts.fingerprint;
            self->m_home->sendContent(*content);
        });
}

void AutoSync::documentsChanged(const std::vector<DocumentSnapshot> &documents)
{
    ModuleContext::current().trace(QStringLiteral("listen changed"));
    if (documents.empty()) {
        // An account without pastes: anything that comes is new.
        if (m_switches.on() && !m_seen.haveBaseline)
            m_seen.haveBaseline = true;
        return;
    }
    const DocumentSnapshot &document = documents.front();
    Paste paste;
    try {
        paste = Paste::fromFirestore(document.id, document.fields);
    } catch (const std::exception &e) {
        printLine(QStringLiteral("Sync: a paste of no known shape: ") +
                  QString::fromUtf8(e.what()));
        return;
    }
    Incoming incoming;
    incoming.id = paste.id;
    incoming.postDate = paste.postDate.value_or(0);
    incoming.deviceId = paste.deviceId;
    incoming.isFile = paste.type == QLatin1String("file");
    if (incoming.isFile)
        if (const auto name = FirebaseManager::fileNameOf(paste))
            incoming.isImage = PasteboardUtils::isImageFile(*name);
    const Apply decision = decideApply(m_switches, incoming, Device::id(), m_seen);
    m_seen = afterDecision(m_seen, incoming, decision);
    if (decision == Apply::Apply)
        apply(paste, incoming.isImage);
    else if (decision == Apply::Announce) {
        const QString name = FirebaseManager::fileNameOf(paste).value_or(QStringLiteral("a file"));
        Toasts::show(fromText(paste.deviceName, QStringLiteral("%1 (%2)").arg(
                                                    name, sizeText(qint64(paste.storageUsed)))));
        emit received(paste.id);
    }
}

void AutoSync::apply(const Paste &paste, bool image)
{
    if (!paste.textContent)
        return;
    if (paste.type == QLatin1String("text")) {
        QString text;
        try {
            text = Encrypt::decrypt(*paste.textContent);
        } catch (const std::exception &e) {
            printLine(QStringLiteral("Sync: cannot open the paste %1: %2")
                          .arg(paste.id, QString::fromUtf8(e.what())));
            return;
        }
        ModuleContext::current().trace(QStringLiteral("decrypted"));
        Clipboard::setText(text);
        ModuleContext::current().trace(QStringLiteral("clipboard set"));
        Toasts::show(fromText(paste.deviceName, firstLine(text)));
        emit received(paste.id);
        return;
    }
    if (!image)
        return;
    Paste listed = paste;
    listed.storagePath = paste.textContent;
    QPointer<AutoSync> self(this);
    const QString name = FirebaseManager::fileNameOf(paste).value_or(QString());
    m_gateway->fetchFile(listed, [self, id = paste.id, device = paste.deviceName,
                                  name](const PasteValue &value, bool error) {
        if (error) {
            printLine(QStringLiteral("Sync: cannot fetch the image %1: %2")
                          .arg(id, std::get<QString>(value)));
            return;
        }
        // Still wanted: sync may have been paused while it came.
        if (!self || !self->m_switches.on())
            return;
        const QString path = std::get<LocalFile>(value).path;
        Clipboard::setFiles({path}, {}, path);
        Toasts::show(fromText(device, name));
        emit self->received(id);
    });
}

} // namespace quillory

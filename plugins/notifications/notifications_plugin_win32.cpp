// The notifications plug-in on Windows: a message from the notification area, through Qt's tray
// icon (Shell_NotifyIcon; Windows 10 and later show it as a toast in the Action Center). It comes
// from the program's own tray icon when that is shown, otherwise from an icon of its own that is
// there only while the message is.
#include "notifications_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "tray_plugin.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

namespace quillory::plugins {

namespace {

using contract::notifications::kBody;
using contract::notifications::kTitle;
using nlohmann::json;

// How long the stand-in icon stays after its message, which Windows shows for about 5 seconds
// (longer when the user is away).
constexpr int kStandInIconMs = 10000;

bool isText(const json &args, const char *key)
{
    return args.contains(key) && args[key].is_string();
}

struct State
{
    std::unique_ptr<QSystemTrayIcon> standIn;
    std::unique_ptr<QTimer> standInTimer;
    unsigned next = 1;
};

State &state()
{
    static State s;
    return s;
}

// The icon a message comes from: the tray's when it is shown, otherwise the stand-in, shown now.
QSystemTrayIcon *messageIcon()
{
    if (QSystemTrayIcon *tray = trayIcon(); tray && tray->isVisible())
        return tray;
    State &s = state();
    if (!s.standIn) {
        // Widgets go before the application object does, not with the program's statics.
        qAddPostRoutine([] {
            state().standInTimer.reset();
            state().standIn.reset();
        });
        s.standIn = std::make_unique<QSystemTrayIcon>(programIcon());
        s.standIn->setToolTip(QStringLiteral("Quillory"));
        s.standInTimer = std::make_unique<QTimer>();
        s.standInTimer->setSingleShot(true);
        QObject::connect(s.standInTimer.get(), &QTimer::timeout, [] { state().standIn->hide(); });
        QObject::connect(s.standIn.get(), &QSystemTrayIcon::messageClicked,
                         [] { state().standIn->hide(); });
    }
    s.standIn->show();
    s.standInTimer->start(kStandInIconMs);
    return s.standIn.get();
}

void show(const json &args, engine::MethodReply reply)
{
    if (!args.is_object() || !isText(args, kTitle) ||
        (args.contains(kBody) && !isText(args, kBody))) {
        reply.error(contract::kBadArguments, "show needs a title and may have a body, both text");
        return;
    }
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()) ||
        !QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) {
        reply.error(contract::notifications::kUnavailable,
                    "This session has no notification area to show a message in");
        return;
    }
    const QString title = QString::fromStdString(args[kTitle].get<std::string>());
    const QString body =
        args.contains(kBody) ? QString::fromStdString(args[kBody].get<std::string>()) : QString();
    messageIcon()->showMessage(title, body);
    // Windows gives a message no number of its own; the program's count stands for one.
    reply.success(state().next++);
}

void handle(const std::string &method, const json &args, engine::MethodReply reply)
{
    if (method == contract::notifications::kShow)
        show(args, std::move(reply));
    else
        reply.error(contract::kNotImplemented, "Notifications have no method " + method);
}

} // namespace

void registerNotificationsPlugin(engine::Messenger *messenger)
{
    if (messenger)
        messenger->setMethodHandler(contract::notifications::kChannel, handle);
}

// The stand-in icon, while it is shown; null otherwise (tests look at it).
QSystemTrayIcon *notificationIcon()
{
    const State &s = state();
    return s.standIn && s.standIn->isVisible() ? s.standIn.get() : nullptr;
}

} // namespace quillory::plugins

void NotificationsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerNotificationsPlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

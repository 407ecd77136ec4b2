/*
 * Turns a method call on the notifications channel into a D-Bus Notify call and carries the
 * service's answer back to the caller. Registration installs handle on the messenger, which passes
 * a known method on to show and refuses others. Bad arguments and a missing bus are answered at
 * once; otherwise the reply waits, without blocking, for the pending call to finish. No state is
 * kept between calls.
 */
#include "notifications_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace quillory::plugins {

namespace {

using contract::notifications::kBody;
using contract::notifications::kTitle;
using nlohmann::json;

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

bool isText(const json &args, const char *key)
{
    // The lookup comes first, as operator[] on a const json is undefined for a missing key.
    return args.contains(key) && args[key].is_string();
}

void show(const json &args, engine::MethodReply reply)
{
    // A body that is present but null is refused too; a missing one is sent as an empty string.
    if (!args.is_object() || !isText(args, kTitle) ||
        (args.contains(kBody) && !isText(args, kBody))) {
        reply.error(contract::kBadArguments, "show needs a title and may have a body, both text");
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        reply.error(contract::notifications::kUnavailable, "There is no session bus");
        return;
    }
    const QString title = QString::fromStdString(args[kTitle].get<std::string>());
    const QString body =
        args.contains(kBody) ? QString::fromStdString(args[kBody].get<std::string>()) : QString();

    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The argument types form the D-Bus signature, so the zero must stay unsigned (replaces_id is
    // a UINT32) and the expiry signed. A replaces_id of 0 asks for a new notification.
    notify << QStringLiteral("Quillory") << 0u << QStringLiteral("quillory") << title << body
           << QStringList() << QVariantMap{{"desktop-entry", QStringLiteral("quillory")}}
           << -1; // the server's own expiry
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify));
    // The lambda holds its own copy of reply, as show has returned by the time the answer arrives.
    // On success the caller gets the id the service assigned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [reply](QDBusPendingCallWatcher *call) {
                         const QDBusPendingReply<uint> answer = *call;
                         if (answer.isError())
                             reply.error(contract::notifications::kUnavailable,
                                         answer.error().message().toStdString());
                         else
                             reply.success(answer.value());
                         // The watcher has no parent, so it is released here, deferred because its
                         // own signal is still being delivered.
                         call->deleteLater();
                     });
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

} // namespace quillory::plugins

void NotificationsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerNotificationsPlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

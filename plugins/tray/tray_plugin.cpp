/*
 * Puts an icon with a context menu into the system tray when the module asks for it, and sends
 * events back when a menu item is chosen or the tray appears or vanishes. Calls arrive at
 * handle(), which passes show on and answers the other methods itself; each path ends in one
 * reply. All of it works on a single State: registration fills in the messenger, and the first
 * successful show makes the widgets. From then on a timer compares the tray's presence with the
 * last known value until hide stops it.
 */
#include "tray_plugin.h"
#include "tray_platform.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

namespace quillory::plugins {

namespace {

using nlohmann::json;
namespace tray = contract::tray;

struct State
{
    // The host keeps its engine, and so the messenger, for the whole run of the program.
    engine::Messenger *messenger = nullptr;
    // setContextMenu() takes no ownership, so the menu is kept here. It is declared before the
    // icon because members are destroyed in reverse order and the icon points to it.
    std::unique_ptr<QMenu> menu;
    std::unique_ptr<QSystemTrayIcon> icon;
    // Watches the desktop's tray, which may come and go (a panel restarted or removed).
    std::unique_ptr<QTimer> watch;
    // The value last told to the module, by show's reply or by an event.
    bool available = false;
};

// How often the tray's presence is checked: a window-system round trip, cheap at this rate.
constexpr int kWatchIntervalMs = 1000;

State &state()
{
    static State s;
    return s;
}

void watchAvailability()
{
    State &s = state();
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == s.available)
        return;
    s.available = available;
    // A tray that comes back gets the icon again.
    if (available && s.icon && s.icon->isVisible()) {
        // show() does nothing on an icon already marked visible, so it is hidden first to make it
        // register with the new tray.
        s.icon->hide();
        s.icon->show();
    }
    if (engine::Messenger *messenger = s.messenger)
        messenger->invokeMethod(tray::kEventsChannel, tray::kAvailabilityChanged,
                                {{tray::kAvailable, available}},
                                [](const engine::MethodResponse &) {});
}

void deliverActivated(const std::string &id)
{
    if (engine::Messenger *messenger = state().messenger)
        messenger->invokeMethod(tray::kEventsChannel, tray::kActivated, {{tray::kId, id}},
                                [](const engine::MethodResponse &) {});
}

bool isText(const json &args, const char *key)
{
    // The order matters: operator[] on a const json needs an object that holds the key.
    return args.is_object() && args.contains(key) && args[key].is_string();
}

// Runs over the whole list before show() touches the menu, so one bad item leaves the old menu as
// it was. An empty array passes and gives an empty menu.
bool validItems(const json &args)
{
    if (!args.is_object() || !args.contains(tray::kItems) || !args[tray::kItems].is_array())
        return false;
    for (const json &item : args[tray::kItems])
        if (!isText(item, tray::kId) || !isText(item, tray::kLabel))
            return false;
    return true;
}

// A missing field gives a null QString, so callers pass an optional tooltip or body without
// testing for it.
QString text(const json &args, const char *key)
{
    return isText(args, key) ? QString::fromStdString(args[key].get<std::string>()) : QString();
}

void show(const json &args, engine::MethodReply reply)
{
    if (!validItems(args) || (args.contains(tray::kTooltip) && !isText(args, tray::kTooltip))) {
        reply.error(contract::kBadArguments, "show needs items, each with an id and a label");
        return;
    }
    // The tray icon and its menu are widgets: they need the widgets' application object.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        reply.success(false);
        return;
    }
    State &s = state();
    if (!s.icon) {
        // Widgets go before the application object does, not with the program's statics.
        qAddPostRoutine([] {
            // The timer goes first so that no tick meets half-removed widgets, and the icon goes
            // before the menu it points to.
            state().watch.reset();
            state().icon.reset();
            state().menu.reset();
        });
        s.watch = std::make_unique<QTimer>();
        s.watch->setInterval(kWatchIntervalMs);
        QObject::connect(s.watch.get(), &QTimer::timeout, watchAvailability);
        s.menu = std::make_unique<QMenu>();
        s.icon = std::make_unique<QSystemTrayIcon>(programIcon());
        s.icon->setContextMenu(s.menu.get());
        connectIconActivation(s.icon.get(), s.messenger);
    }
    // Deletes the actions of the previous show together with their connections, so items are
    // replaced and not added to.
    s.menu->clear();
    for (const json &item : args[tray::kItems]) {
        const std::string id = item[tray::kId].get<std::string>();
        QAction *action = s.menu->addAction(text(item, tray::kLabel));
        action->setObjectName(QString::fromStdString(id));
        // The id is captured by value, since the arguments are gone by the time the user clicks.
        QObject::connect(action, &QAction::triggered, [id] { deliverActivated(id); });
    }
    s.icon->setToolTip(text(args, tray::kTooltip));
    s.icon->show();
    // Recorded here so that the first tick does not repeat what this reply already says.
    s.available = QSystemTrayIcon::isSystemTrayAvailable();
    s.watch->start();
    reply.success(s.available);
}

void handle(const std::string &method, const json &args, engine::MethodReply reply)
{
    State &s = state();
    if (method == tray::kShow) {
        show(args, std::move(reply));
    } else if (method == tray::kHide) {
        // Hiding before the first show succeeds without effect. The widgets are kept for the next
        // show.
        if (s.icon)
            s.icon->hide();
        if (s.watch)
            s.watch->stop();
        reply.success();
    } else if (method == tray::kShowMessage) {
        if (!isText(args, tray::kTitle) ||
            (args.contains(tray::kBody) && !isText(args, tray::kBody))) {
            reply.error(contract::kBadArguments, "showMessage needs a title and may have a body");
            return;
        }
        if (!s.icon || !s.icon->isVisible() || !QSystemTrayIcon::supportsMessages()) {
            reply.error(tray::kUnavailable, "There is no tray icon to show a message from");
            return;
        }
        s.icon->showMessage(text(args, tray::kTitle), text(args, tray::kBody));
        reply.success();
    } else {
        reply.error(contract::kNotImplemented, "The tray has no method " + method);
    }
}

} // namespace

void registerTrayPlugin(engine::Messenger *messenger)
{
    if (!messenger)
        return;
    state().messenger = messenger;
    messenger->setMethodHandler(tray::kChannel, handle);
}

QSystemTrayIcon *trayIcon()
{
    return state().icon.get();
}

} // namespace quillory::plugins

void TrayPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerTrayPlugin(quillory::engine::messengerForRegistrar(registrar));
}

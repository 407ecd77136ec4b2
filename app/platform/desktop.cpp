/*
 * Turns each call of the desktop facades into a method call on a plug-in's channel, with JSON
 * arguments, and turns the plug-in's answer back into Qt types for the caller's callback. Outgoing
 * calls go through call(), which supplies the failure to report when the context has no messenger.
 * Events run the other way: receive() and Tray::onEvents() put a handler on an events channel,
 * check the arguments and hand plain values to the receiver. The facades keep no state; the
 * messenger is looked up in the current module context at each call, so a receiver registered
 * while there is none is dropped.
 */
#include "desktop.h"

#include "module_context.h"
#include "plugin_call.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

namespace quillory {

namespace {

using nlohmann::json;

// registerShortcut() compares answers with this code to tell an absent plug-in from one that
// failed, so call() and that comparison must share it.
constexpr char kNotInstalled[] = "not-installed";

// Calls a plug-in; without a messenger the call fails like a channel would, on a later turn of
// the event loop. Without `done`, a failure is written to the console.
void call(const char *channel, const char *method, json arguments,
          engine::ResponseCallback done = {})
{
    // The lambda keeps the two pointers and not the text, so `channel` and `method` must outlive
    // the answer, as string constants do. A caller that passes any handler, even an empty lambda,
    // takes over the reporting and nothing is printed.
    if (!done)
        done = [channel, method](const engine::MethodResponse &r) {
            if (!r.ok)
                ModuleContext::current().printLine(QStringLiteral("%1 %2 failed: %3")
                                                       .arg(QLatin1String(channel),
                                                            QLatin1String(method),
                                                            QString::fromStdString(r.message)));
        };
    callPlugin(channel, method, std::move(arguments), std::move(done),
               engine::MethodResponse::failure(kNotInstalled, "No plug-in is installed"));
}

// Publishes a channel of events from a plug-in; each event names its item by `idKey`.
void receive(const char *channel, const char *event, const char *idKey,
             std::function<void(const QString &)> receiver)
{
    // Unlike call(), there is nobody to tell here: without a messenger the receiver is let go and
    // no event will reach it.
    engine::Messenger *messenger = ModuleContext::current().messenger;
    if (!messenger)
        return;
    messenger->setMethodHandler(
        channel, [event, idKey, receiver = std::move(receiver)](
                     const std::string &method, const json &args, engine::MethodReply reply) {
            // The order of the checks matters: reading a missing key of a const json object is not
            // allowed, so contains() has to come before args[idKey].
            if (method != event || !args.is_object() || !args.contains(idKey) ||
                !args[idKey].is_string()) {
                reply.error(contract::kBadArguments, "expected " + std::string(event));
                return;
            }
            // The plug-in is answered before the receiver runs: success means that the event was
            // well formed, not that the receiver dealt with it.
            reply.success();
            receiver(QString::fromStdString(args[idKey].get<std::string>()));
        });
}

} // namespace

void Notifications::show(const QString &title, const QString &body,
                         std::function<void(std::optional<QString>)> done)
{
    namespace channel = contract::notifications;
    json args{{channel::kTitle, title.toStdString()}};
    // An empty body is left out altogether, so the plug-in sees no body key instead of an empty
    // text.
    if (!body.isEmpty())
        args[channel::kBody] = body.toStdString();
    call(channel::kChannel, channel::kShow, std::move(args),
         [done = std::move(done)](const engine::MethodResponse &r) {
             // `done` may be empty by default, hence the check. The wrapper around it is never
             // empty, so call() prints no line when a notification fails.
             if (done)
                 done(r.ok ? std::nullopt : std::optional(QString::fromStdString(r.message)));
         });
}

// Sends id, keys and description in one call and sorts the answer into an Outcome by its error
// code. `done` is called without a check, so it must hold a function.
void GlobalShortcuts::registerShortcut(const QString &id, const QString &keys,
                                       const QString &description,
                                       std::function<void(Outcome, QString)> done)
{
    namespace channel = contract::global_shortcuts;
    call(channel::kChannel, channel::kRegister,
         {{channel::kId, id.toStdString()},
          {channel::kKeys, keys.toStdString()},
          {channel::kDescription, description.toStdString()}},
         [done = std::move(done)](const engine::MethodResponse &r) {
             const QString message = QString::fromStdString(r.message);
             // Success carries no message; every other outcome passes the plug-in's text on. Three
             // codes count as Unsupported: the plug-in's own, the one call() gives without a
             // messenger, and the one for a channel nobody serves. A code not named here ends as
             // Failed.
             if (r.ok)
                 done(Outcome::Registered, {});
             else if (r.code == channel::kTaken)
                 done(Outcome::Taken, message);
             else if (r.code == channel::kUnsupported || r.code == kNotInstalled ||
                      r.code == engine::kErrorChannelNotFound)
                 done(Outcome::Unsupported, message);
             else
                 done(Outcome::Failed, message);
         });
}

void GlobalShortcuts::unregisterShortcut(const QString &id)
{
    namespace channel = contract::global_shortcuts;
    // The empty handler keeps a failure off the console, where call() would otherwise print it.
    call(channel::kChannel, channel::kUnregister, {{channel::kId, id.toStdString()}},
         [](const engine::MethodResponse &) {});
}

void GlobalShortcuts::onPressed(std::function<void(const QString &)> pressed)
{
    namespace channel = contract::global_shortcuts;
    receive(channel::kEventsChannel, channel::kPressed, channel::kId, std::move(pressed));
}

void Tray::show(const QString &tooltip, const std::vector<Item> &items,
                std::function<void(bool)> done)
{
    namespace channel = contract::tray;
    // Made an array from the start, so that an empty list of items goes out as [] and not as null.
    // Each item becomes an object with its id and label.
    json list = json::array();
    for (const Item &item : items)
        list.push_back(
            {{channel::kId, item.id.toStdString()}, {channel::kLabel, item.label.toStdString()}});
    call(channel::kChannel, channel::kShow,
         {{channel::kTooltip, tooltip.toStdString()}, {channel::kItems, std::move(list)}},
         [done = std::move(done)](const engine::MethodResponse &r) {
             // Only a successful answer that is the boolean true counts as shown; a failure, a
             // null or a value of another type gives false.
             if (done)
                 done(r.ok && r.value.is_boolean() && r.value.get<bool>());
         });
}

void Tray::hide()
{
    // The null stands for no arguments. No handler is given, so a failure gets its line on the
    // console.
    call(contract::tray::kChannel, contract::tray::kHide, nullptr);
}

void Tray::showMessage(const QString &title, const QString &body)
{
    namespace channel = contract::tray;
    call(channel::kChannel, channel::kShowMessage,
         {{channel::kTitle, title.toStdString()}, {channel::kBody, body.toStdString()}},
         // The last way to tell the person; nobody else would read a failure of it.
         [](const engine::MethodResponse &) {});
}

void Tray::onEvents(std::function<void(const QString &)> activated,
                    std::function<void(bool)> availabilityChanged)
{
    namespace channel = contract::tray;
    engine::Messenger *messenger = ModuleContext::current().messenger;
    if (!messenger)
        return;
    // Two kinds of event share this channel, one with a text and one with a boolean, so receive(),
    // which serves a single event with a text id, does not fit.
    messenger->setMethodHandler(
        channel::kEventsChannel,
        [activated = std::move(activated), availabilityChanged = std::move(availabilityChanged)](
            const std::string &method, const json &args, engine::MethodReply reply) {
            // Name and shape are tested together: an activation without a text id matches neither
            // branch and falls through to the error reply at the end.
            if (method == channel::kActivated && args.is_object() && args.contains(channel::kId) &&
                args[channel::kId].is_string()) {
                reply.success();
                return activated(QString::fromStdString(args[channel::kId].get<std::string>()));
            }
            if (method == channel::kAvailabilityChanged && args.is_object() &&
                args.contains(channel::kAvailable) && args[channel::kAvailable].is_boolean()) {
                reply.success();
                return availabilityChanged(args[channel::kAvailable].get<bool>());
            }
            reply.error(contract::kBadArguments, "unexpected tray event " + method);
        });
}

void MainWindow::setCloseHides(bool value)
{
    namespace channel = contract::main_window;
    call(channel::kChannel, channel::kSetCloseHides, {{channel::kValue, value}});
}

void MainWindow::show()
{
    call(contract::main_window::kChannel, contract::main_window::kShow, nullptr);
}

void MainWindow::showIfHidden()
{
    // The same method as show(), told apart only by the flag in its arguments.
    call(contract::main_window::kChannel, contract::main_window::kShow,
         {{contract::main_window::kIfHidden, true}});
}

void MainWindow::startAtLogin(std::function<void(bool)> done)
{
    call(contract::main_window::kChannel, contract::main_window::kStartAtLogin, nullptr,
         [done = std::move(done)](const engine::MethodResponse &r) {
             // A failed call and an answer that is not a boolean both become false. `done` is not
             // checked here or in setStartAtLogin(), so both need a real function.
             done(r.ok && r.value.is_boolean() && r.value.get<bool>());
         });
}

void MainWindow::setStartAtLogin(bool value, std::function<void(std::optional<QString>)> done)
{
    namespace channel = contract::main_window;
    call(channel::kChannel, channel::kSetStartAtLogin, {{channel::kValue, value}},
         [done = std::move(done)](const engine::MethodResponse &r) {
             done(r.ok ? std::nullopt : std::optional(QString::fromStdString(r.message)));
         });
}

void MainWindow::quit()
{
    call(contract::main_window::kChannel, contract::main_window::kQuit, nullptr);
}

} // namespace quillory

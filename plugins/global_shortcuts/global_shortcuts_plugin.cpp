/*
 * Answers calls on the global shortcuts channel and passes key presses back as calls on the events
 * channel. Each request is checked first, then goes to the X11 key grab when the program runs on
 * X11 and to the desktop portal otherwise. X11 requests are answered within the call, while the
 * portal's answers come later, so the reply travels along in the callbacks. Both back ends are
 * made on first use, kept in one shared state, and report presses through the same function.
 */
#include "global_shortcuts_plugin.h"

#include "portal_shortcuts.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "x11_key_grab.h"

#include <QGuiApplication>

#include <memory>

namespace quillory::plugins {

namespace {

using nlohmann::json;
namespace shortcuts = contract::global_shortcuts;

struct State
{
    // The host keeps its engine, and so the messenger, for the whole run of the program.
    engine::Messenger *messenger = nullptr;
    // Empty until an X11 connection is found; without one, every request looks for it again before
    // turning to the portal.
    std::unique_ptr<X11KeyGrab> keyGrab;
    std::unique_ptr<PortalShortcuts> portal;
};

State &state()
{
    static State s;
    return s;
}

// Both back ends call this with the id given at registration. The module's answer is ignored, and
// a press with no messenger set is dropped.
void deliverPress(const std::string &id)
{
    if (engine::Messenger *messenger = state().messenger)
        messenger->invokeMethod(shortcuts::kEventsChannel, shortcuts::kPressed,
                                {{shortcuts::kId, id}}, [](const engine::MethodResponse &) {});
}

// The X11 key grab, made on first use; null where the program does not run on X11 (Wayland,
// for one, lets no client take keys from the others this way).
X11KeyGrab *keyGrab()
{
    State &s = state();
    if (!s.keyGrab) {
        auto *x11 =
            qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return nullptr;
        s.keyGrab = std::make_unique<X11KeyGrab>(x11->connection(), deliverPress);
        // Qt keeps only a pointer to the filter, so the grab has to stay owned by the state while
        // it is installed.
        qGuiApp->installNativeEventFilter(s.keyGrab.get());
    }
    return s.keyGrab.get();
}

// The desktop portal, for sessions without X11 (Wayland); whether it offers global shortcuts
// is asked of it with every use, as it may start or go away while the program runs.
PortalShortcuts &portal()
{
    State &s = state();
    if (!s.portal)
        s.portal = std::make_unique<PortalShortcuts>(deliverPress);
    return *s.portal;
}

void replyUnsupported(const engine::MethodReply &reply)
{
    reply.error(shortcuts::kUnsupported,
                "This desktop session offers no way to take global shortcuts");
}

// Probing comes first for two reasons: it finds out whether the portal is there now, and it
// subscribes to the portal's presses. A shortcut bound without that subscription would never be
// heard.
void registerWithPortal(const std::string &id, const std::string &keys,
                        const std::string &description, engine::MethodReply reply)
{
    portal().probe([id, keys, description, reply](bool available) mutable {
        if (!available)
            return replyUnsupported(reply);
        portal().bind(
            id, QString::fromStdString(keys), QString::fromStdString(description),
            [keys, reply](PortalShortcuts::Result result, const QString &trigger) mutable {
                switch (result) {
                case PortalShortcuts::Result::Bound:
                    // The portal may grant other keys than those asked for, so its own description
                    // of them is handed back, or null when it gives none.
                    reply.success(trigger.isEmpty() ? json() : json(trigger.toStdString()));
                    break;
                case PortalShortcuts::Result::NotBound:
                    // The portal does not say why; most often the keys are the desktop's or
                    // another program's, or the person turned the shortcut down.
                    reply.error(shortcuts::kTaken, "The desktop did not give " + keys);
                    break;
                case PortalShortcuts::Result::Unavailable:
                    replyUnsupported(reply);
                    break;
                case PortalShortcuts::Result::BadKeys:
                    reply.error(contract::kBadArguments,
                                keys + " is not a shortcut that can be taken");
                    break;
                }
            });
    });
}

// The order of the tests matters: reading a missing key from a const json object is undefined, so
// the type and presence are checked before the value.
bool isText(const json &args, const char *key)
{
    return args.is_object() && args.contains(key) && args[key].is_string();
}

void handle(const std::string &method, const json &args, engine::MethodReply reply)
{
    if (method == shortcuts::kIsSupported) {
        if (keyGrab())
            reply.success(true);
        else
            portal().probe([reply](bool available) mutable { reply.success(available); });
    } else if (method == shortcuts::kRegister) {
        // A missing description is fine, but one that is not text, such as 5, is refused here;
        // args.value() below would throw on it.
        if (!isText(args, shortcuts::kId) || !isText(args, shortcuts::kKeys) ||
            (args.contains(shortcuts::kDescription) && !isText(args, shortcuts::kDescription))) {
            reply.error(contract::kBadArguments,
                        "register needs an id and keys, and may have a description");
            return;
        }
        const std::string id = args[shortcuts::kId].get<std::string>();
        const std::string keys = args[shortcuts::kKeys].get<std::string>();
        X11KeyGrab *grab = keyGrab();
        if (!grab) {
            // Without a description the id stands in for it.
            registerWithPortal(id, keys, args.value(shortcuts::kDescription, id), std::move(reply));
            return;
        }
        // The description is not used on X11, and success carries no value here, unlike the
        // portal's.
        switch (grab->grab(id, QString::fromStdString(keys))) {
        case X11KeyGrab::Result::Grabbed:
            reply.success();
            break;
        case X11KeyGrab::Result::Taken:
            reply.error(shortcuts::kTaken, "Another program already uses " + keys);
            break;
        case X11KeyGrab::Result::BadKeys:
            reply.error(contract::kBadArguments, keys + " is not a shortcut that can be taken");
            break;
        }
    } else if (method == shortcuts::kUnregister) {
        if (!isText(args, shortcuts::kId)) {
            reply.error(contract::kBadArguments, "unregister needs an id");
            return;
        }
        const std::string id = args[shortcuts::kId].get<std::string>();
        if (X11KeyGrab *grab = keyGrab())
            grab->ungrab(id);
        else
            portal().unbind(id);
        // Success is the answer even for an id the portal side never bound, since unbind() ignores
        // unknown ids.
        reply.success();
    } else {
        reply.error(contract::kNotImplemented, "Global shortcuts have no method " + method);
    }
}

} // namespace

void registerGlobalShortcutsPlugin(engine::Messenger *messenger)
{
    if (!messenger)
        return;
    // Set before the handler, so that a press has somewhere to go as soon as shortcuts can be
    // registered.
    state().messenger = messenger;
    messenger->setMethodHandler(shortcuts::kChannel, handle);
}

} // namespace quillory::plugins

// The C entry point. A null messenger from the registrar ends in registration doing nothing.
void GlobalShortcutsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerGlobalShortcutsPlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

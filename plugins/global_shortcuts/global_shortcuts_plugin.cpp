#include "global_shortcuts_plugin.h"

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
    std::unique_ptr<X11KeyGrab> keyGrab;
};

State &state()
{
    static State s;
    return s;
}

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
        qGuiApp->installNativeEventFilter(s.keyGrab.get());
    }
    return s.keyGrab.get();
}

bool isText(const json &args, const char *key)
{
    return args.is_object() && args.contains(key) && args[key].is_string();
}

void handle(const std::string &method, const json &args, engine::MethodReply reply)
{
    if (method == shortcuts::kIsSupported) {
        reply.success(keyGrab() != nullptr);
    } else if (method == shortcuts::kRegister) {
        if (!isText(args, shortcuts::kId) || !isText(args, shortcuts::kKeys)) {
            reply.error(contract::kBadArguments, "register needs an id and keys");
            return;
        }
        X11KeyGrab *grab = keyGrab();
        if (!grab) {
            reply.error(shortcuts::kUnsupported,
                        "This desktop session offers no way to take global shortcuts");
            return;
        }
        const std::string keys = args[shortcuts::kKeys].get<std::string>();
        switch (grab->grab(args[shortcuts::kId].get<std::string>(), QString::fromStdString(keys))) {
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
        if (X11KeyGrab *grab = keyGrab())
            grab->ungrab(args[shortcuts::kId].get<std::string>());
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
    state().messenger = messenger;
    messenger->setMethodHandler(shortcuts::kChannel, handle);
}

} // namespace quillory::plugins

void GlobalShortcutsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerGlobalShortcutsPlugin(
        quillory::engine::messengerForRegistrar(registrar));
}

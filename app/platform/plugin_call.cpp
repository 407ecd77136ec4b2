/*
 * Hands a call to the messenger of the current module context, or answers it with the caller's
 * prepared failure when there is none.
 */
#include "plugin_call.h"

#include "module_context.h"

#include <QTimer>

namespace quillory {

void callPlugin(const char *channel, const std::string &method, nlohmann::json arguments,
                engine::ResponseCallback done, engine::MethodResponse missing)
{
    if (engine::Messenger *messenger = ModuleContext::current().messenger) {
        messenger->invokeMethod(channel, method, std::move(arguments), std::move(done));
        return;
    }
    // Answering later lets callers finish their own set-up before `done` runs, with or without a
    // messenger.
    QTimer::singleShot(0, [done = std::move(done), missing = std::move(missing)] { done(missing); });
}

} // namespace quillory

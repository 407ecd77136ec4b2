// The module's side of the global-shortcuts channel, for the plug-in's tests: calls that wait
// for their answer, and the presses the plug-in reports.
#pragma once

#include "global_shortcuts_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QStringList>
#include <QTest>

#include <optional>

namespace quillory::testsupport {

class ShortcutsChannel
{
public:
    ShortcutsChannel()
    {
        namespace shortcuts = contract::global_shortcuts;
        plugins::registerGlobalShortcutsPlugin(&messenger);
        messenger.setMethodHandler(shortcuts::kEventsChannel, [this](const std::string &method,
                                                                     const nlohmann::json &args,
                                                                     engine::MethodReply reply) {
            if (method == shortcuts::kPressed)
                presses << QString::fromStdString(args[shortcuts::kId].get<std::string>());
            reply.success();
        });
    }

    engine::MethodResponse call(const std::string &method,
                                nlohmann::json args = nlohmann::json::object())
    {
        std::optional<engine::MethodResponse> response;
        messenger.invokeMethod(contract::global_shortcuts::kChannel, method, std::move(args),
                               [&](const engine::MethodResponse &r) { response = r; });
        (void)QTest::qWaitFor([&] { return response.has_value(); }, 30000);
        return response.value_or(engine::MethodResponse::failure("test", "no answer"));
    }

    engine::Messenger messenger;
    // The ids of the presses, as the module hears them
    QStringList presses;
};

} // namespace quillory::testsupport

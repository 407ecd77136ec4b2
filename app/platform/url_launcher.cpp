/*
 * Sends both questions of the URL launcher to its plug-in through one helper, ask(), and splits
 * the answer into a yes or no and an optional error text.
 */
#include "url_launcher.h"

#include "module_context.h"
#include "plugin_call.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

namespace quillory {

namespace {
namespace channel = contract::url_launcher;

void ask(const char *method, const QString &url,
         std::function<void(bool, std::optional<QString>)> done)
{
    callPlugin(
        channel::kChannel, method, {{channel::kUrl, url.toStdString()}},
        [done = std::move(done)](const engine::MethodResponse &r) {
            // Two kinds of false reach the caller: with a text when the call failed, and without
            // one when the plug-in answered no or gave something other than a boolean. `done` is
            // called unchecked in both branches, so it must be set.
            if (!r.ok)
                done(false, QString::fromStdString(r.message));
            else
                done(r.value.is_boolean() && r.value.get<bool>(), std::nullopt);
        },
        engine::MethodResponse::failure("not-installed", "The URL launcher is not installed"));
}
} // namespace

void UrlLauncher::canLaunch(const QString &url,
                            std::function<void(bool, std::optional<QString>)> done)
{
    ask(channel::kCanLaunch, url, std::move(done));
}

void UrlLauncher::launch(const QString &url, std::function<void(bool, std::optional<QString>)> done)
{
    ask(channel::kLaunch, url, std::move(done));
}

} // namespace quillory

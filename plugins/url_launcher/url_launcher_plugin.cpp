#include "url_launcher_plugin.h"

#include "quillory/engine/messenger.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

namespace quillory::plugins {

namespace {

using nlohmann::json;

bool desktopCanOpen(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != "http" && scheme != "https")
        return false;
#if defined(Q_OS_LINUX)
    // Qt hands web addresses to xdg-open; without it nothing can open them.
    return !QStandardPaths::findExecutable("xdg-open").isEmpty();
#else
    return true;
#endif
}

void handle(const std::string &method, const json &args, engine::MethodReply reply)
{
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        reply.error("bad-arguments", method + " needs a url");
        return;
    }
    const QUrl url(QString::fromStdString(args["url"].get<std::string>()), QUrl::StrictMode);
    if (method == "canLaunch")
        reply.success(desktopCanOpen(url));
    else if (method == "launch")
        reply.success(desktopCanOpen(url) && QDesktopServices::openUrl(url));
    else
        reply.error("not-implemented", "The URL launcher has no method " + method);
}

} // namespace

void registerUrlLauncherPlugin(engine::Messenger *messenger)
{
    if (messenger)
        messenger->setMethodHandler(kUrlLauncherChannel, handle);
}

} // namespace quillory::plugins

void UrlLauncherPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerUrlLauncherPlugin(quillory::engine::messengerForRegistrar(registrar));
}

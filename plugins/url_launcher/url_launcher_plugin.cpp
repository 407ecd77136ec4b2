/*
 * Registers a handler on the URL-launcher channel that reports whether a web address can be opened
 * and opens it through Qt's desktop services. The C entry point turns its registrar into a
 * messenger and then takes the same path as the C++ one.
 */
#include "url_launcher_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

namespace quillory::plugins {

namespace {

using nlohmann::json;
using contract::url_launcher::kUrl;

// Only http and https addresses with a host pass: a mailto address fails on its empty host, an ftp
// one on its scheme.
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
    if (!args.is_object() || !args.contains(kUrl) || !args[kUrl].is_string()) {
        reply.error(contract::kBadArguments, method + " needs a url");
        return;
    }
    const QUrl url(QString::fromStdString(args[kUrl].get<std::string>()), QUrl::StrictMode);
    // Launching repeats the check, so an unsuitable address answers false and never reaches the
    // desktop.
    if (method == contract::url_launcher::kCanLaunch)
        reply.success(desktopCanOpen(url));
    else if (method == contract::url_launcher::kLaunch)
        reply.success(desktopCanOpen(url) && QDesktopServices::openUrl(url));
    else
        reply.error(contract::kNotImplemented, "The URL launcher has no method " + method);
}

} // namespace

void registerUrlLauncherPlugin(engine::Messenger *messenger)
{
    if (messenger)
        messenger->setMethodHandler(contract::url_launcher::kChannel, handle);
}

} // namespace quillory::plugins

void UrlLauncherPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerUrlLauncherPlugin(quillory::engine::messengerForRegistrar(registrar));
}

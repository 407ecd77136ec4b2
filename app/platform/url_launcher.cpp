#include "url_launcher.h"

#include "quillory/engine/messenger.h"

namespace quillory {

namespace {
engine::Messenger *g_messenger = nullptr;
constexpr char kChannel[] = "plugins.quillory/url_launcher";

void ask(const char *method, const QString &url,
         std::function<void(bool, std::optional<QString>)> done)
{
    if (!g_messenger) {
        done(false, QStringLiteral("The URL launcher is not installed"));
        return;
    }
    g_messenger->invokeMethod(kChannel, method, {{"url", url.toStdString()}},
                              [done = std::move(done)](const engine::MethodResponse &r) {
                                  if (!r.ok)
                                      done(false, QString::fromStdString(r.message));
                                  else
                                      done(r.value.is_boolean() && r.value.get<bool>(),
                                           std::nullopt);
                              });
}
} // namespace

void UrlLauncher::setMessenger(engine::Messenger *messenger)
{
    g_messenger = messenger;
}

void UrlLauncher::canLaunch(const QString &url,
                            std::function<void(bool, std::optional<QString>)> done)
{
    ask("canLaunch", url, std::move(done));
}

void UrlLauncher::launch(const QString &url, std::function<void(bool, std::optional<QString>)> done)
{
    ask("launch", url, std::move(done));
}

} // namespace quillory

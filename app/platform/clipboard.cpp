#include "clipboard.h"

#include "module_context.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QTimer>

namespace quillory {

namespace {
namespace channel = contract::clipboard;

void call(const char *method, nlohmann::json arguments, engine::ResponseCallback done)
{
    engine::Messenger *messenger = ModuleContext::current().messenger;
    if (!messenger) {
        // Answered like a channel: on a later turn of the event loop, never inside this call.
        QTimer::singleShot(0, [done = std::move(done)] {
            done(engine::MethodResponse::failure(channel::kNotInstalled,
                                                 "The clipboard is not installed"));
        });
        return;
    }
    messenger->invokeMethod(channel::kChannel, method, std::move(arguments), std::move(done));
}

void write(const char *method, nlohmann::json arguments, Clipboard::WriteCallback done)
{
    call(method, std::move(arguments),
         [method, done = std::move(done)](const engine::MethodResponse &r) {
             std::optional<QString> error;
             if (!r.ok)
                 error = QString::fromStdString(r.message);
             if (done) {
                 done(error);
                 return;
             }
             if (error)
                 ModuleContext::current().printLine(
                     QStringLiteral("Clipboard %1 failed: %2").arg(QLatin1String(method), *error));
         });
}
} // namespace

void Clipboard::getText(TextCallback done)
{
    call(channel::kGetText, nullptr, [done = std::move(done)](const engine::MethodResponse &r) {
        if (!r.ok)
            done(std::nullopt, QString::fromStdString(r.message));
        else if (r.value.is_string())
            done(QString::fromStdString(r.value.get<std::string>()), std::nullopt);
        else
            done(std::nullopt, std::nullopt);
    });
}

void Clipboard::setText(const QString &text, WriteCallback done)
{
    write(channel::kSetText, {{channel::kText, text.toStdString()}}, std::move(done));
}

void Clipboard::setFiles(const QStringList &paths, WriteCallback done)
{
    nlohmann::json list = nlohmann::json::array();
    for (const QString &path : paths)
        list.push_back(path.toStdString());
    write(channel::kSetFiles, {{channel::kPaths, std::move(list)}}, std::move(done));
}

} // namespace quillory

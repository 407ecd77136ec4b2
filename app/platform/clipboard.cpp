#include "clipboard.h"

#include "module_context.h"
#include "plugin_call.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

namespace quillory {

namespace {
namespace channel = contract::clipboard;

void call(const char *method, nlohmann::json arguments, engine::ResponseCallback done)
{
    callPlugin(
        channel::kChannel, method, std::move(arguments), std::move(done),
        engine::MethodResponse::failure(channel::kNotInstalled, "The clipboard is not installed"));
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

void Clipboard::read(ContentCallback done)
{
    call(channel::kRead, nullptr, [done = std::move(done)](const engine::MethodResponse &r) {
        if (!r.ok)
            return done(std::nullopt, QString::fromStdString(r.message));
        if (!r.value.is_object())
            return done(std::nullopt, QStringLiteral("The clipboard gave an answer of no known "
                                                     "shape"));
        Content content;
        if (const auto text = r.value.find(channel::kText);
            text != r.value.end() && text->is_string())
            content.text = QString::fromStdString(text->get<std::string>());
        if (const auto image = r.value.find(channel::kImage);
            image != r.value.end() && image->is_string())
            content.image =
                QByteArray::fromBase64(QByteArray::fromStdString(image->get<std::string>()));
        if (r.value.value(channel::kImageType, nlohmann::json()) == "image/jpeg")
            content.imageType = QStringLiteral("image/jpeg");
        content.secret = r.value.value(channel::kSecret, false);
        done(content, std::nullopt);
    });
}

void Clipboard::setText(const QString &text, WriteCallback done)
{
    write(channel::kSetText, {{channel::kText, text.toStdString()}}, std::move(done));
}

void Clipboard::setFiles(const QStringList &paths, WriteCallback done,
                         const std::optional<QString> &image)
{
    nlohmann::json list = nlohmann::json::array();
    for (const QString &path : paths)
        list.push_back(path.toStdString());
    nlohmann::json arguments = {{channel::kPaths, std::move(list)}};
    if (image)
        arguments[channel::kImage] = image->toStdString();
    write(channel::kSetFiles, std::move(arguments), std::move(done));
}

} // namespace quillory

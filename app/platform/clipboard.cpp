/*
 * Turns clipboard operations into method calls on the plug-in's channel and unpacks the JSON
 * answers into text, content or an error string. Both setters go through write(), which settles
 * who hears of a failure, and first store a fingerprint in the current module context;
 * lastWritten() hands it out for comparison with what is read later. Change events travel the
 * other way: watch() asks the plug-in to start or stop reporting, and onChanged() installs the
 * handler that receives the events.
 */
#include "clipboard.h"

#include "module_context.h"
#include "plugin_call.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QCryptographicHash>
#include <QFile>

namespace quillory {

namespace {
namespace channel = contract::clipboard;

void call(const char *method, nlohmann::json arguments, engine::ResponseCallback done)
{
    callPlugin(
        channel::kChannel, method, std::move(arguments), std::move(done),
        engine::MethodResponse::failure(channel::kNotInstalled, "The clipboard is not installed"));
}

// A failure goes to one place: `done` if the caller gave one, else the console. On success `done`
// gets std::nullopt.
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

// A successful answer that is not a string, such as null, gives neither text nor error. `done` is
// called unchecked, so it must not be empty.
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
        // Any other type, or none, leaves the default "image/png" in place.
        if (r.value.value(channel::kImageType, nlohmann::json()) == "image/jpeg")
            content.imageType = QStringLiteral("image/jpeg");
        content.secret = r.value.value(channel::kSecret, false);
        content.files = r.value.value(channel::kFiles, false);
        done(content, std::nullopt);
    });
}

void Clipboard::setText(const QString &text, WriteCallback done)
{
    // Recorded before the request goes out, so a change event caused by this write already finds
    // the new fingerprint.
    ModuleContext::current().clipboardWritten = fingerprint(text);
    write(channel::kSetText, {{channel::kText, text.toStdString()}}, std::move(done));
}

void Clipboard::setFiles(const QStringList &paths, WriteCallback done,
                         const std::optional<QString> &image)
{
    // Made an array explicitly: a default JSON value is null, and would stay null for an empty
    // `paths`.
    nlohmann::json list = nlohmann::json::array();
    for (const QString &path : paths)
        list.push_back(path.toStdString());
    nlohmann::json arguments = {{channel::kPaths, std::move(list)}};
    // Stays empty without an image or when its file cannot be opened, which also clears the
    // fingerprint of an earlier write.
    QByteArray written;
    if (image) {
        // The plug-in gets the image's path here, whereas read() receives Base64 data under the
        // same key; the fingerprint covers the file's bytes.
        arguments[channel::kImage] = image->toStdString();
        if (QFile file(*image); file.open(QIODevice::ReadOnly))
            written = fingerprint(file.readAll());
    }
    ModuleContext::current().clipboardWritten = written;
    write(channel::kSetFiles, std::move(arguments), std::move(done));
}

void Clipboard::watch(bool on, std::function<void(bool, std::optional<QString>)> done)
{
    call(channel::kWatch, {{channel::kValue, on}},
         [done = std::move(done)](const engine::MethodResponse &r) {
             if (!done)
                 return;
             if (!r.ok)
                 return done(false, QString::fromStdString(r.message));
             // A successful answer that is not a boolean counts as false, without an error.
             done(r.value.is_boolean() && r.value.get<bool>(), std::nullopt);
         });
}

void Clipboard::onChanged(std::function<void()> changed)
{
    engine::Messenger *messenger = ModuleContext::current().messenger;
    // Without a messenger nothing is registered, and `changed` is dropped.
    if (!messenger)
        return;
    messenger->setMethodHandler(
        channel::kEventsChannel,
        [changed = std::move(changed)](const std::string &method, const nlohmann::json &,
                                       engine::MethodReply reply) {
            if (method != channel::kChanged) {
                reply.error(contract::kBadArguments, "unexpected clipboard event " + method);
                return;
            }
            // Answered before `changed` runs, so the reply does not wait for the receiver's work.
            reply.success();
            if (changed)
                changed();
        });
}

QByteArray Clipboard::fingerprint(const QString &text)
{
    // The prefix keeps the two kinds apart: a text and an image with identical bytes share a
    // digest, but one starts with "t" and the other with "i".
    return "t" + QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

QByteArray Clipboard::fingerprint(const QByteArray &image)
{
    return "i" + QCryptographicHash::hash(image, QCryptographicHash::Sha256);
}

QByteArray Clipboard::lastWritten()
{
    return ModuleContext::current().clipboardWritten;
}

} // namespace quillory

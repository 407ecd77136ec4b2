#include "clipboard_plugin.h"

#include "quillory/engine/messenger.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <iostream>

namespace quillory::plugins {

namespace {

using engine::MethodReply;
using nlohmann::json;

QMimeData *fileListMimeData(const json &paths)
{
    QList<QUrl> urls;
    QByteArray gnomeList = "copy";
    for (const auto &p : paths) {
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(p.get<std::string>()));
        urls << url;
        gnomeList += '\n' + url.toEncoded();
    }
    auto *data = new QMimeData;
    data->setUrls(urls); // text/uri-list
    data->setData("x-special/gnome-copied-files", gnomeList);
    return data;
}

void handle(const std::string &method, const json &args, MethodReply reply)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        reply.error("clipboard-unavailable", "There is no system clipboard in this session");
        return;
    }
    if (method == "getText") {
        const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) {
            reply.success(nullptr);
            return;
        }
        reply.success(data->text().toStdString());
    } else if (method == "setText") {
        if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
            reply.error("bad-arguments", "setText needs a text");
            return;
        }
        clipboard->setText(QString::fromStdString(args["text"].get<std::string>()),
                           QClipboard::Clipboard);
        reply.success();
    } else if (method == "setFiles") {
        if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()
            || args["paths"].empty()) {
            // The module does not show this failure to the user; the console has it.
            std::cout << "Clipboard: cannot put files on the clipboard: no file paths given"
                      << std::endl;
            reply.error("bad-arguments", "setFiles needs a list of file paths");
            return;
        }
        for (const auto &p : args["paths"]) {
            if (!p.is_string()) {
                std::cout << "Clipboard: cannot put files on the clipboard: a path is not text"
                          << std::endl;
                reply.error("bad-arguments", "Every file path must be text");
                return;
            }
        }
        clipboard->setMimeData(fileListMimeData(args["paths"]), QClipboard::Clipboard);
        reply.success();
    } else {
        reply.error("not-implemented", "The clipboard has no method " + method);
    }
}

} // namespace

void registerClipboardPlugin(engine::Messenger *messenger)
{
    if (messenger)
        messenger->setMethodHandler(kClipboardChannel, handle);
}

} // namespace quillory::plugins

void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerClipboardPlugin(quillory::engine::messengerForRegistrar(registrar));
}

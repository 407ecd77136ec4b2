#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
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
using contract::clipboard::kPaths;
using contract::clipboard::kText;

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
        reply.error(contract::clipboard::kUnavailable, "There is no system clipboard in this session");
        return;
    }
    if (method == contract::clipboard::kGetText) {
        const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) {
            reply.success(nullptr);
            return;
        }
        reply.success(data->text().toStdString());
    } else if (method == contract::clipboard::kSetText) {
        if (!args.is_object() || !args.contains(kText) || !args[kText].is_string()) {
            reply.error(contract::kBadArguments, "setText needs a text");
            return;
        }
        clipboard->setText(QString::fromStdString(args[kText].get<std::string>()),
                           QClipboard::Clipboard);
        reply.success();
    } else if (method == contract::clipboard::kSetFiles) {
        if (!args.is_object() || !args.contains(kPaths) || !args[kPaths].is_array()
            || args[kPaths].empty()) {
            // The module does not show this failure to the user; the console has it.
            std::cout << "Clipboard: cannot put files on the clipboard: no file paths given"
                      << std::endl;
            reply.error(contract::kBadArguments, "setFiles needs a list of file paths");
            return;
        }
        for (const auto &p : args[kPaths]) {
            if (!p.is_string()) {
                std::cout << "Clipboard: cannot put files on the clipboard: a path is not text"
                          << std::endl;
                reply.error(contract::kBadArguments, "Every file path must be text");
                return;
            }
        }
        clipboard->setMimeData(fileListMimeData(args[kPaths]), QClipboard::Clipboard);
        reply.success();
    } else {
        reply.error(contract::kNotImplemented, "The clipboard has no method " + method);
    }
}

} // namespace

void registerClipboardPlugin(engine::Messenger *messenger)
{
    if (messenger)
        messenger->setMethodHandler(contract::clipboard::kChannel, handle);
}

} // namespace quillory::plugins

void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerClipboardPlugin(quillory::engine::messengerForRegistrar(registrar));
}

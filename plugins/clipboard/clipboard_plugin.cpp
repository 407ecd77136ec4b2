#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <iostream>

namespace quillory::plugins {

namespace {

using contract::clipboard::kImage;
using contract::clipboard::kPaths;
using contract::clipboard::kText;
using engine::MethodReply;
using nlohmann::json;

constexpr char kPng[] = "image/png";

// Password managers mark what they copy so that clipboard tools neither keep nor send it: on
// X11 and Wayland with x-kde-passwordManagerHint = "secret"; on Windows with the registered
// formats ExcludeClipboardContentFromMonitorProcessing (any content) or
// CanUploadToCloudClipboard = 0 (a DWORD), which Qt names application/x-qt-windows-mime;value="…".
bool markedSecret(const QMimeData &data)
{
    constexpr char kHint[] = "x-kde-passwordManagerHint";
    if (data.hasFormat(kHint) && data.data(kHint).trimmed() == "secret")
        return true;
    for (const QString &format : data.formats()) {
        if (format.contains("\"ExcludeClipboardContentFromMonitorProcessing\""))
            return true;
        if (format.contains("\"CanUploadToCloudClipboard\"")) {
            const QByteArray value = data.data(format);
            if (value.size() >= 4 && value.first(4) == QByteArray(4, '\0'))
                return true;
        }
    }
    return false;
}

constexpr char kJpeg[] = "image/jpeg";

struct EncodedImage
{
    QByteArray bytes;
    const char *type = kPng;
};

// The clipboard's image in the clipboard's own encoding when it offers one (PNG first: nothing is
// lost to it; a JPEG as it stands is far smaller than the same picture as PNG), any other image
// converted to PNG.
EncodedImage clipboardImage(const QMimeData &data)
{
    for (const char *type : {kPng, kJpeg}) {
        if (data.hasFormat(type))
            if (QByteArray bytes = data.data(type); !bytes.isEmpty())
                return {bytes, type};
    }
    if (!data.hasImage())
        return {};
    const QImage image = qvariant_cast<QImage>(data.imageData());
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return {png, kPng};
}

json read(const QMimeData *data)
{
    json content = {{kText, nullptr}, {kImage, nullptr}, {contract::clipboard::kSecret, false}};
    if (!data)
        return content;
    content[contract::clipboard::kSecret] = markedSecret(*data);
    content[contract::clipboard::kFiles] = data->hasUrls();
    if (data->hasText()) {
        content[kText] = data->text().toStdString();
    } else if (const EncodedImage image = clipboardImage(*data); !image.bytes.isEmpty()) {
        content[kImage] = image.bytes.toBase64().toStdString();
        content[contract::clipboard::kImageType] = image.type;
    }
    return content;
}

// The image file as PNG bytes: a PNG file as it stands (so what is pasted is the very file),
// any other image format Qt reads converted; empty when the file is no readable image.
QByteArray pngOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return bytes;
    const QImage image = QImage::fromData(bytes);
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return png;
}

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

// Whether another program's changes reach this one while it is not in front. On X11 and Windows
// the clipboard's owner changes are announced to every program; on Wayland only the focused one
// hears of them unless the compositor offers the data-control protocol, which this Qt does not
// use.
bool changesSeenInBackground()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// The watch: one connection to the clipboard's change signal while the module asks for it. It
// goes with the channel's handler, so no change is reported to a messenger that is gone.
struct Watch
{
    QMetaObject::Connection connection;
    Watch() = default;
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { QObject::disconnect(connection); }
};

void watch(engine::Messenger *messenger, Watch &state, bool on, QClipboard *clipboard)
{
    QObject::disconnect(state.connection);
    state.connection = {};
    if (!on || !messenger)
        return;
    // The selection (middle-click) and find buffers are not the clipboard: their changes are
    // not reported.
    state.connection =
        QObject::connect(clipboard, &QClipboard::changed, [messenger](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                messenger->invokeMethod(contract::clipboard::kEventsChannel,
                                        contract::clipboard::kChanged, nullptr,
                                        [](const engine::MethodResponse &) {});
        });
}

void handle(engine::Messenger *messenger, Watch &state, const std::string &method, const json &args,
            MethodReply reply)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        reply.error(contract::clipboard::kUnavailable,
                    "There is no system clipboard in this session");
        return;
    }
    if (method == contract::clipboard::kWatch) {
        if (!args.is_object() || !args.contains(contract::clipboard::kValue) ||
            !args[contract::clipboard::kValue].is_boolean()) {
            reply.error(contract::kBadArguments, "watch needs a value, true or false");
            return;
        }
        const bool on = args[contract::clipboard::kValue].get<bool>();
        watch(messenger, state, on, clipboard);
        reply.success(changesSeenInBackground());
    } else if (method == contract::clipboard::kRead) {
        reply.success(read(clipboard->mimeData(QClipboard::Clipboard)));
    } else if (method == contract::clipboard::kGetText) {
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
        if (!args.is_object() || !args.contains(kPaths) || !args[kPaths].is_array() ||
            args[kPaths].empty()) {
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
        if (args.contains(kImage) && !args[kImage].is_string()) {
            reply.error(contract::kBadArguments, "The image must be a file path");
            return;
        }
        QMimeData *data = fileListMimeData(args[kPaths]);
        if (args.contains(kImage)) {
            const QString image = QString::fromStdString(args[kImage].get<std::string>());
            if (const QByteArray png = pngOfFile(image); !png.isEmpty())
                data->setData(kPng, png);
            else
                std::cout << "Clipboard: " << image.toStdString()
                          << " is not an image that can be read; it goes on the clipboard as a "
                             "file only"
                          << std::endl;
        }
        clipboard->setMimeData(data, QClipboard::Clipboard);
        reply.success();
    } else {
        reply.error(contract::kNotImplemented, "The clipboard has no method " + method);
    }
}

} // namespace

void registerClipboardPlugin(engine::Messenger *messenger)
{
    if (!messenger)
        return;
    auto state = std::make_shared<Watch>();
    messenger->setMethodHandler(
        contract::clipboard::kChannel,
        [messenger, state](const std::string &method, const json &args, MethodReply reply) {
            handle(messenger, *state, method, args, std::move(reply));
        });
}

} // namespace quillory::plugins

void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerClipboardPlugin(quillory::engine::messengerForRegistrar(registrar));
}

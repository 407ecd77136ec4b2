/*
 * Checks the arguments of the clipboard's setText and setFiles calls and turns images into PNG
 * bytes. The two readers either return the parsed request or answer `reply` with kBadArguments and
 * return std::nullopt, so the call is then already answered. The two PNG functions report failure
 * through an empty array instead and leave `reply` out of it.
 */
#include "clipboard_requests.h"

#include "quillory/contract/channels.h"

#include <QBuffer>
#include <QFile>

#include <iostream>

namespace quillory::plugins {

using contract::clipboard::kImage;
using contract::clipboard::kPaths;
using contract::clipboard::kText;

std::optional<QString> readSetText(const nlohmann::json &args, engine::MethodReply &reply)
{
    // The order matters: operator[] on a const JSON object needs the key to exist, and
    // get<std::string>() throws on any other type. An empty string passes.
    if (!args.is_object() || !args.contains(kText) || !args[kText].is_string()) {
        reply.error(contract::kBadArguments, "setText needs a text");
        return std::nullopt;
    }
    return QString::fromStdString(args[kText].get<std::string>());
}

std::optional<FilesRequest> readSetFiles(const nlohmann::json &args, engine::MethodReply &reply)
{
    if (!args.is_object() || !args.contains(kPaths) || !args[kPaths].is_array() ||
        args[kPaths].empty()) {
        // The module does not show this failure to the user; the console has it.
        std::cout << "Clipboard: cannot put files on the clipboard: no file paths given"
                  << std::endl;
        reply.error(contract::kBadArguments, "setFiles needs a list of file paths");
        return std::nullopt;
    }
    for (const auto &p : args[kPaths]) {
        if (!p.is_string()) {
            std::cout << "Clipboard: cannot put files on the clipboard: a path is not text"
                      << std::endl;
            reply.error(contract::kBadArguments, "Every file path must be text");
            return std::nullopt;
        }
    }
    // A present key with a null value is refused too; only a missing key means no image.
    if (args.contains(kImage) && !args[kImage].is_string()) {
        reply.error(contract::kBadArguments, "The image must be a file path");
        return std::nullopt;
    }
    FilesRequest request{args[kPaths], std::nullopt};
    if (args.contains(kImage)) {
        request.image = QString::fromStdString(args[kImage].get<std::string>());
    }
    return request;
}

QByteArray pngOfImage(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    // save() writes through the buffer straight into `png`, so a failed save may leave part of a
    // picture there; that is why an empty array is returned instead.
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return {};
    return png;
}

QByteArray pngOfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // The signature decides, not the file name's extension.
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return bytes;
    // Undecodable bytes give a null QImage, which pngOfImage turns into an empty array.
    return pngOfImage(QImage::fromData(bytes));
}

void sayImageUnreadable(const QString &image)
{
    std::cout << "Clipboard: " << image.toStdString()
              << " is not an image that can be read; it goes on the clipboard as a file only"
              << std::endl;
}

} // namespace quillory::plugins

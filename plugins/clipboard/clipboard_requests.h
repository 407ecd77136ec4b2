// The clipboard channel's requests as every platform's plug-in reads them: the same checks, the
// same answers and the same console lines, whichever clipboard is then written.
#pragma once

#include "quillory/engine/messenger.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace quillory::plugins {

// What setFiles asks for: the file paths (each a string) and, optionally, an image file that goes
// on the clipboard as a picture too.
struct FilesRequest
{
    nlohmann::json paths;
    std::optional<QString> image;
};

// The text of a setText call, or nothing after answering `reply` with the error.
std::optional<QString> readSetText(const nlohmann::json &args, engine::MethodReply &reply);
// The request of a setFiles call, or nothing after answering `reply` with the error (and saying
// it on the console, since the module does not show it).
std::optional<FilesRequest> readSetFiles(const nlohmann::json &args, engine::MethodReply &reply);
// The image as PNG bytes; empty when there is no image or it cannot be encoded.
QByteArray pngOfImage(const QImage &image);
// The image file as PNG bytes: a PNG file as it stands (so what is pasted is the very file), any
// other image format Qt reads converted; empty when the file is no readable image.
QByteArray pngOfFile(const QString &path);
// The console line for an image that cannot be read: the files go on all the same.
void sayImageUnreadable(const QString &image);

} // namespace quillory::plugins

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillory {

// The module side of the system clipboard: asks the clipboard plug-in over the module context's
// messenger. Every answer comes on a later turn of the event loop.
class Clipboard
{
public:
    Clipboard() = delete;

    using TextCallback =
        std::function<void(std::optional<QString> text, std::optional<QString> error)>;
    using WriteCallback = std::function<void(std::optional<QString> error)>;

    // What the clipboard holds, as far as a paste cares.
    struct Content
    {
        std::optional<QString> text;
        // The image's bytes, given only when there is no text: the clipboard's own PNG or JPEG,
        // or any other image as PNG.
        QByteArray image;
        // "image/png" or "image/jpeg".
        QString imageType = QStringLiteral("image/png");
        // A password manager marked the content as not to be kept or sent.
        bool secret = false;
        // It holds files (a file manager's copy); the text, if any, is their paths.
        bool files = false;
    };
    using ContentCallback =
        std::function<void(std::optional<Content> content, std::optional<QString> error)>;

    // The clipboard's plain text; std::nullopt as text when it holds none.
    static void getText(TextCallback done);
    // The text, or else the image, and whether it is marked secret.
    static void read(ContentCallback done);
    // Without `done`, a failed write is reported on the console: nobody else would see it.
    static void setText(const QString &text, WriteCallback done = {});
    // Puts the files themselves on the clipboard, so file managers paste them as files; `image`,
    // when given, one of them, goes on it as an image too, so image editors paste the picture.
    static void setFiles(const QStringList &paths, WriteCallback done = {},
                         const std::optional<QString> &image = std::nullopt);

    // Reports every change of the clipboard to `changed` (one receiver per module context), or
    // stops. `done` gets whether changes are seen while the program is not in front (false on a
    // Wayland desktop without the data-control protocol: only while it has the focus) and, when
    // the watch could not be set up, why.
    static void
    watch(bool on, std::function<void(bool inBackground, std::optional<QString> error)> done = {});
    static void onChanged(std::function<void()> changed);

    // A fingerprint of a text or an image as it goes on or comes off the clipboard.
    static QByteArray fingerprint(const QString &text);
    static QByteArray fingerprint(const QByteArray &image);
    // The fingerprint of what this module last put on the clipboard (empty before any write):
    // what the module itself wrote is never sent back by the automatic sending.
    static QByteArray lastWritten();
};

} // namespace quillory

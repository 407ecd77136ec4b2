#pragma once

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

    // The clipboard's plain text; std::nullopt as text when it holds none.
    static void getText(TextCallback done);
    // Without `done`, a failed write is reported on the console: nobody else would see it.
    static void setText(const QString &text, WriteCallback done = {});
    // Puts the files themselves on the clipboard, so file managers paste them as files.
    static void setFiles(const QStringList &paths, WriteCallback done = {});
};

} // namespace quillory

#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quillory::engine {
class Messenger;
}

namespace quillory {

// The module side of the URL launcher: asks the URL-launcher plug-in over its channel.
class UrlLauncher
{
public:
    static void setMessenger(engine::Messenger *messenger);

    // `done` gets true or false, or an error text when the plug-in could not be asked.
    static void canLaunch(const QString &url,
                          std::function<void(bool, std::optional<QString> error)> done);
    static void launch(const QString &url,
                       std::function<void(bool, std::optional<QString> error)> done);
};

} // namespace quillory

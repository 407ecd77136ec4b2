#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quillory {

// The module side of the URL launcher: asks the URL-launcher plug-in over the module context's
// messenger.
class UrlLauncher
{
public:
    // `done` gets true or false, or an error text when the plug-in could not be asked.
    static void canLaunch(const QString &url,
                          std::function<void(bool, std::optional<QString> error)> done);
    static void launch(const QString &url,
                       std::function<void(bool, std::optional<QString> error)> done);
};

} // namespace quillory

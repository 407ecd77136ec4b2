#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quillory {

// The module side of the desktop around the window: notifications, global shortcuts, the tray
// icon and the main window itself. Each facade asks its plug-in over the module context's
// messenger; every answer comes on a later turn of the event loop, also when no plug-in answers.

class Notifications
{
public:
    Notifications() = delete;
    // `done` gets the error when no notification could be shown.
    static void show(const QString &title, const QString &body,
                     std::function<void(std::optional<QString> error)> done = {});
};

class GlobalShortcuts
{
public:
    GlobalShortcuts() = delete;

    enum class Outcome
    {
        Registered,
        // Another program holds the keys.
        Taken,
        // This session has no way to take shortcuts from the whole desktop.
        Unsupported,
        // The keys cannot be taken (no such key) or the plug-in failed otherwise.
        Failed
    };

    // A change of keys that fails leaves the shortcut on its earlier keys. `description` says
    // what the shortcut does, where the desktop shows it (its shortcut settings on Wayland).
    static void registerShortcut(const QString &id, const QString &keys, const QString &description,
                                 std::function<void(Outcome, QString message)> done);
    static void unregisterShortcut(const QString &id);
    // Every press of a registered shortcut, by its id. One receiver per module context.
    static void onPressed(std::function<void(const QString &id)> pressed);
};

class Tray
{
public:
    Tray() = delete;

    struct Item
    {
        QString id;
        QString label;
    };

    // `done` gets whether the desktop has a tray the icon is shown in.
    static void show(const QString &tooltip, const std::vector<Item> &items,
                     std::function<void(bool shown)> done = {});
    static void hide();
    // A message from the icon (the balloon where the desktop has no notification service).
    static void showMessage(const QString &title, const QString &body);
    // Every menu item chosen, by its id, and every coming and going of the desktop's tray. One
    // pair of receivers per module context.
    static void onEvents(std::function<void(const QString &id)> activated,
                         std::function<void(bool available)> availabilityChanged);
};

class MainWindow
{
public:
    MainWindow() = delete;
    // True: closing the window hides it and the program keeps running.
    static void setCloseHides(bool value);
    static void show();
    // Shows the window only when it is hidden (one already shown stays where it is).
    static void showIfHidden();
    static void quit();
    // Whether the program starts when the person logs in; `done` gets false when unknown.
    static void startAtLogin(std::function<void(bool)> done);
    // `done` gets the reason when the change could not be made.
    static void setStartAtLogin(bool value, std::function<void(std::optional<QString> error)> done);
};

} // namespace quillory

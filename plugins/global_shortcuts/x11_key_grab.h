// Key grabs on the X server's root window: the X11 side of the global shortcuts.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quillory::plugins {

class X11KeyGrab : public QAbstractNativeEventFilter
{
public:
    enum class Result
    {
        Grabbed,
        BadKeys,
        Taken
    };

    // Presses of a grabbed shortcut call `pressed` with its id, on the UI thread.
    X11KeyGrab(xcb_connection_t *connection, std::function<void(const std::string &id)> pressed);
    ~X11KeyGrab() override;

    // Grabs `keys` ("Ctrl+Alt+Shift+V") for `id`, in place of what `id` had. Taken: another
    // client holds the key with these modifiers (the X server answered BadAccess); nothing of it
    // stays grabbed then, and `id` keeps the keys it had.
    Result grab(const std::string &id, const QString &keys);
    void ungrab(const std::string &id);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Grab
    {
        uint8_t keycode;
        uint16_t modifiers;
    };
    // The modifier bits the lock keys set (Caps Lock, Num Lock), to grab each key with and
    // without them and to ignore them in presses.
    uint16_t lockModifiers() const;
    std::vector<uint16_t> lockVariants() const;
    // Some id of ours holds these keys.
    bool isHeld(const Grab &grab) const;
    void ungrabKey(const Grab &grab);

    xcb_connection_t *m_connection;
    uint32_t m_root;
    std::function<void(const std::string &)> m_pressed;
    std::map<std::string, Grab> m_grabs;
};

} // namespace quillory::plugins

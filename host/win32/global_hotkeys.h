// Global shortcuts on Windows: RegisterHotKey on a message-only window of the host, and the
// channel contract::global_shortcuts (quillory/contract/channels.h) over it. WM_HOTKEY becomes a
// kPressed call on the events channel. Published as the plug-in "GlobalShortcutsPlugin"
// (GlobalShortcutsPluginRegisterWithRegistrar, plugin_registrant.h), the host's own.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::host::win32 {

// "Ctrl+Alt+Shift+V" as RegisterHotKey takes it: MOD_* flags (with MOD_NOREPEAT, so that a held
// key counts once) and a virtual-key code. Keys are named as on the other desktops: modifiers
// Ctrl, Alt, Shift, Meta (the Windows key), then one key: a letter, a digit, F1 to F24, Space,
// Esc, Tab, Backspace, Return, Ins, Del, Home, End, PgUp, PgDown, Left, Up, Right, Down, Print,
// Pause. nullopt for anything else.
struct HotkeyKeys
{
    UINT modifiers;
    UINT virtualKey;
};
std::optional<HotkeyKeys> parseHotkey(std::string_view keys);

class GlobalHotkeys
{
public:
    enum class Result
    {
        Registered,
        BadKeys,
        Taken
    };
    using Pressed = std::function<void(const std::string &id)>;

    // `pressed` runs from the thread's message loop for every WM_HOTKEY of a registered id.
    explicit GlobalHotkeys(Pressed pressed);
    ~GlobalHotkeys();
    GlobalHotkeys(const GlobalHotkeys &) = delete;
    GlobalHotkeys &operator=(const GlobalHotkeys &) = delete;

    bool isValid() const { return m_window != nullptr; }
    // Registers `keys` for `id`, in place of what `id` had. Taken: another program holds the
    // combination (ERROR_HOTKEY_ALREADY_REGISTERED). When it fails, `id` keeps its earlier keys.
    Result registerHotkey(const std::string &id, std::string_view keys);
    void unregisterHotkey(const std::string &id);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HWND m_window = nullptr;
    Pressed m_pressed;
    struct Hotkey
    {
        int number; // the hotkey's number on m_window
        HotkeyKeys keys;
    };
    std::map<std::string, Hotkey> m_ids;
    int m_nextNumber = 1;
};

// One call on the global-shortcuts channel: `answer` gets {ok, value} or {ok: false, code,
// message}, as the channel's reply would carry them.
struct ChannelAnswer
{
    bool ok = false;
    nlohmann::json value;
    std::string code;
    std::string message;
};
ChannelAnswer handleGlobalShortcutsCall(GlobalHotkeys *hotkeys, const std::string &method,
                                        const nlohmann::json &args);

// The press of `id` as the call the plug-in makes on the events channel.
struct ChannelCall
{
    std::string channel;
    std::string method;
    nlohmann::json args;
};
ChannelCall pressedCall(const std::string &id);

} // namespace quillory::host::win32

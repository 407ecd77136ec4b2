#include "global_hotkeys.h"

#include "plugin_registrant.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace quillory::host::win32 {

namespace {

namespace shortcuts = contract::global_shortcuts;

constexpr wchar_t kWindowClass[] = L"QuilloryGlobalHotkeys";

bool sameName(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts keep negative char values out of tolower, where they would be undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<UINT> modifierOf(std::string_view name)
{
    if (sameName(name, "Ctrl"))
        return MOD_CONTROL;
    if (sameName(name, "Alt"))
        return MOD_ALT;
    if (sameName(name, "Shift"))
        return MOD_SHIFT;
    if (sameName(name, "Meta"))
        return MOD_WIN;
    return std::nullopt;
}

std::optional<UINT> virtualKeyOf(std::string_view name)
{
    if (name.size() == 1) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        // The virtual-key codes of letters and digits equal their upper-case ASCII codes, so "v"
        // becomes 'V', 0x56, with no table.
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return UINT(c);
        return std::nullopt;
    }
    // A lone "F" was already taken as the letter above. At most two digits can follow here, so
    // stoi cannot overflow.
    if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3 &&
        std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int n = std::stoi(std::string(name.substr(1)));
        // The function keys' codes are consecutive: F5 is VK_F1 + 4. F0 and F25 to F99 are
        // refused.
        if (n >= 1 && n <= 24)
            return UINT(VK_F1 + n - 1);
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, UINT>, 18> kNamed{{
        {"Space", VK_SPACE},
        {"Esc", VK_ESCAPE},
        {"Tab", VK_TAB},
        {"Backspace", VK_BACK},
        {"Return", VK_RETURN},
        {"Ins", VK_INSERT},
        {"Del", VK_DELETE},
        {"Home", VK_HOME},
        {"End", VK_END},
        {"PgUp", VK_PRIOR},
        {"PgDown", VK_NEXT},
        {"Left", VK_LEFT},
        {"Up", VK_UP},
        {"Right", VK_RIGHT},
        {"Down", VK_DOWN},
        {"Print", VK_SNAPSHOT},
        {"Pause", VK_PAUSE},
        {"Enter", VK_RETURN},
    }};
    for (const auto &[named, key] : kNamed)
        if (sameName(name, named))
            return key;
    return std::nullopt;
}

// Field order is ok, value, code, message; a failure carries a null value.
ChannelAnswer failure(const std::string &code, const std::string &message)
{
    return {false, nullptr, code, message};
}

bool isText(const nlohmann::json &args, const char *key)
{
    return args.is_object() && args.contains(key) && args[key].is_string();
}

} // namespace

std::optional<HotkeyKeys> parseHotkey(std::string_view keys)
{
    HotkeyKeys parsed{MOD_NOREPEAT, 0};
    // Each part before a '+' must be a modifier and the last part must be a key. "Ctrl+Shift+V"
    // adds MOD_CONTROL, then MOD_SHIFT, then ends with 'V'; "V+Ctrl" fails at its first part. A
    // repeated modifier changes nothing, since the flags are or-ed.
    while (true) {
        const size_t plus = keys.find('+');
        const std::string_view part = keys.substr(0, plus);
        if (plus == std::string_view::npos) {
            const std::optional<UINT> key = virtualKeyOf(part);
            if (!key)
                return std::nullopt;
            parsed.virtualKey = *key;
            return parsed;
        }
        const std::optional<UINT> modifier = modifierOf(part);
        if (!modifier)
            return std::nullopt;
        parsed.modifiers |= *modifier;
        keys.remove_prefix(plus + 1);
    }
}

GlobalHotkeys::GlobalHotkeys(Pressed pressed)
    : m_pressed(std::move(pressed))
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &GlobalHotkeys::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass); // fails harmlessly when a first object registered it
    // A message-only window: never shown, receives WM_HOTKEY for the thread that made it.
    m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               windowClass.hInstance, nullptr);
    // Messages sent during creation arrive before this pointer is set, which is why windowProc
    // tests it for null. The window keeps this address, so the object must stay where it is;
    // copying is deleted.
    if (m_window)
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

GlobalHotkeys::~GlobalHotkeys()
{
    if (!m_window)
        return;
    for (const auto &[id, hotkey] : m_ids)
        UnregisterHotKey(m_window, hotkey.number);
    DestroyWindow(m_window);
}

GlobalHotkeys::Result GlobalHotkeys::registerHotkey(const std::string &id, std::string_view keys)
{
    const std::optional<HotkeyKeys> parsed = parseHotkey(keys);
    if (!parsed || !m_window)
        return Result::BadKeys;
    const auto current = m_ids.find(id);
    if (current != m_ids.end() && current->second.keys.modifiers == parsed->modifiers &&
        current->second.keys.virtualKey == parsed->virtualKey)
        return Result::Registered; // the keys it has already
    // The new keys are taken before the old ones are let go, so that a replacement that fails
    // leaves the shortcut where it was.
    const int number = m_nextNumber++;
    if (!RegisterHotKey(m_window, number, parsed->modifiers, parsed->virtualKey))
        return GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED ? Result::Taken : Result::BadKeys;
    unregisterHotkey(id);
    m_ids[id] = {number, *parsed};
    return Result::Registered;
}

void GlobalHotkeys::unregisterHotkey(const std::string &id)
{
    const auto found = m_ids.find(id);
    if (found == m_ids.end())
        return;
    UnregisterHotKey(m_window, found->second.number);
    m_ids.erase(found);
}

LRESULT CALLBACK GlobalHotkeys::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_HOTKEY) {
        auto *self = reinterpret_cast<GlobalHotkeys *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) {
            for (const auto &[id, hotkey] : self->m_ids) {
                if (hotkey.number == static_cast<int>(wparam)) {
                    self->m_pressed(id);
                    break;
                }
            }
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

ChannelAnswer handleGlobalShortcutsCall(GlobalHotkeys *hotkeys, const std::string &method,
                                        const nlohmann::json &args)
{
    // A null object and one whose window could not be created are treated alike: support is
    // reported as false and registering is refused.
    const bool usable = hotkeys && hotkeys->isValid();
    if (method == shortcuts::kIsSupported)
        return {true, usable, {}, {}};
    if (method == shortcuts::kRegister) {
        // Arguments are checked before support, so a malformed call gets kBadArguments even where
        // shortcuts are unavailable.
        if (!isText(args, shortcuts::kId) || !isText(args, shortcuts::kKeys))
            return failure(contract::kBadArguments, "register needs an id and keys");
        if (!usable)
            return failure(shortcuts::kUnsupported,
                           "This desktop session offers no way to take global shortcuts");
        const std::string keys = args[shortcuts::kKeys].get<std::string>();
        switch (hotkeys->registerHotkey(args[shortcuts::kId].get<std::string>(), keys)) {
        case GlobalHotkeys::Result::Registered:
            return {true, nullptr, {}, {}};
        case GlobalHotkeys::Result::Taken:
            return failure(shortcuts::kTaken, "Another program already uses " + keys);
        // Leaves the switch for the shared failure below, which covers both unreadable keys and
        // keys the system refused.
        case GlobalHotkeys::Result::BadKeys:
            break;
        }
        return failure(contract::kBadArguments, keys + " is not a shortcut that can be taken");
    }
    if (method == shortcuts::kUnregister) {
        if (!isText(args, shortcuts::kId))
            return failure(contract::kBadArguments, "unregister needs an id");
        // Without a usable object nothing can have been registered, so the call succeeds with
        // nothing to do; an unknown id succeeds too.
        if (usable)
            hotkeys->unregisterHotkey(args[shortcuts::kId].get<std::string>());
        return {true, nullptr, {}, {}};
    }
    return failure(contract::kNotImplemented, "Global shortcuts have no method " + method);
}

ChannelCall pressedCall(const std::string &id)
{
    return {shortcuts::kEventsChannel, shortcuts::kPressed, {{shortcuts::kId, id}}};
}

} // namespace quillory::host::win32

// The host's own global-shortcuts plug-in: the channel answered through GlobalHotkeys, a press
// sent to the module on the events channel. The hotkeys go with the handler, so with the
// messenger: no press reaches a messenger that is gone.
void GlobalShortcutsPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    using namespace quillory;
    engine::Messenger *messenger = engine::messengerForRegistrar(registrar);
    if (!messenger)
        return;
    auto hotkeys = std::make_shared<host::win32::GlobalHotkeys>([messenger](const std::string &id) {
        host::win32::ChannelCall press = host::win32::pressedCall(id);
        messenger->invokeMethod(press.channel, press.method, std::move(press.args),
                                [](const engine::MethodResponse &) {});
    });
    messenger->setMethodHandler(
        contract::global_shortcuts::kChannel,
        [hotkeys](const std::string &method, const nlohmann::json &args, engine::MethodReply reply) {
            host::win32::ChannelAnswer answer =
                host::win32::handleGlobalShortcutsCall(hotkeys.get(), method, args);
            if (answer.ok)
                reply.success(std::move(answer.value));
            else
                reply.error(answer.code, answer.message);
        });
}

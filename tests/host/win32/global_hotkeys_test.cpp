// RegisterHotKey and WM_HOTKEY through the global-shortcuts channel, under Wine.
#include "engine_project.h"
#include "engine_window.h"
#include "global_hotkeys.h"
#include "test_support.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace quillory::host::win32;
using quillory::test::pumpMessagesUntil;
namespace shortcuts = quillory::contract::global_shortcuts;

// Presses the keys as the keyboard would: every key down in order, then up in reverse.
void pressKeys(const std::vector<WORD> &keys)
{
    // Four keys give eight events: for Ctrl, Alt, Shift, V these are four downs in that order,
    // then V, Shift, Alt, Ctrl up. Without the releases the modifiers would still be down for the
    // next combination.
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *it;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    // One call for the whole sequence keeps other keyboard input from being inserted between its
    // events.
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Drives the channel's handler directly, without an engine or a window, and keeps the calls that
// would have gone out on the events channel.
struct Recorder
{
    std::vector<ChannelCall> calls;
    // The callback writes to calls through this, so calls is declared first: it exists before the
    // hotkeys and outlives them. For the same reason a Recorder must stay where it was built.
    GlobalHotkeys hotkeys{[this](const std::string &id) { calls.push_back(pressedCall(id)); }};

    ChannelAnswer call(const std::string &method, const nlohmann::json &args)
    {
        return handleGlobalShortcutsCall(&hotkeys, method, args);
    }
};

TEST(GlobalHotkeysTest, ParsesTheSameKeyNamesAsTheOtherDesktops)
{
    const auto parsed = parseHotkey("Ctrl+Alt+Shift+V");
    ASSERT_TRUE(parsed);
    // MOD_NOREPEAT is added although the text does not name it, so holding the keys down counts as
    // one press.
    EXPECT_EQ(parsed->modifiers, UINT(MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT));
    EXPECT_EQ(parsed->virtualKey, UINT('V'));
    // Names are matched without regard to case, and "meta" stands for the Windows key.
    EXPECT_EQ(parseHotkey("meta+f12")->modifiers, UINT(MOD_WIN | MOD_NOREPEAT));
    EXPECT_EQ(parseHotkey("meta+f12")->virtualKey, UINT(VK_F12));
    EXPECT_EQ(parseHotkey("Ctrl+PgDown")->virtualKey, UINT(VK_NEXT));
    EXPECT_EQ(parseHotkey("Alt+7")->virtualKey, UINT('7'));
    // Each entry breaks one rule: nothing at all, no key after the plus, modifiers only, an
    // unknown modifier, a function key past F24, two letters as one key, and a character outside
    // the known names.
    for (const char *bad : {"", "Ctrl+", "Ctrl+Alt", "Hyper+V", "Ctrl+F25", "Ctrl+VV", "Ctrl+€"})
        EXPECT_FALSE(parseHotkey(bad)) << bad;
}

TEST(GlobalHotkeysTest, HotkeyPressesReachTheEventsChannel)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.call(shortcuts::kIsSupported, {}).value.get<bool>());
    ASSERT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
    ASSERT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}}).ok);

    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'V'});
    pressKeys({VK_CONTROL, VK_MENU, 'V'}); // not a registered combination
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'C'});
    // WM_HOTKEY is delivered through the message queue of the registering thread, so nothing is
    // recorded until it is pumped. Had the middle press, which lacks Shift, counted as "send", it
    // would sit at index 1 and fail the check for "fetch" below.
    ASSERT_TRUE(pumpMessagesUntil([&] { return recorder.calls.size() >= 2; }));
    ASSERT_EQ(recorder.calls.size(), 2u);
    for (const auto &call : recorder.calls) {
        EXPECT_EQ(call.channel, shortcuts::kEventsChannel);
        EXPECT_EQ(call.method, shortcuts::kPressed);
    }
    EXPECT_EQ(recorder.calls[0].args, nlohmann::json({{"id", "send"}}));
    EXPECT_EQ(recorder.calls[1].args, nlohmann::json({{"id", "fetch"}}));

    // Unregistered: the next press of V is no longer ours, C still is.
    ASSERT_TRUE(recorder.call(shortcuts::kUnregister, {{"id", "send"}}).ok);
    recorder.calls.clear();
    // V is pressed before C on purpose: if it were still registered, its call would come first and
    // the check on calls[0] would find "send".
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'V'});
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'C'});
    ASSERT_TRUE(pumpMessagesUntil([&] { return !recorder.calls.empty(); }));
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].args, nlohmann::json({{"id", "fetch"}}));
}

TEST(GlobalHotkeysTest, AHotkeyAnotherThreadHoldsIsReported)
{
    // Another owner: a thread of its own with a hotkey on no window, as another program would.
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset and start unsignalled, so a signal set before the other side
    // waits is not lost.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        // With no window the hotkey belongs to the calling thread, and that thread has to
        // unregister it. This is why the thread stays alive until it is told to let go.
        RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT, VK_F9);
        SetEvent(registered);
        WaitForSingleObject(release, INFINITE);
        UnregisterHotKey(nullptr, 1);
    });
    WaitForSingleObject(registered, INFINITE);

    Recorder recorder;
    const ChannelAnswer taken =
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}});
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.code, shortcuts::kTaken);
    EXPECT_NE(taken.message.find("Ctrl+Alt+Shift+F9"), std::string::npos) << taken.message;

    SetEvent(release);
    // The join guarantees that UnregisterHotKey has run; the second attempt could otherwise still
    // find the keys held.
    other.join();
    EXPECT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F9"}}).ok);
    CloseHandle(registered);
    CloseHandle(release);
}

// Another program holding a combination, on a thread of its own, until the object goes.
class OtherOwner
{
public:
    explicit OtherOwner(UINT virtualKey)
    {
        // Started in the constructor's body, when both event members already exist. The thread
        // uses them through this, so the object must not move while it runs.
        m_thread = std::thread([this, virtualKey] {
            RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_NOREPEAT, virtualKey);
            SetEvent(m_registered);
            WaitForSingleObject(m_release, INFINITE);
            UnregisterHotKey(nullptr, 1);
        });
        // Returns only after the thread has made its attempt to register, so a test can try the
        // same keys straight away.
        WaitForSingleObject(m_registered, INFINITE);
    }
    ~OtherOwner()
    {
        // The order matters: signal, join, and only then close the handles, because the thread is
        // waiting on one of them until it ends.
        SetEvent(m_release);
        m_thread.join();
        CloseHandle(m_registered);
        CloseHandle(m_release);
    }

private:
    HANDLE m_registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread m_thread;
};

// A replacement that cannot be taken leaves the shortcut on its earlier keys; the same keys again
// keep it.
TEST(GlobalHotkeysTest, AFailedReplacementKeepsTheEarlierKeys)
{
    Recorder recorder;
    ASSERT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok);
    {
        // The inner scope limits how long F8 is held; the owner's destructor frees it at the
        // closing brace.
        OtherOwner other(VK_F8);
        const ChannelAnswer taken =
            recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F8"}});
        EXPECT_EQ(taken.code, shortcuts::kTaken);
    }
    EXPECT_EQ(recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Banana"}}).code,
              quillory::contract::kBadArguments);
    // Two refusals came before this, one for keys held elsewhere and one for an unknown key name.
    // V still has to answer as "send" after both.
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'V'});
    ASSERT_TRUE(pumpMessagesUntil([&] { return !recorder.calls.empty(); }));
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].args, nlohmann::json({{"id", "send"}}));

    // The lower-case text names the combination this id already holds. Windows refuses a
    // combination that is already registered, so simply registering it a second time would fail
    // here.
    EXPECT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "ctrl+alt+shift+v"}}).ok);
    recorder.calls.clear();
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'V'});
    ASSERT_TRUE(pumpMessagesUntil([&] { return !recorder.calls.empty(); }));
    EXPECT_EQ(recorder.calls[0].args, nlohmann::json({{"id", "send"}}));

    // A replacement that is taken moves the shortcut: the old keys are free again.
    ASSERT_TRUE(
        recorder.call(shortcuts::kRegister, {{"id", "send"}, {"keys", "Ctrl+Alt+Shift+F7"}}).ok);
    // "fetch" can have V only if moving "send" to F7 really gave it up.
    EXPECT_EQ(recorder.call(shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+V"}}).ok,
              true);
}

// The program publishes the channel to the module: what the module registers there is pressed
// anywhere and comes back to it on the events channel, as on Linux.
TEST(GlobalHotkeysTest, TheProgramsShortcutsReachTheModule)
{
    quillory::host::win32::EngineWindow window(
        quillory::host::makeEngineProject(quillory::host::kDataDirectory, {"--test"}, L'\\'));
    ASSERT_TRUE(window.create(L"Quillory", {10, 10}, {800, 600}));
    namespace engine = quillory::engine;
    engine::Messenger *module = engine::messengerForRegistrar(
        QlEngineGetRegistrarForPlugin(QlViewControllerGetEngine(window.viewController()), "test"));
    ASSERT_NE(module, nullptr);
    // Creating the window is enough to publish the channel; the test installs no handler for it.
    ASSERT_TRUE(module->hasHandler(shortcuts::kChannel));
    std::vector<std::pair<std::string, nlohmann::json>> events;
    module->setMethodHandler(shortcuts::kEventsChannel,
                             [&](const std::string &method, const nlohmann::json &args,
                                 engine::MethodReply reply) {
                                 events.emplace_back(method, args);
                                 reply.success();
                             });
    // Pumps messages until the reply is in, and gives a failed response if none comes, so the
    // callers can compare fields without checking for an answer first.
    const auto call = [&](const char *method, nlohmann::json args) {
        std::optional<engine::MethodResponse> answer;
        module->invokeMethod(shortcuts::kChannel, method, std::move(args),
                             [&](const engine::MethodResponse &r) { answer = r; });
        EXPECT_TRUE(pumpMessagesUntil([&] { return answer.has_value(); })) << method;
        return answer.value_or(engine::MethodResponse::failure("none", "no answer"));
    };

    EXPECT_EQ(call(shortcuts::kIsSupported, nullptr).value, true);
    const engine::MethodResponse registered =
        call(shortcuts::kRegister, {{"id", "fetch"}, {"keys", "Ctrl+Alt+Shift+C"}});
    ASSERT_TRUE(registered.ok) << registered.code << ": " << registered.message;
    pressKeys({VK_CONTROL, VK_MENU, VK_SHIFT, 'C'});
    // The press travels the whole way here: hotkey message, host, events channel, then the handler
    // set above, which runs only as messages are pumped.
    ASSERT_TRUE(pumpMessagesUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, shortcuts::kPressed);
    EXPECT_EQ(events[0].second, nlohmann::json({{"id", "fetch"}}));

    const engine::MethodResponse bad = call(shortcuts::kRegister, {{"id", "fetch"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.code, quillory::contract::kBadArguments);
    // The refused call just before, which had no keys, must not stop the id from being
    // unregistered.
    EXPECT_TRUE(call(shortcuts::kUnregister, {{"id", "fetch"}}).ok);
}

TEST(GlobalHotkeysTest, BadCallsAreRefused)
{
    Recorder recorder;
    // The rows cover a missing "keys", a missing "id", a number where text is expected, an unknown
    // key name, an unregister without an id, and a method the channel does not have.
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"register", {{"id", "send"}}},
        {"register", {{"keys", "Ctrl+Alt+Shift+V"}}},
        {"register", {{"id", "send"}, {"keys", 86}}},
        {"register", {{"id", "send"}, {"keys", "Ctrl+Alt+Banana"}}},
        {"unregister", nlohmann::json::object()},
        {"grabAll", nlohmann::json::object()},
    };
    for (const auto &[method, args] : calls) {
        const ChannelAnswer answer = recorder.call(method, args);
        EXPECT_FALSE(answer.ok) << method << ' ' << args.dump();
        EXPECT_FALSE(answer.message.empty());
    }
    // The arguments are well formed, so the refusal can only come from the null hotkeys, which is
    // how the handler learns that shortcuts are not available.
    EXPECT_EQ(
        handleGlobalShortcutsCall(nullptr, "register", {{"id", "send"}, {"keys", "Ctrl+V"}}).code,
        shortcuts::kUnsupported);
}

} // namespace

// Start at login on Windows: the current user's Run key value, written with this program's path
// and --hidden, read back as the setting, and removed again; and the same through the main
// window's channel, as the Settings switch reaches it.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "engine_project.h"
#include "engine_window.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"
#include "start_at_login.h"
#include "test_support.h"

namespace quillory::test {
namespace {

using host::win32::StartAtLogin;

std::optional<std::wstring> runValue()
{
    wchar_t data[2048];
    DWORD size = sizeof(data);
    if (RegGetValueW(HKEY_CURRENT_USER, StartAtLogin::kRunKey, StartAtLogin::kValueName,
                     RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data);
}

std::wstring thisProgram()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

TEST(StartAtLoginTest, WritesReadsAndRemovesTheRunValue)
{
    ASSERT_TRUE(StartAtLogin::setEnabled(false));
    EXPECT_FALSE(StartAtLogin::enabled());
    EXPECT_FALSE(runValue().has_value());

    ASSERT_TRUE(StartAtLogin::setEnabled(true));
    EXPECT_TRUE(StartAtLogin::enabled());
    EXPECT_EQ(runValue(), L"\"" + thisProgram() + L"\" --hidden");

    ASSERT_TRUE(StartAtLogin::setEnabled(false));
    EXPECT_FALSE(StartAtLogin::enabled());
    EXPECT_FALSE(runValue().has_value());
    // Removing what is not there is no failure.
    EXPECT_TRUE(StartAtLogin::setEnabled(false));
}

// The switch "Start Quillory when I log in" calls the main window's channel: the answer reads
// the Run value, and setting it writes or removes the value.
TEST(StartAtLoginTest, TheMainWindowChannelReadsAndSwitchesTheRunValue)
{
    namespace channel = contract::main_window;
    ASSERT_TRUE(StartAtLogin::setEnabled(false));
    host::win32::EngineWindow window(
        host::makeEngineProject(host::kDataDirectory, {"--test"}, L'\\'));
    ASSERT_TRUE(window.create(L"Quillory", {10, 10}, {1280, 720}));
    engine::Messenger *messenger = engine::messengerForRegistrar(
        QlEngineGetRegistrarForPlugin(QlViewControllerGetEngine(window.viewController()), "test"));
    ASSERT_NE(messenger, nullptr);
    const auto call = [&](const char *method, nlohmann::json args) {
        std::optional<engine::MethodResponse> answer;
        messenger->invokeMethod(channel::kChannel, method, std::move(args),
                                [&](const engine::MethodResponse &r) { answer = r; });
        EXPECT_TRUE(pumpMessagesUntil([&] { return answer.has_value(); })) << method;
        return answer.value_or(engine::MethodResponse::failure("none", "no answer"));
    };

    engine::MethodResponse answer = call(channel::kStartAtLogin, nullptr);
    ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
    EXPECT_EQ(answer.value, false);

    answer = call(channel::kSetStartAtLogin, {{channel::kValue, true}});
    ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
    EXPECT_EQ(runValue(), L"\"" + thisProgram() + L"\" --hidden");
    EXPECT_EQ(call(channel::kStartAtLogin, nullptr).value, true);

    answer = call(channel::kSetStartAtLogin, {{channel::kValue, "yes"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, contract::kBadArguments);
    EXPECT_TRUE(runValue().has_value());

    answer = call(channel::kSetStartAtLogin, {{channel::kValue, false}});
    ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
    EXPECT_FALSE(runValue().has_value());
    EXPECT_EQ(call(channel::kStartAtLogin, nullptr).value, false);
}

} // namespace
} // namespace quillory::test

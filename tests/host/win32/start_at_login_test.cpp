// Start at login on Windows: the current user's Run key value, written with this program's path
// and --hidden, read back as the setting, and removed again.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "start_at_login.h"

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

} // namespace
} // namespace quillory::test

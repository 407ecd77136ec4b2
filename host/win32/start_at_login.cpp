/*
 * Stores start at login as one value under the current user's Run key: its presence means on, and
 * switching off deletes it.
 */
#include "start_at_login.h"

#include <windows.h>

#include <vector>

namespace quillory::host::win32 {

namespace {

std::wstring runningProgramPath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length is complete. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::wstring StartAtLogin::command(const std::wstring &program)
{
    return L"\"" + program + L"\" --hidden";
}

bool StartAtLogin::enabled()
{
    // No buffer is passed: this tests only that a string value exists, not which program it names.
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

bool StartAtLogin::setEnabled(bool value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS status;
    if (value) {
        const std::wstring data = command(runningProgramPath());
        // The size is in bytes and includes the terminating null.
        status =
            RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
        status = RegDeleteValueW(key, kValueName);
        // A value that is already gone counts as switched off.
        if (status == ERROR_FILE_NOT_FOUND)
            status = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

} // namespace quillory::host::win32

// Starting Quillory when the person logs in to Windows: a value of the current user's Run key
// that starts this program with --hidden.
#pragma once

#include <string>

namespace quillory::host::win32 {

class StartAtLogin
{
public:
    static constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr wchar_t kValueName[] = L"Quillory";

    // The value is there.
    static bool enabled();
    // Writes the value (the running program's path, quoted, then --hidden) or deletes it.
    static bool setEnabled(bool value);
    // The command the value holds for `program`.
    static std::wstring command(const std::wstring &program);
};

} // namespace quillory::host::win32

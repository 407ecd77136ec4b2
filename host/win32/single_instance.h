// One Quillory per desktop session on Windows: the first start owns a named mutex in the
// session's namespace; a later start asks that one's main window to come to the front and ends.
#pragma once

#include <windows.h>

#include <string>

namespace quillory::host::win32 {

class SingleInstance
{
public:
    // The mutex of the session's program ("Local\" names are per logon session).
    static constexpr wchar_t kMutexName[] = L"Local\\Quillory.SingleInstance";
    // The message a later start posts to the running program's main window.
    static constexpr wchar_t kShowMessageName[] = L"Quillory.ShowMainWindow";

    SingleInstance();
    ~SingleInstance();

    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True when another start of this session runs already; unless `startHidden`, its main
    // window was asked to show itself in front. This start should then end with 0.
    bool anotherIsRunning(bool startHidden);

    // The registered message number of kShowMessageName.
    static UINT showMessage();
    // What the main window does on that message: shows itself (restored) in front.
    static void bringToFront(HWND window);

private:
    HANDLE _mutex = nullptr;
};

} // namespace quillory::host::win32

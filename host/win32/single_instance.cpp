#include "single_instance.h"

#include "win32_window.h"

namespace quillory::host::win32 {

namespace {

// The running program creates its window right after the mutex; a start in between waits for it.
constexpr DWORD kWindowWaitMs = 10000;
constexpr DWORD kPollMs = 50;

} // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    if (_mutex)
        CloseHandle(_mutex);
}

UINT SingleInstance::showMessage()
{
    static const UINT message = RegisterWindowMessageW(kShowMessageName);
    return message;
}

bool SingleInstance::anotherIsRunning(bool startHidden)
{
    _mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (!_mutex || GetLastError() != ERROR_ALREADY_EXISTS)
        return false; // the first (or no mutex to be had: run rather than refuse)
    if (startHidden)
        return true;
    for (DWORD waited = 0; waited < kWindowWaitMs; waited += kPollMs) {
        if (HWND window = FindWindowW(Win32Window::className(), nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            // This start came from the person; the running program may take the foreground.
            AllowSetForegroundWindow(owner);
            PostMessageW(window, showMessage(), 0, 0);
            return true;
        }
        Sleep(kPollMs);
    }
    return true;
}

void SingleInstance::bringToFront(HWND window)
{
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

} // namespace quillory::host::win32

/*
 * Ties one native top-level window to an object and routes the window's messages to it. create()
 * registers the window class if needed and passes the object along with the creation call;
 * windowProcedure stores that pointer in the window at WM_NCCREATE, and later messages find the
 * object through it and go to the virtual messageHandler. Destruction passes through WM_DESTROY,
 * which clears the handle and runs onDestroy. A static count of live objects decides when the
 * class is unregistered.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "quillory/engine/engine_api.h"
#include "window_geometry.h"

namespace quillory::host::win32 {

namespace {

constexpr wchar_t kWindowClassName[] = L"QUILLORY_MAIN_WINDOW";
constexpr int kIconResourceId = 101;

constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kAppsUseLightThemeValue[] = L"AppsUseLightTheme";

SetWindowAttributeFunction setWindowAttribute = &DwmSetWindowAttribute;

// Lets the system scale the title bar and frame with the monitor's DPI. Looked up by name: the
// function exists only on Windows 10 1607 and later.
void enableNonClientDpiScaling(HWND window)
{
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScalingFunction = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(
        reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user32);
}

} // namespace

// Counts Win32Window objects, with or without a native window; the destructor that brings it to 0
// unregisters the class.
int Win32Window::_liveWindowCount = 0;
bool Win32Window::_classRegistered = false;

Win32Window::Win32Window()
{
    ++_liveWindowCount;
}

// A subclass's part is already gone here, so messages sent during this destroy() reach this
// class's own messageHandler and onDestroy, not the overrides.
Win32Window::~Win32Window()
{
    // The window goes first: the class cannot be unregistered while a window of it exists.
    destroy();
    --_liveWindowCount;
    if (_liveWindowCount == 0)
        unregisterWindowClass();
}

const wchar_t *Win32Window::className()
{
    return kWindowClassName;
}

void Win32Window::setWindowAttributeFunctionForTesting(SetWindowAttributeFunction function)
{
    setWindowAttribute = function ? function : &DwmSetWindowAttribute;
}

bool Win32Window::create(const std::wstring &title, const Point &origin, const Size &size)
{
    // A second create() on the same object replaces its window.
    destroy();

    if (!registerWindowClass())
        return false;

    const POINT target{origin.x, origin.y};
    // The monitor is chosen by the unscaled origin, since its DPI is needed before the scaled
    // rectangle can be worked out.
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const PhysicalRect rect =
        physicalWindowRect({origin.x, origin.y}, {size.width, size.height},
                           QlGetDpiForMonitor(static_cast<QlMonitor>(monitor)));

    // The last argument comes back as lpCreateParams in WM_NCCREATE, which is how the window
    // learns its object.
    HWND window =
        CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, rect.x, rect.y,
                        rect.width, rect.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;

    updateTitleBarTheme();
    // When the hook gives false the native window still exists, until destroy(), the next create()
    // or the destructor.
    return onCreate();
}

void Win32Window::destroy()
{
    if (_windowHandle) {
        // WM_DESTROY clears the handle; DestroyWindow runs the destruction hook on the way.
        DestroyWindow(_windowHandle);
        _windowHandle = nullptr;
    }
}

bool Win32Window::registerWindowClass()
{
    if (_classRegistered)
        return true;
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &Win32Window::windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(kIconResourceId));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // With no background brush the system does not erase the client area before it is painted.
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kWindowClassName;
    if (!RegisterClassW(&windowClass))
        return false;
    _classRegistered = true;
    return true;
}

void Win32Window::unregisterWindowClass()
{
    if (!_classRegistered)
        return;
    UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
    _classRegistered = false;
}

LRESULT CALLBACK Win32Window::windowProcedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam)
{
    // Messages sent before this one find no object yet and get the default handling.
    if (message == WM_NCCREATE) {
        auto *createStruct = reinterpret_cast<CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(createStruct->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        // Set here and not after CreateWindowExW returns, because messages handled during creation
        // may already need the handle, as WM_SIZE does through clientArea().
        self->_windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (Win32Window *self = objectFromHandle(window))
        return self->messageHandler(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

Win32Window *Win32Window::objectFromHandle(HWND window)
{
    return reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // Cleared before the hook runs, so handle() is already null inside onDestroy.
        _windowHandle = nullptr;
        onDestroy();
        if (_liveWindowCount == 0)
            unregisterWindowClass();
        if (_quitOnClose)
            PostQuitMessage(0);
        return 0;

    case WM_SIZE: {
        const RECT rect = clientArea();
        if (_childContent) {
            MoveWindow(_childContent, rect.left, rect.top, rect.right - rect.left,
                       rect.bottom - rect.top, TRUE);
        }
        return 0;
    }

    case WM_ACTIVATE:
        if (_childContent)
            SetFocus(_childContent);
        return 0;

    case WM_DPICHANGED: {
        // The system suggests a rectangle that suits the new DPI; a change of size then brings
        // WM_SIZE, which refits the child.
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }

    case WM_DWMCOLORIZATIONCOLORCHANGED:
        updateTitleBarTheme();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::onCreate()
{
    return true;
}

void Win32Window::onDestroy()
{}

void Win32Window::setChildContent(HWND content)
{
    _childContent = content;
    // The parent is set first, since MoveWindow places a child relative to its parent's client
    // area.
    SetParent(content, _windowHandle);
    const RECT rect = clientArea();
    MoveWindow(content, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
    SetFocus(_childContent);
}

RECT Win32Window::clientArea() const
{
    RECT rect{};
    GetClientRect(_windowHandle, &rect);
    return rect;
}

void Win32Window::updateTitleBarTheme()
{
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue,
                                        RRF_RT_REG_DWORD, nullptr, &lightTheme, &size);
    if (status != ERROR_SUCCESS)
        return;
    // A stored 0 turns dark mode on; 1, or any other value, turns it off.
    const BOOL darkMode = lightTheme == 0 ? TRUE : FALSE;
    setWindowAttribute(_windowHandle, kUseImmersiveDarkModeAttribute, &darkMode, sizeof(darkMode));
}

} // namespace quillory::host::win32

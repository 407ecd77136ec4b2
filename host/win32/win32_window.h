// A top-level window of the host program: the window class, its procedure and the handling of
// the messages every main window shares. Subclasses add content through the virtual hooks.
#pragma once

#include <windows.h>

#include <string>

namespace quillory::host::win32 {

// The desktop-window-manager call that sets a window attribute. A seam because the call is a
// stub on some platforms (it returns success and changes nothing), so tests record it instead.
using SetWindowAttributeFunction = HRESULT(WINAPI *)(HWND window, DWORD attribute, LPCVOID value,
                                                     DWORD size);

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
inline constexpr DWORD kUseImmersiveDarkModeAttribute = 20;

class Win32Window
{
public:
    struct Point
    {
        int x = 0;
        int y = 0;
    };
    struct Size
    {
        int width = 0;
        int height = 0;
    };

    Win32Window();
    virtual ~Win32Window();

    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the native window, hidden, at `origin` with the outer size `size`, both in logical
    // pixels scaled by the DPI of the monitor nearest to the origin. Gives false when the class,
    // the window or the creation hook fails.
    bool create(const std::wstring &title, const Point &origin, const Size &size);

    // Destroys the native window, if any.
    void destroy();

    HWND handle() const { return _windowHandle; }
    HWND childContent() const { return _childContent; }

    // When set, destroying the window posts the quit message.
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }

    // The name the window class is registered under; tests find the main window by it.
    static const wchar_t *className();
    static bool isClassRegistered() { return _classRegistered; }
    static int liveWindowCount() { return _liveWindowCount; }

    // Replaces the call that applies the title-bar theme; null restores the system's.
    static void setWindowAttributeFunctionForTesting(SetWindowAttributeFunction function);

protected:
    virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    // Runs once the native window exists; false makes create() fail.
    virtual bool onCreate();
    // Runs while the native window is being destroyed.
    virtual void onDestroy();

    // Makes `content` a child filling the client area and gives it the keyboard focus.
    void setChildContent(HWND content);
    RECT clientArea() const;

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam);
    static Win32Window *objectFromHandle(HWND window);
    static bool registerWindowClass();
    static void unregisterWindowClass();
    // Sets the dark-mode attribute from the user's app theme; leaves the frame alone when the
    // theme cannot be read.
    void updateTitleBarTheme();

    bool _quitOnClose = false;
    HWND _windowHandle = nullptr;
    HWND _childContent = nullptr;

    static int _liveWindowCount;
    static bool _classRegistered;
};

} // namespace quillory::host::win32

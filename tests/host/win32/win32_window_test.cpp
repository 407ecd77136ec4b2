// Win32Window: the window class's life, the procedure and the handling of the shared messages,
// with a plain child window as content.
#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include "win32_window.h"

namespace quillory::test {
namespace {

using host::win32::Win32Window;

const wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// A window whose content is a plain child window, and that records its hooks.
class ContentWindow : public Win32Window
{
public:
    // False makes onCreate fail after the content exists and without calling the base class hook.
    bool creationSucceeds = true;
    int creations = 0;
    int destructions = 0;

protected:
    bool onCreate() override
    {
        ++creations;
        // handle() is the parent here, so the native window must exist before the hook runs. The
        // child starts at 10 by 10, unlike the client area, so a child that fills it later was
        // placed by Win32Window.
        HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                       handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
        setChildContent(content);
        return creationSucceeds && Win32Window::onCreate();
    }
    void onDestroy() override { ++destructions; }
};

bool create(Win32Window &window)
{
    return window.create(L"Quillory", {10, 10}, {640, 480});
}

RECT screenRect(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// The child's place in its parent's client coordinates.
RECT childRect(HWND child)
{
    RECT rect = screenRect(child);
    // Converts two points at once, as a RECT is laid out as its top left and bottom right corners.
    // HWND_DESKTOP as the source means screen coordinates.
    MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT *>(&rect), 2);
    return rect;
}

bool sameRect(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Takes a pending WM_QUIT off this thread's queue, so that it cannot reach a later test that pumps
// messages. *code is written only when one was found.
bool quitPosted(WPARAM *code)
{
    MSG message;
    if (!PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
        return false;
    *code = message.wParam;
    return true;
}

TEST(Win32WindowTest, CreatesHiddenOverlappedWindowAndRunsCreationHookOnce)
{
    ContentWindow window;
    ASSERT_TRUE(create(window));
    HWND handle = window.handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(IsWindowVisible(handle));
    // The two clipping styles are masked out because the system adds WS_CLIPSIBLINGS to top-level
    // windows on its own. WS_VISIBLE is not masked, so a visible window would fail here too.
    EXPECT_EQ(GetWindowLongW(handle, GWL_STYLE) & ~(WS_CLIPSIBLINGS | WS_CLIPCHILDREN),
              static_cast<LONG>(WS_OVERLAPPEDWINDOW));
    EXPECT_EQ(GetWindowLongW(handle, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_EQ(GetParent(handle), nullptr);
    EXPECT_EQ(window.creations, 1);
    // The native window carries the address of its C++ object as user data.
    EXPECT_EQ(GetWindowLongPtrW(handle, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&window));
    wchar_t className[64] = {};
    GetClassNameW(handle, className, 64);
    EXPECT_STREQ(className, Win32Window::className());
}

TEST(Win32WindowTest, FailingCreationHookFailsCreation)
{
    ContentWindow window;
    window.creationSucceeds = false;
    EXPECT_FALSE(create(window));
    EXPECT_EQ(window.creations, 1);
}

TEST(Win32WindowTest, CreatingAgainReplacesTheNativeWindow)
{
    ContentWindow window;
    ASSERT_TRUE(create(window));
    HWND first = window.handle();
    ASSERT_TRUE(create(window));
    // Creating again runs the destruction hook once for the old window; the object then holds the
    // new one.
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(IsWindow(window.handle()));
    EXPECT_EQ(window.destructions, 1);
}

TEST(Win32WindowTest, ClassIsRegisteredByFirstCreationAndUnregisteredWithLastWindowObject)
{
    // Holds only if no earlier test has left a window object alive, since the later counts of 2, 1
    // and 0 start from here.
    ASSERT_EQ(Win32Window::liveWindowCount(), 0);
    EXPECT_FALSE(Win32Window::isClassRegistered());
    auto first = std::make_unique<ContentWindow>();
    auto second = std::make_unique<ContentWindow>();
    // The count follows C++ objects, not native windows: it is 2 before either has been created,
    // and the class is still unregistered.
    EXPECT_EQ(Win32Window::liveWindowCount(), 2);
    EXPECT_FALSE(Win32Window::isClassRegistered());
    ASSERT_TRUE(create(*first));
    ASSERT_TRUE(create(*second));
    EXPECT_TRUE(Win32Window::isClassRegistered());

    // A destroyed window whose object lives keeps the class: the object may create again.
    first->destroy();
    EXPECT_EQ(first->handle(), nullptr);
    EXPECT_TRUE(Win32Window::isClassRegistered());
    first.reset();
    EXPECT_EQ(Win32Window::liveWindowCount(), 1);
    EXPECT_TRUE(Win32Window::isClassRegistered());

    second.reset();
    EXPECT_EQ(Win32Window::liveWindowCount(), 0);
    EXPECT_FALSE(Win32Window::isClassRegistered());
    WNDCLASSW info;
    EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::className(), &info));
}

class Win32WindowDestroyTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(Win32WindowDestroyTest, DestroyRunsHookClearsHandleAndPostsQuitOnlyWhenAsked)
{
    const bool quitOnClose = GetParam();
    ContentWindow window;
    ASSERT_TRUE(create(window));
    window.setQuitOnClose(quitOnClose);
    // The default handling of a close destroys the window, as the close box does.
    SendMessageW(window.handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(window.destructions, 1);
    // Starts at a value other than the expected 0, so the check below shows that the quit message
    // supplied the code.
    WPARAM code = 99;
    EXPECT_EQ(quitPosted(&code), quitOnClose);
    if (quitOnClose) {
        EXPECT_EQ(code, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(QuitOnClose, Win32WindowDestroyTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Set" : "Unset"; });

// Names a parameterized test after its rectangle: RECT{300, 200, 1100, 650} gives 300_200_800x450.
// GoogleTest takes only letters, digits and underscores in such names, so a negative coordinate,
// with its minus sign, would not do.
std::string describe(const RECT &rect)
{
    return std::to_string(rect.left) + "_" + std::to_string(rect.top) + "_" +
           std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

class Win32WindowDpiChangedTest : public ::testing::TestWithParam<RECT>
{
};

TEST_P(Win32WindowDpiChangedTest, MovesAndSizesToSuggestedRectangle)
{
    ContentWindow window;
    ASSERT_TRUE(create(window));
    ShowWindow(window.handle(), SW_SHOWNORMAL);
    RECT suggested = GetParam();
    // 144 is the new DPI for both axes, 150% of 96, and lParam points to the rectangle suggested
    // for it. SendMessageW returns after the window has handled the message, so the position can
    // be checked at once.
    EXPECT_EQ(SendMessageW(window.handle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                           reinterpret_cast<LPARAM>(&suggested)),
              0);
    EXPECT_TRUE(sameRect(screenRect(window.handle()), GetParam()));
    // The child follows through the size message the move brings.
    RECT client{};
    GetClientRect(window.handle(), &client);
    EXPECT_TRUE(sameRect(childRect(window.childContent()), client));
}

INSTANTIATE_TEST_SUITE_P(SuggestedRects, Win32WindowDpiChangedTest,
                         ::testing::Values(RECT{15, 15, 15 + 1920, 15 + 1080},
                                           RECT{300, 200, 300 + 800, 200 + 450},
                                           RECT{0, 0, 1280, 720}),
                         [](const auto &info) { return describe(info.param); });

TEST(Win32WindowTest, SizeMessageFitsChildContentToClientArea)
{
    ContentWindow window;
    ASSERT_TRUE(create(window));
    HWND child = window.childContent();
    RECT client{};
    GetClientRect(window.handle(), &client);
    EXPECT_TRUE(sameRect(childRect(child), client));

    // SWP_NOMOVE makes the two zeros count for nothing; the size change sends WM_SIZE before the
    // call returns.
    SetWindowPos(window.handle(), nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(window.handle(), &client);
    EXPECT_TRUE(sameRect(childRect(child), client));

    // A size message alone also fits it, wherever the child was.
    MoveWindow(child, 5, 5, 20, 20, FALSE);
    SendMessageW(window.handle(), WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    EXPECT_TRUE(sameRect(childRect(child), client));
}

TEST(Win32WindowTest, ActivateMessageGivesChildContentTheFocus)
{
    ContentWindow window;
    ASSERT_TRUE(create(window));
    ShowWindow(window.handle(), SW_SHOWNORMAL);
    // The focus starts on the window itself, so that the check after the message shows it moving
    // to the child.
    SetFocus(window.handle());
    ASSERT_EQ(GetFocus(), window.handle());
    SendMessageW(window.handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    EXPECT_EQ(GetFocus(), window.childContent());
}

// The title bar theme goes through the recorded attribute call.
struct AttributeCall
{
    HWND window;
    DWORD attribute;
    DWORD size;
    BOOL value;
};
// Global because the recorder is a plain function with no object to write to. It is cleared before
// the step whose calls are counted.
std::vector<AttributeCall> attributeCalls;

HRESULT WINAPI recordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size)
{
    // A value of another size than BOOL is recorded as -1, which matches neither TRUE nor FALSE,
    // instead of being read as one.
    attributeCalls.push_back(
        {window, attribute, size, size == sizeof(BOOL) ? *static_cast<const BOOL *>(value) : -1});
    return S_OK;
}

struct ThemeCase
{
    const char *name;
    std::optional<DWORD> appsUseLightTheme;
    std::optional<BOOL> darkMode; // nothing: no call
};

void PrintTo(const ThemeCase &c, std::ostream *out)
{
    *out << c.name;
}

class Win32WindowThemeTest : public ::testing::TestWithParam<ThemeCase>
{
protected:
    void SetUp() override
    {
        attributeCalls.clear();
        // The recorder goes in before a window is created, since the theme is already applied
        // during creation.
        Win32Window::setWindowAttributeFunctionForTesting(&recordAttribute);
    }
    void TearDown() override { Win32Window::setWindowAttributeFunctionForTesting(nullptr); }

    void expectCalls(HWND window, std::optional<BOOL> darkMode, size_t calls)
    {
        // With no expected mode there must be no call at all, and calls is ignored. Otherwise the
        // count must match and the last call is checked.
        if (!darkMode) {
            EXPECT_TRUE(attributeCalls.empty());
            return;
        }
        ASSERT_EQ(attributeCalls.size(), calls);
        const AttributeCall &call = attributeCalls.back();
        EXPECT_EQ(call.window, window);
        EXPECT_EQ(call.attribute, 20u);
        EXPECT_EQ(call.size, sizeof(BOOL));
        EXPECT_EQ(call.value, *darkMode);
    }
};

TEST_P(Win32WindowThemeTest, ThemeAppliedAtCreationAndReadAgainOnColorisationChange)
{
    const ThemeCase &c = GetParam();
    // Declared before the window so that creation reads this setting, and destroyed after it, so
    // the user's own value comes back once the window is gone.
    ScopedUserDword value(kPersonalizeKey, L"AppsUseLightTheme", c.appsUseLightTheme);
    ContentWindow window;
    ASSERT_TRUE(create(window));
    expectCalls(window.handle(), c.darkMode, 1);

    // The user switches to the opposite theme (or, from none, to dark).
    const DWORD switched = c.appsUseLightTheme.value_or(1) == 0 ? 1 : 0;
    // Dark 0 becomes 1, light 1 becomes 0, and an absent value counts as 1 and so becomes 0.
    value.set(switched);
    // Drops the call made at creation, so the 1 expected below comes from the message.
    attributeCalls.clear();
    EXPECT_EQ(SendMessageW(window.handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0), 0);
    expectCalls(window.handle(), switched == 0 ? TRUE : FALSE, 1);
}

INSTANTIATE_TEST_SUITE_P(AppsUseLightTheme, Win32WindowThemeTest,
                         ::testing::Values(ThemeCase{"Dark", 0, TRUE}, ThemeCase{"Light", 1, FALSE},
                                           ThemeCase{"Absent", std::nullopt, std::nullopt}),
                         [](const auto &info) { return info.param.name; });

} // namespace
} // namespace quillory::test

// The built program run as a child process: its window, its exit codes and what it hands the
// engine, seen from outside as a user or a parent process sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace quillory::test {
namespace {

using Lines = std::vector<std::string>;

// The plug-ins (the global shortcuts are the host's own), then the host's main-window channel.
const Lines kRegisteredPlugins = {
    "plugin=CloudFirestorePlugin",  "plugin=FirebaseAuthPlugin",    "plugin=FirebaseCorePlugin",
    "plugin=FirebaseStoragePlugin", "plugin=ClipboardPlugin",       "plugin=UrlLauncherPlugin",
    "plugin=NotificationsPlugin",   "plugin=GlobalShortcutsPlugin", "plugin=TrayPlugin",
    "plugin=MainWindowPlugin",
};

Lines linesStartingWith(const Lines &lines, const std::string &prefix)
{
    Lines result;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(result),
                 [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    return result;
}

RECT windowRect(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// Closes the window as the close box does and gives the exit code.
std::optional<DWORD> closeAndWait(ProgramRun &run, HWND window)
{
    PostMessageW(window, WM_CLOSE, 0, 0);
    return run.waitForExit();
}

struct DpiCase
{
    DWORD dpi;
    RECT expected; // left, top, right, bottom
};

void PrintTo(const DpiCase &c, std::ostream *out)
{
    *out << c.dpi << " DPI";
}

class ProgramDpiTest : public ::testing::TestWithParam<DpiCase>
{
};

TEST_P(ProgramDpiTest, CreatesWindowAtOriginAndSizeScaledForMonitorDpi)
{
    const DpiCase &c = GetParam();
    ScopedUserDword logPixels(L"Control Panel\\Desktop", L"LogPixels", c.dpi);

    ProgramRun run;
    ASSERT_TRUE(run.started());
    HWND window = run.waitForVisibleWindow();
    ASSERT_NE(window, nullptr);
    const RECT rect = windowRect(window);
    EXPECT_EQ(rect.left, c.expected.left);
    EXPECT_EQ(rect.top, c.expected.top);
    EXPECT_EQ(rect.right - rect.left, c.expected.right - c.expected.left);
    EXPECT_EQ(rect.bottom - rect.top, c.expected.bottom - c.expected.top);
    EXPECT_EQ(closeAndWait(run, window), 0u);
}

INSTANTIATE_TEST_SUITE_P(LogPixels, ProgramDpiTest,
                         ::testing::Values(DpiCase{96, {10, 10, 10 + 1280, 10 + 720}},
                                           // 12.5 truncates to 12.
                                           DpiCase{120, {12, 12, 12 + 1600, 12 + 900}},
                                           DpiCase{144, {15, 15, 15 + 1920, 15 + 1080}}),
                         [](const auto &info) { return "Dpi" + std::to_string(info.param.dpi); });

TEST(ProgramTest, RunsEngineWithProjectAndPluginsShowsWindowAndExitsZeroOnClose)
{
    TemporaryFile report;
    ProgramRun run({L"--flag", L"two words", L"caf\u00e9"},
                   {{L"QUILLORY_STAND_IN_REPORT", report.path()}});
    ASSERT_TRUE(run.started());
    HWND window = run.waitForVisibleWindow();
    ASSERT_NE(window, nullptr);

    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Quillory");
    EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_FALSE(IsIconic(window));
    EXPECT_FALSE(IsZoomed(window));

    EXPECT_EQ(closeAndWait(run, window), 0u);

    // The engine reports at shutdown, which the destruction hook brings about.
    const Lines lines = report.lines();
    EXPECT_EQ(linesStartingWith(lines, "outcome="), Lines{"outcome=destroyed"});
    EXPECT_EQ(linesStartingWith(lines, "assets="), Lines{"assets=data\\app_assets"});
    EXPECT_EQ(linesStartingWith(lines, "icu="), Lines{"icu=data\\icudtl.dat"});
    EXPECT_EQ(linesStartingWith(lines, "module="), Lines{"module=data\\app.so"});
    EXPECT_EQ(linesStartingWith(lines, "entrypoint="), Lines{"entrypoint=default"});
    EXPECT_EQ(linesStartingWith(lines, "arg="),
              (Lines{"arg=--flag", "arg=two words", "arg=caf\xc3\xa9"}));
    EXPECT_EQ(linesStartingWith(lines, "plugin="), kRegisteredPlugins);
    EXPECT_EQ(linesStartingWith(lines, "entry="),
              (Lines{
                  "entry=CloudFirestorePluginRegisterWithRegistrar<-CloudFirestorePlugin",
                  "entry=FirebaseAuthPluginRegisterWithRegistrar<-FirebaseAuthPlugin",
                  "entry=FirebaseCorePluginRegisterWithRegistrar<-FirebaseCorePlugin",
                  "entry=FirebaseStoragePluginRegisterWithRegistrar<-FirebaseStoragePlugin",
                  "entry=ClipboardPluginRegisterWithRegistrar<-ClipboardPlugin",
                  "entry=UrlLauncherPluginRegisterWithRegistrar<-UrlLauncherPlugin",
                  "entry=NotificationsPluginRegisterWithRegistrar<-NotificationsPlugin",
                  "entry=TrayPluginRegisterWithRegistrar<-TrayPlugin",
              }));
}

struct FailureCase
{
    const wchar_t *failure;
    const char *outcome;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.outcome;
}

class ProgramFailureTest : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ProgramFailureTest, ExitsOneWithoutShowingAWindowWhenTheEngineCannotStart)
{
    TemporaryFile report;
    ProgramRun run({}, {{L"QUILLORY_STAND_IN_FAIL", GetParam().failure},
                        {L"QUILLORY_STAND_IN_REPORT", report.path()}});
    ASSERT_TRUE(run.started());
    bool sawVisibleWindow = false;
    while (!run.hasEnded()) {
        sawVisibleWindow = sawVisibleWindow || !run.mainWindows(true).empty();
        Sleep(5);
    }
    EXPECT_EQ(run.waitForExit(), 1u);
    EXPECT_FALSE(sawVisibleWindow);
    const Lines lines = report.lines();
    EXPECT_EQ(linesStartingWith(lines, "outcome="),
              Lines{std::string("outcome=") + GetParam().outcome});
    EXPECT_EQ(linesStartingWith(lines, "plugin="), Lines{});
}

INSTANTIATE_TEST_SUITE_P(EngineFailures, ProgramFailureTest,
                         ::testing::Values(FailureCase{L"engine", "engine-failed"},
                                           FailureCase{L"view", "view-failed"}),
                         [](const auto &info) {
                             return std::string(info.param.outcome) == "engine-failed" ? "Engine"
                                                                                       : "View";
                         });

// How the program was started, and what it should then have done with the console.
enum class Start
{
    FromCommandPrompt,
    FromDesktop,
    UnderDebugger
};
enum class Console
{
    Parents,
    None,
    Own
};

struct ConsoleCase
{
    Start start;
    const char *name;
    Console console;
    // Standard output on the console and the engine told to follow it; only checked where the
    // program itself decides (the parent's console comes with the handles the parent passes).
    std::optional<bool> outputOnConsole;
};

void PrintTo(const ConsoleCase &c, std::ostream *out)
{
    *out << c.name;
}

// Windows never hands a GUI program its parent's console; Wine does unless told not to. With it,
// a console the program has is its own doing.
constexpr DWORD kGuiStart = DETACHED_PROCESS;

class ProgramConsoleTest : public ::testing::TestWithParam<ConsoleCase>
{
protected:
    // A parent without a console is the desktop; one with a console is a command prompt.
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i)
            _standardHandles[i] = GetStdHandle(kStandardHandles[i]);
        FreeConsole();
    }
    // A console of this test's own would otherwise leave its handles as the standard ones that
    // later programs started from here receive.
    void TearDown() override
    {
        FreeConsole();
        for (int i = 0; i < 3; ++i)
            SetStdHandle(kStandardHandles[i], _standardHandles[i]);
    }

private:
    static constexpr DWORD kStandardHandles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE,
                                                  STD_ERROR_HANDLE};
    HANDLE _standardHandles[3] = {};
};

TEST_P(ProgramConsoleTest, AttachesToTheParentsConsoleOrOpensItsOwnOnlyUnderADebugger)
{
    const ConsoleCase &c = GetParam();
    if (c.start == Start::FromCommandPrompt) {
        ASSERT_TRUE(AllocConsole());
    }

    TemporaryFile report;
    const std::map<std::wstring, std::wstring> environment{
        {L"QUILLORY_STAND_IN_REPORT", report.path()}};
    std::optional<DWORD> exitCode;
    DWORD programId = 0;
    if (c.start == Start::UnderDebugger) {
        ProgramRun run({}, environment, DEBUG_ONLY_THIS_PROCESS);
        ASSERT_TRUE(run.started());
        programId = run.processId();
        bool closed = false;
        exitCode = run.debugUntilExit([&] {
            const std::vector<HWND> windows = run.mainWindows(true);
            if (!closed && !windows.empty())
                closed = PostMessageW(windows.front(), WM_CLOSE, 0, 0);
        });
    } else {
        ProgramRun run({}, environment, kGuiStart);
        ASSERT_TRUE(run.started());
        programId = run.processId();
        HWND window = run.waitForVisibleWindow();
        ASSERT_NE(window, nullptr);
        exitCode = closeAndWait(run, window);
    }
    EXPECT_EQ(exitCode, 0u);

    const Lines lines = report.lines();
    const Lines consoleProcesses = linesStartingWith(lines, "console-process=");
    const auto attached = [&](DWORD process) {
        return std::find(consoleProcesses.begin(), consoleProcesses.end(),
                         "console-process=" + std::to_string(process)) != consoleProcesses.end();
    };
    switch (c.console) {
    case Console::Parents:
        EXPECT_TRUE(attached(GetCurrentProcessId()));
        EXPECT_TRUE(attached(programId));
        break;
    case Console::None:
        EXPECT_EQ(linesStartingWith(lines, "console="), Lines{"console=none"});
        break;
    case Console::Own:
        EXPECT_EQ(consoleProcesses, Lines{"console-process=" + std::to_string(programId)});
        break;
    }
    if (c.outputOnConsole) {
        EXPECT_EQ(linesStartingWith(lines, "stdout="),
                  Lines{*c.outputOnConsole ? "stdout=console" : "stdout=other"});
        EXPECT_EQ(linesStartingWith(lines, "resyncs="),
                  Lines{*c.outputOnConsole ? "resyncs=1" : "resyncs=0"});
    } else {
        EXPECT_EQ(linesStartingWith(lines, "resyncs="), Lines{"resyncs=0"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ProgramConsoleTest,
    ::testing::Values(ConsoleCase{Start::FromCommandPrompt, "FromCommandPrompt", Console::Parents,
                                  std::nullopt},
                      ConsoleCase{Start::FromDesktop, "FromDesktop", Console::None, false},
                      ConsoleCase{Start::UnderDebugger, "UnderDebugger", Console::Own, true}),
    [](const auto &info) { return info.param.name; });

// One program per desktop session: a second start shows the first one's window (here from the
// taskbar, minimised) and ends with 0 without a window of its own.
TEST(ProgramTest, ASecondStartBringsTheFirstWindowBackAndExitsZero)
{
    ProgramRun first;
    ASSERT_TRUE(first.started());
    HWND window = first.waitForVisibleWindow();
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(pumpMessagesUntil([&] { return IsIconic(window) != FALSE; }));

    ProgramRun second;
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(), 0u);
    EXPECT_TRUE(pumpMessagesUntil([&] { return !IsIconic(window) && IsWindowVisible(window); }));
    EXPECT_EQ(first.mainWindows(false).size(), 1u);
    EXPECT_FALSE(first.hasEnded());

    // Once the first has ended, a start is the first again.
    EXPECT_EQ(closeAndWait(first, window), 0u);
    ProgramRun third;
    HWND thirdWindow = third.waitForVisibleWindow();
    ASSERT_NE(thirdWindow, nullptr);
    EXPECT_EQ(closeAndWait(third, thirdWindow), 0u);
}

} // namespace
} // namespace quillory::test

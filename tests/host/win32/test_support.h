// Helpers shared by the Win32 host's tests: message pumping, registry values that restore
// themselves, and the built program run as a child process.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillory::test {

// Waits long enough for a slow, shared machine; reaching it means the awaited thing never came.
inline constexpr DWORD kPatienceMs = 60000;

// The folder of the running test, where the program and its libraries are built too.
std::wstring binDirectory();

// Dispatches this thread's messages until `done` holds; false if it still does not after
// kPatienceMs.
bool pumpMessagesUntil(const std::function<bool()> &done);
// Dispatches what is queued now and what that queues in turn, then returns.
void pumpPendingMessages();

// Sets (or, with no value, deletes) a DWORD value under HKEY_CURRENT_USER and puts back what
// was there when it goes out of scope.
class ScopedUserDword
{
public:
    ScopedUserDword(std::wstring key, std::wstring name, std::optional<DWORD> value);
    ~ScopedUserDword();
    void set(std::optional<DWORD> value);

    ScopedUserDword(const ScopedUserDword &) = delete;
    ScopedUserDword &operator=(const ScopedUserDword &) = delete;

private:
    std::wstring _key;
    std::wstring _name;
    std::optional<DWORD> _previous;
};

// Quillory.exe started as a child process, with extra environment variables.
class ProgramRun
{
public:
    // `creationFlags` as CreateProcessW takes them; with DEBUG_ONLY_THIS_PROCESS the test is the
    // program's debugger and must call debugUntilExit().
    explicit ProgramRun(const std::vector<std::wstring> &arguments = {},
                        const std::map<std::wstring, std::wstring> &environment = {},
                        DWORD creationFlags = 0);
    ~ProgramRun();

    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    bool started() const { return _process != nullptr; }
    DWORD processId() const { return _processId; }

    // The process's visible top-level window of the main window class, once it has one; null if
    // none appears, or if the process ends first.
    HWND waitForVisibleWindow() const;
    // Top-level windows of the main window class that belong to the process now.
    std::vector<HWND> mainWindows(bool visibleOnly) const;
    // The exit code; nothing if the process does not end in time (it is then killed).
    std::optional<DWORD> waitForExit();
    bool hasEnded() const;
    // Serves the debug events of a program started as debuggee, calling `whileRunning` between
    // them, until it ends; gives the exit code, or nothing if it does not end in time.
    std::optional<DWORD> debugUntilExit(const std::function<void()> &whileRunning);

private:
    HANDLE _process = nullptr;
    DWORD _processId = 0;
};

// A temporary file's path in the test's temp folder, removed on destruction.
class TemporaryFile
{
public:
    TemporaryFile();
    ~TemporaryFile();
    const std::wstring &path() const { return _path; }
    // The file's lines, without line ends.
    std::vector<std::string> lines() const;

private:
    std::wstring _path;
};

std::string toUtf8(const std::wstring &text);

} // namespace quillory::test

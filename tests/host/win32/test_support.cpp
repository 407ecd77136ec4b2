/*
 * Lets tests work with Windows from inside their own process, by pumping messages and temporarily
 * changing per-user registry values, and from outside, by running the program as a child process.
 * A ProgramRun starts the child in its constructor from a quoted command line and a merged
 * environment. Its methods then watch the process handle and the child's top-level windows, and
 * its destructor ends a child that is still running. The waits are bounded by kPatienceMs, so a
 * hang shows up as an empty or false result. TemporaryFile supplies a path whose lines can be read
 * back.
 */
#include "test_support.h"

#include <cwctype>
#include <filesystem>
#include <fstream>

namespace quillory::test {

namespace {

constexpr wchar_t kMainWindowClass[] = L"QUILLORY_MAIN_WINDOW";

// Quotes one argument so that the system's command-line splitter gives it back unchanged.
std::wstring quoteArgument(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character decides. One backslash before a quote becomes 1 * 2 + 1 = 3, which reads back as a
    // backslash and a literal quote. Before any other character they are copied as they are.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows, so trailing backslashes are doubled. Otherwise an argument such
    // as `C:\my dir\` would escape that quote and swallow the next argument.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

// The current environment with `overrides` applied, as CreateProcessW takes it.
std::wstring environmentBlock(const std::map<std::wstring, std::wstring> &overrides)
{
    std::map<std::wstring, std::wstring> variables;
    wchar_t *block = GetEnvironmentStringsW();
    for (const wchar_t *entry = block; *entry; entry += wcslen(entry) + 1) {
        const std::wstring text(entry);
        // The search starts at 1 because Windows keeps entries such as `=C:=C:\work`, whose name
        // begins with an equals sign. Here the name is `=C:`.
        const size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto &[name, value] : overrides)
        variables[name] = value;
    std::wstring result;
    for (const auto &[name, value] : variables) {
        result += name + L'=' + value;
        result += L'\0';
    }
    // Each entry ends with its own zero, and this extra one ends the block.
    result += L'\0';
    return result;
}

} // namespace

std::wstring binDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L"\\/"));
}

bool pumpMessagesUntil(const std::function<bool()> &done)
{
    // `done` is tested between rounds, not after every message, so it may first be seen true after
    // several messages have been dispatched.
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    while (!done()) {
        if (GetTickCount64() > deadline)
            return false;
        // Wakes on input or after 50 ms, so a condition that changes without a message is noticed
        // too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    return true;
}

void pumpPendingMessages()
{
    MSG message;
    // One pass would miss messages posted a little later by timers or other threads. Ten rounds
    // with 10 ms pauses give them about a tenth of a second.
    for (int round = 0; round < 10; ++round) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

// The old value is read before it is overwritten. If there was none, `_previous` stays empty and
// the destructor deletes the value instead of writing one back.
ScopedUserDword::ScopedUserDword(std::wstring key, std::wstring name, std::optional<DWORD> value)
    : _key(std::move(key))
    , _name(std::move(name))
{
    DWORD previous = 0;
    DWORD size = sizeof(previous);
    if (RegGetValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), RRF_RT_REG_DWORD, nullptr,
                     &previous, &size) == ERROR_SUCCESS) {
        _previous = previous;
    }
    set(value);
}

ScopedUserDword::~ScopedUserDword()
{
    set(_previous);
}

void ScopedUserDword::set(std::optional<DWORD> value)
{
    if (value) {
        RegSetKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str(), REG_DWORD, &*value,
                        sizeof(DWORD));
    } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, _key.c_str(), _name.c_str());
    }
}

ProgramRun::ProgramRun(const std::vector<std::wstring> &arguments,
                       const std::map<std::wstring, std::wstring> &environment, DWORD creationFlags)
{
    const std::wstring program = binDirectory() + L"\\Quillory.exe";
    std::wstring commandLine = quoteArgument(program);
    for (const std::wstring &argument : arguments)
        commandLine += L' ' + quoteArgument(argument);
    std::wstring block = environmentBlock(environment);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The command line and the block are passed through data() because CreateProcessW takes
    // writable buffers and may change the command line. On failure `_process` is not assigned, and
    // the destructor and the waits test it first.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | creationFlags, block.data(),
                        binDirectory().c_str(), &startup, &info)) {
        return;
    }
    CloseHandle(info.hThread);
    // Keeping this handle open also keeps Windows from giving the process ID to another process,
    // which mainWindows() relies on.
    _process = info.hProcess;
    _processId = info.dwProcessId;
}

ProgramRun::~ProgramRun()
{
    if (!_process)
        return;
    if (!hasEnded()) {
        TerminateProcess(_process, 99);
        // TerminateProcess only starts the ending. Waiting keeps the child's windows and open
        // files from reaching into the next test.
        WaitForSingleObject(_process, kPatienceMs);
    }
    CloseHandle(_process);
}

std::vector<HWND> ProgramRun::mainWindows(bool visibleOnly) const
{
    struct Search
    {
        DWORD processId;
        bool visibleOnly;
        std::vector<HWND> found;
    } search{_processId, visibleOnly, {}};
    // Visits the top-level windows of all processes, so both the owner and the class name must
    // match. The callback cannot capture, so the search travels through the LPARAM. It returns
    // TRUE to go on to the next window.
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto *search = reinterpret_cast<Search *>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t className[64] = {};
            GetClassNameW(window, className, 64);
            if (owner == search->processId && wcscmp(className, kMainWindowClass) == 0 &&
                (!search->visibleOnly || IsWindowVisible(window))) {
                search->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND ProgramRun::waitForVisibleWindow() const
{
    if (!_process)
        return nullptr;
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    while (GetTickCount64() < deadline) {
        const std::vector<HWND> windows = mainWindows(true);
        if (!windows.empty())
            return windows.front();
        // A program that has ended will not show a window, so the wait stops early.
        if (hasEnded())
            return nullptr;
        Sleep(20);
    }
    return nullptr;
}

bool ProgramRun::hasEnded() const
{
    return _process && WaitForSingleObject(_process, 0) == WAIT_OBJECT_0;
}

std::optional<DWORD> ProgramRun::waitForExit()
{
    if (!_process || WaitForSingleObject(_process, kPatienceMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(_process, &code);
    return code;
}

// Needs a child started with a debug flag in `creationFlags`, and must run on the thread that
// started it, since Windows gives debug events only to that thread. `whileRunning` is called after
// each quiet 50 ms and after each event but the exit.
std::optional<DWORD> ProgramRun::debugUntilExit(const std::function<void()> &whileRunning)
{
    const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
    while (GetTickCount64() < deadline) {
        DEBUG_EVENT event{};
        if (!WaitForDebugEvent(&event, 50)) {
            whileRunning();
            continue;
        }
        DWORD continueStatus = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            // The file handles in these events belong to the debugger. Left open, they would keep
            // the program's files in use.
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The loader's initial breakpoint is ours to pass; anything else is the program's.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT: {
            const DWORD code = event.u.ExitProcess.dwExitCode;
            // The process cannot finish until its exit event is continued, so this has to come
            // before the wait.
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            WaitForSingleObject(_process, kPatienceMs);
            return code;
        }
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
        whileRunning();
    }
    return std::nullopt;
}

TemporaryFile::TemporaryFile()
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    wchar_t file[MAX_PATH];
    // With 0 as the number, Windows picks an unused name and creates the file, so it exists and is
    // empty from the start.
    GetTempFileNameW(folder, L"qlt", 0, file);
    _path = file;
}

TemporaryFile::~TemporaryFile()
{
    DeleteFileW(_path.c_str());
}

std::vector<std::string> TemporaryFile::lines() const
{
    std::ifstream in(std::filesystem::path(_path), std::ios::binary);
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
        // The file is read as binary, so a line ending in "\r\n" arrives with its "\r", which is
        // removed here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.push_back(line);
    }
    return result;
}

std::string toUtf8(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

} // namespace quillory::test

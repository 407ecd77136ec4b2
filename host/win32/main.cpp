// The program's entry: prepares the process, opens the main window with the engine in it and
// runs the message loop until the window closes.
#include <windows.h>

#include <io.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "command_line.h"
#include "engine_window.h"
#include "quillory/engine/engine_api.h"
#include "single_instance.h"
#include "version_info.h"
#include "window_geometry.h"

namespace {

// A console for the engine's and the module's diagnostics: the parent's when started from a
// command prompt, a new one when started under a debugger, none when started from the desktop.
void prepareConsole()
{
    if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent())
        return;
    if (!AllocConsole())
        return;
    FILE *unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout))
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr))
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    QlEngineResyncOutputStreams();
}

} // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int)
{
    using namespace quillory::host;

    prepareConsole();

    const std::vector<std::string> arguments = win32::commandLineArguments();
    // --hidden (the Run key's start at login) keeps the window in the tray.
    const bool startHidden =
        std::find(arguments.begin(), arguments.end(), "--hidden") != arguments.end();
    // One program per desktop session: a second start brings the first one's window to the front.
    win32::SingleInstance instance;
    if (instance.anotherIsRunning(startHidden))
        return EXIT_SUCCESS;

    // The engine's platform channels (clipboard, file dialogs) need a single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project = makeEngineProject(kDataDirectory, arguments, L'\\');
    // The module shows the version; it reads it from here, through the engine.
    if (const auto info = win32::runningProgramVersionInfo())
        project.programVersion = {info->productName, info->internalName, info->productVersion};

    win32::EngineWindow window(project);
    window.setStartHidden(startHidden);
    const std::wstring title(kMainWindowTitle, kMainWindowTitle + sizeof(kMainWindowTitle) - 1);
    if (!window.create(title, {kMainWindowOrigin.x, kMainWindowOrigin.y},
                       {kMainWindowSize.width, kMainWindowSize.height})) {
        return EXIT_FAILURE;
    }
    window.setQuitOnClose(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return EXIT_SUCCESS;
}

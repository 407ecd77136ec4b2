/*
 * Lets the system split the process's command line and passes the copied pieces to
 * convertArguments.
 */
#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "engine_project.h"

namespace quillory::host::win32 {

std::vector<std::string> commandLineArguments()
{
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv)
        return {};
    std::vector<std::u16string> arguments;
    arguments.reserve(count);
    // wchar_t is 16 bits wide on Windows, hence the cast; the copies outlive the block freed
    // below.
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(reinterpret_cast<const char16_t *>(argv[i]));
    LocalFree(argv);
    return convertArguments(arguments);
}

} // namespace quillory::host::win32

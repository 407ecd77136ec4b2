// Platform-neutral pieces of the host program, shared by the Linux and Win32 hosts and their
// tests: the engine project, command-line argument conversion and window geometry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::host {

// Name of the engine's assets folder inside the data folder.
inline constexpr wchar_t kAssetsDirectoryName[] = L"app_assets";
inline constexpr wchar_t kDataDirectory[] = L"data";

// The strings of the program's version block, UTF-8.
struct ProgramVersion
{
    std::string productName;
    std::string internalName;
    std::string productVersion; // "1.2.0+12": the build number follows "+"
};

// The engine project settings handed to the engine when it is created. The paths are relative to
// the program's folder and passed as they stand.
struct EngineProject
{
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring modulePath;
    std::vector<std::string> entrypointArguments; // UTF-8
    // The host hands its version block to the module through the engine; none on Linux.
    std::optional<ProgramVersion> programVersion;
};

// Builds the project from the data folder and the converted arguments. `separator` joins the
// paths: '\\' on Windows, '/' elsewhere.
EngineProject makeEngineProject(std::wstring_view dataDirectory,
                                std::vector<std::string> entrypointArguments,
                                wchar_t separator);

// Converts UTF-16 to UTF-8, rejecting invalid UTF-16 (an unpaired surrogate): the result is then
// the empty string, as the engine must never see half an argument.
std::string utf16ToUtf8(std::u16string_view text);

// The arguments after the program name, each converted with utf16ToUtf8. `argv` is what the
// system's command-line splitter gave, program path first.
std::vector<std::string> convertArguments(const std::vector<std::u16string> &argv);

} // namespace quillory::host

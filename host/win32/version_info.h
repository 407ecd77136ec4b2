// What the program's version block says; the program hands it to the application module through
// the engine.
#pragma once

#include <optional>
#include <string>

namespace quillory::host::win32 {

// The strings of a version block, UTF-8, read under the block's first translation.
struct VersionInfo
{
    std::string productName;
    std::string internalName;
    std::string productVersion; // "1.2.0+12": the build number follows "+"
};

// Reads the version block of the executable or library at `path`; nothing when it has none.
std::optional<VersionInfo> readVersionInfo(const std::wstring &path);

// The version block of the running program.
std::optional<VersionInfo> runningProgramVersionInfo();

} // namespace quillory::host::win32

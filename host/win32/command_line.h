#pragma once

#include <string>
#include <vector>

namespace quillory::host::win32 {

// The process's command-line arguments after the program path, as UTF-8 for the engine. An
// argument that is not valid UTF-16 becomes an empty string; a command line the system cannot
// split gives no arguments.
std::vector<std::string> commandLineArguments();

} // namespace quillory::host::win32

/*
 * Prepares what the engine is started with: the paths below the data folder and the program
 * arguments as UTF-8. convertArguments runs each argument through utf16ToUtf8, and its result goes
 * into makeEngineProject, which only joins strings and looks at no file.
 */
#include "engine_project.h"

namespace quillory::host {

EngineProject makeEngineProject(std::wstring_view dataDirectory,
                                std::vector<std::string> entrypointArguments, wchar_t separator)
{
    const std::wstring data(dataDirectory);
    EngineProject project;
    project.assetsPath = data + separator + kAssetsDirectoryName;
    project.icuDataPath = data + separator + L"icudtl.dat";
    project.modulePath = data + separator + L"app.so";
    project.entrypointArguments = std::move(entrypointArguments);
    return project;
}

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs a low one right after it; the bounds check comes first
            // because text[i + 1] is read next.
            if (i + 1 >= text.size())
                return {};
            const char32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF)
                return {};
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last branch
            // below writes as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> convertArguments(const std::vector<std::u16string> &argv)
{
    std::vector<std::string> args;
    // An empty argv gives an empty list; an invalid argument stays as an empty string, so later
    // ones keep their positions.
    for (size_t i = 1; i < argv.size(); ++i)
        args.push_back(utf16ToUtf8(argv[i]));
    return args;
}

} // namespace quillory::host

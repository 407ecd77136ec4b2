/*
 * Loads a module's version resource and copies three of its strings out as UTF-8. readVersionInfo
 * reads the whole block into one buffer, takes the first language and code page pair listed in it,
 * and looks each string up under that pair. For the running program, the path of its own module is
 * found first and then goes the same way.
 */
#include "version_info.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "engine_project.h"

namespace quillory::host::win32 {

namespace {

// An entry of the block's translation list, read straight from its bytes, so the order and size of
// the fields must stay.
struct Translation
{
    WORD language;
    WORD codePage;
};

std::string stringValue(const std::vector<BYTE> &block, const Translation &translation,
                        const wchar_t *name)
{
    wchar_t query[64];
    // Language 0x0409 with code page 0x04b0 asks for \StringFileInfo\040904b0\ProductName.
    swprintf(query, sizeof(query) / sizeof(query[0]), L"\\StringFileInfo\\%04x%04x\\%ls",
             translation.language, translation.codePage, name);
    void *value = nullptr;
    UINT length = 0;
    // A string the block lacks gives an empty field, not a failure.
    if (!VerQueryValueW(block.data(), query, &value, &length) || !value || length == 0)
        return {};
    // The length counts the terminating zero.
    std::u16string_view text(static_cast<const char16_t *>(value), length);
    while (!text.empty() && text.back() == u'\0')
        text.remove_suffix(1);
    return utf16ToUtf8(text);
}

} // namespace

std::optional<VersionInfo> readVersionInfo(const std::wstring &path)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return std::nullopt;

    void *translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translations, &length) ||
        length < sizeof(Translation)) {
        return std::nullopt;
    }
    const Translation translation = *static_cast<const Translation *>(translations);

    VersionInfo info;
    info.productName = stringValue(block, translation, L"ProductName");
    info.internalName = stringValue(block, translation, L"InternalName");
    info.productVersion = stringValue(block, translation, L"ProductVersion");
    return info;
}

std::optional<VersionInfo> runningProgramVersionInfo()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::nullopt;
        // A full buffer means a cut path: 300 characters fill the first 260, the buffer doubles to
        // 520, and the next call returns 300.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return readVersionInfo(path);
}

} // namespace quillory::host::win32

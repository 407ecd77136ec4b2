// The resources of the built program (version block, manifest, icon) read back through the
// Win32 resource and version APIs, and the version lookup the application module uses.
#include <gtest/gtest.h>

#include <string>

#include "quillory/build_settings.h"
#include "test_support.h"
#include "version_info.h"

namespace quillory::test {
namespace {

using host::win32::readVersionInfo;
using host::win32::runningProgramVersionInfo;

std::wstring programPath()
{
    return binDirectory() + L"\\Quillory.exe";
}

// Reads the whole version block of the built program into memory before each test, so the tests
// query those bytes without opening the file again. The pointers VerQueryValueW gives lead into
// _block, so they hold only while it is neither resized nor destroyed.
class ProgramVersionBlockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DWORD ignored = 0;
        // A size of 0 means that the file could not be read or has no version resource. The
        // assertion ends the set-up there, and the test body then does not run on an empty block.
        const DWORD size = GetFileVersionInfoSizeW(programPath().c_str(), &ignored);
        ASSERT_GT(size, 0u);
        _block.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(programPath().c_str(), 0, size, _block.data()));
    }

    std::wstring string(const wchar_t *name)
    {
        // The table's name is the language and code page in hexadecimal, 0409 for US English and
        // 04e4 for 1252, the same pair that the translation entry must list.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        wchar_t *value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(_block.data(), query.c_str(), reinterpret_cast<void **>(&value),
                            &length)) {
            // A name the table lacks gives this marker instead of a null pointer, so a comparison
            // fails with readable text.
            return L"<missing>";
        }
        return value;
    }

    std::vector<BYTE> _block;
};

TEST_F(ProgramVersionBlockTest, FixedPartHoldsVersionNumbersAndApplicationType)
{
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(_block.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so MAKELONG(2, 1) is 0x00010002, major 1 and minor 2.
    // Together with MAKELONG(12, 0), which is 0x0000000C, the four numbers read 1.2.0.12.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(12, 0));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(12, 0));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(ProgramVersionBlockTest, OneUsEnglishTranslationWithCodePage1252)
{
    WORD *translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(_block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length));
    // The value is an array of language and code page pairs, one WORD for each half. Four bytes
    // are exactly one pair, so a second translation would fail here.
    ASSERT_EQ(length, 2 * sizeof(WORD));
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04E4);
}

TEST_F(ProgramVersionBlockTest, StringsNameTheProgramAndCarryTheBuildSettings)
{
    // The text form sets the build number off with a plus sign, 1.2.0+12, where the fixed part
    // keeps 12 as its fourth number.
    const std::pair<const wchar_t *, std::string> expected[] = {
        {L"FileVersion", "1.2.0+12"},          {L"ProductVersion", "1.2.0+12"},
        {L"FileDescription", "Quillory"},      {L"InternalName", "Quillory"},
        {L"ProductName", "Quillory"},          {L"OriginalFilename", "Quillory.exe"},
        {L"CompanyName", build::kCompanyName}, {L"LegalCopyright", build::kLegalCopyright},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(toUtf8(string(name)), value) << toUtf8(name);
}

// The program's image loaded as resources only.
class ProgramResourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Mapped as data, the program is not run and its imports are not loaded; the handle serves
        // for resource calls, not for finding functions.
        _module = LoadLibraryExW(programPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(_module, nullptr);
    }
    void TearDown() override { FreeLibrary(_module); }

    // Copies a resource's raw bytes into a string, which may hold zero bytes. A resource that is
    // not found gives an empty string and leaves *size as it was.
    std::string resource(const wchar_t *name, const wchar_t *type, DWORD *size = nullptr)
    {
        HRSRC found = FindResourceW(_module, name, type);
        if (!found)
            return {};
        const DWORD length = SizeofResource(_module, found);
        if (size)
            *size = length;
        const void *data = LockResource(LoadResource(_module, found));
        return std::string(static_cast<const char *>(data), length);
    }

    HMODULE _module = nullptr;
};

TEST_F(ProgramResourcesTest, ManifestRunsAsInvokerPerMonitorAwareOnFourSystems)
{
    // Identifier 1 is where Windows looks for a program's manifest when it starts the process.
    const std::string manifest = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    for (const char *part : {
             R"(level="asInvoker")", R"(uiAccess="false")", ">PerMonitorV2<",
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", // Windows 10 and 11
             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", // Windows 8.1
             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", // Windows 8
             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", // Windows 7
         }) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

#pragma pack(push, 2)
// Layout of one entry in an icon group resource. Packed to 2 bytes it takes 14 bytes, with id at
// offset 12; default alignment would pad it to 16 and the size check below would fail.
struct IconGroupEntry
{
    BYTE width;
    BYTE height;
    BYTE colorCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInResource;
    WORD id;
};
struct IconGroupHeader
{
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

TEST_F(ProgramResourcesTest, IconGroup101HoldsOne256By256ImageOf32Bits)
{
    const std::string group = resource(MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    // A header of 6 bytes and one entry of 14 make 20; a second image would make it 34.
    ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + sizeof(IconGroupEntry));
    const auto *header = reinterpret_cast<const IconGroupHeader *>(group.data());
    const auto *entry =
        reinterpret_cast<const IconGroupEntry *>(group.data() + sizeof(IconGroupHeader));
    EXPECT_EQ(header->type, 1);
    EXPECT_EQ(header->count, 1);
    EXPECT_EQ(entry->width, 0); // 0 stands for 256
    EXPECT_EQ(entry->height, 0);
    EXPECT_EQ(entry->bitCount, 32);

    DWORD imageSize = 0;
    const std::string image = resource(MAKEINTRESOURCEW(entry->id), RT_ICON, &imageSize);
    EXPECT_EQ(imageSize, entry->bytesInResource);
    // Loaded as the system loads a window class icon, the image is 256 pixels square.
    HICON icon = static_cast<HICON>(
        LoadImageW(_module, MAKEINTRESOURCEW(101), IMAGE_ICON, 256, 256, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    // GetIconInfo creates both bitmaps for the caller, so they are deleted along with the icon at
    // the end.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 256);
    EXPECT_EQ(bitmap.bmHeight, 256);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
}

TEST(VersionLookupTest, ReadsTheProgramsNamesAndProductVersion)
{
    const auto info = readVersionInfo(programPath());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->productName, "Quillory");
    EXPECT_EQ(info->internalName, "Quillory");
    EXPECT_EQ(info->productVersion, "1.2.0+12");
}

TEST(VersionLookupTest, ReadsTheRunningProgramsOwnBlock)
{
    // This test carries the program's resources, as the module runs inside the program.
    const auto info = runningProgramVersionInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->productVersion, "1.2.0+12");
}

TEST(VersionLookupTest, GivesNothingForAFileWithoutVersionBlock)
{
    // A file that has no version block and a path with no file both give an empty result, not an
    // error.
    EXPECT_FALSE(readVersionInfo(binDirectory() + L"\\quillory_stand_in_engine.dll").has_value());
    EXPECT_FALSE(readVersionInfo(binDirectory() + L"\\no-such-file.exe").has_value());
}

} // namespace
} // namespace quillory::test

/*
 * Checks the host helpers that need neither a window nor an engine: UTF-16 to UTF-8 argument
 * conversion, the paths of an engine project, and the scaling of the window rectangle to a
 * monitor's DPI. Conversion and scaling are driven by value tables whose rows become named test
 * instances, while argument lists and paths are checked directly.
 */
#include "engine_project.h"
#include "window_geometry.h"

#include <gtest/gtest.h>

using namespace quillory::host;

struct ArgumentCase
{
    const char *name;
    std::u16string utf16;
    std::string utf8;
};

class ArgumentConversion : public ::testing::TestWithParam<ArgumentCase>
{};

TEST_P(ArgumentConversion, ConvertsOrRejects)
{
    // An empty result has two meanings here: the input was empty, or it was malformed and rejected
    // as a whole, so "a" before a lone surrogate is lost too.
    EXPECT_EQ(utf16ToUtf8(GetParam().utf16), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentConversion,
    ::testing::Values(ArgumentCase{"empty", u"", ""}, ArgumentCase{"ascii", u"--verbose", "--verbose"},
                      ArgumentCase{"latin", u"caf\u00e9", "caf\xc3\xa9"},
                      ArgumentCase{"cjk", u"\u6587\u4ef6", "\xe6\x96\x87\xe4\xbb\xb6"},
                      ArgumentCase{"surrogatePair", u"\U0001F4CB", "\xf0\x9f\x93\x8b"},
                      ArgumentCase{"loneHighSurrogate", std::u16string(u"a") + char16_t(0xD83D), ""},
                      ArgumentCase{"loneLowSurrogate", std::u16string(1, char16_t(0xDC4B)) + u"b", ""},
                      ArgumentCase{"reversedPair", std::u16string{char16_t(0xDCCB), char16_t(0xD83D)}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ArgumentConversion, SkipsTheProgramAndKeepsInvalidArgumentsAsEmpty)
{
    const std::vector<std::u16string> argv{u"C:\\Quillory\\Quillory.exe", u"one",
                                           std::u16string(1, char16_t(0xD800)), u"three"};
    // The invalid argument keeps its place as "", so "three" remains the third argument instead of
    // moving up to second.
    EXPECT_EQ(convertArguments(argv), (std::vector<std::string>{"one", "", "three"}));
    EXPECT_TRUE(convertArguments({}).empty());
    EXPECT_TRUE(convertArguments({u"Quillory.exe"}).empty());
}

TEST(EngineProject, JoinsThePathsWithThePlatformSeparator)
{
    // The separator is a parameter, so Windows paths can be checked on any platform.
    const auto windows = makeEngineProject(L"data", {"a"}, L'\\');
    EXPECT_EQ(windows.assetsPath, L"data\\app_assets");
    EXPECT_EQ(windows.icuDataPath, L"data\\icudtl.dat");
    EXPECT_EQ(windows.modulePath, L"data\\app.so");
    EXPECT_EQ(windows.entrypointArguments, std::vector<std::string>{"a"});
    EXPECT_EQ(makeEngineProject(L"data", {}, L'/').modulePath, L"data/app.so");
}

struct GeometryCase
{
    unsigned int dpi;
    PhysicalRect expected;
};

class WindowGeometry : public ::testing::TestWithParam<GeometryCase>
{};

TEST_P(WindowGeometry, ScalesAndTruncatesTowardZero)
{
    EXPECT_EQ(physicalWindowRect(kMainWindowOrigin, kMainWindowSize, GetParam().dpi),
              GetParam().expected);
}

// 96 DPI is scale 1. At 120 DPI the factor is 1.25, so the origin 10 becomes 12.5 and must be cut
// to 12, while 1280 by 720 gives exactly 1600 by 900. That row is the one that tells truncation
// from rounding up.
INSTANTIATE_TEST_SUITE_P(Table, WindowGeometry,
                         ::testing::Values(GeometryCase{96, {10, 10, 1280, 720}},
                                           GeometryCase{120, {12, 12, 1600, 900}},
                                           GeometryCase{144, {15, 15, 1920, 1080}},
                                           GeometryCase{192, {20, 20, 2560, 1440}}),
                         [](const auto &info) { return std::to_string(info.param.dpi) + "dpi"; });

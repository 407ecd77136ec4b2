#pragma once

namespace quillory::host {

struct LogicalPoint
{
    int x = 0;
    int y = 0;
};

struct LogicalSize
{
    int width = 0;
    int height = 0;
};

struct PhysicalRect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PhysicalRect &) const = default;
};

// The main window's place and size in logical pixels.
inline constexpr LogicalPoint kMainWindowOrigin{10, 10};
inline constexpr LogicalSize kMainWindowSize{1280, 720};
inline constexpr char kMainWindowTitle[] = "Quillory";

// 96 dots per inch is 100 %.
double scaleFactorForDpi(unsigned int dpi);

// Each logical value times the scale factor, truncated toward zero (125 % of 10 is 12).
int scaleToPhysical(int logical, double scaleFactor);

PhysicalRect physicalWindowRect(LogicalPoint origin, LogicalSize size, unsigned int dpi);

} // namespace quillory::host

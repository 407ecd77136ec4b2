/*
 * Turns logical window positions and sizes into physical pixels for a monitor's DPI.
 */
#include "window_geometry.h"

namespace quillory::host {

double scaleFactorForDpi(unsigned int dpi)
{
    // Floating-point division keeps the fraction: 120 gives 1.25, where dividing by an integer 96
    // would give 1.
    return dpi / 96.0;
}

int scaleToPhysical(int logical, double scaleFactor)
{
    return static_cast<int>(logical * scaleFactor);
}

PhysicalRect physicalWindowRect(LogicalPoint origin, LogicalSize size, unsigned int dpi)
{
    const double factor = scaleFactorForDpi(dpi);
    return {scaleToPhysical(origin.x, factor), scaleToPhysical(origin.y, factor),
            scaleToPhysical(size.width, factor), scaleToPhysical(size.height, factor)};
}

} // namespace quillory::host

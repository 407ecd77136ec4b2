#pragma once

#include <QString>

namespace quillory {

// A number of bytes as the settings screen shows it: "1.50 KB", "95.37 MB", "5.00 GB" with two
// digits rounded from the exact quotient, and below 1024 the number as it is ("512.0 B",
// "999.5 B"). The unit is chosen before rounding, so 1 048 575 bytes read "1024.00 KB".
QString formatStorage(double bytes);

} // namespace quillory

/*
 * Turns a byte count into short text, using integer division to pick a unit between KB and PB.
 */
#include "cloud/size_text.h"

#include <array>

namespace quillory {

QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static constexpr std::array<const char *, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
    // Whole tenths of the unit, in integers: no rounding on the way.
    qint64 unit = 1024;
    std::size_t index = 0;
    while (index + 1 < kUnits.size() && bytes / unit >= 1024) {
        unit *= 1024;
        ++index;
    }
    const qint64 whole = bytes / unit;
    // For 1536 bytes the remainder is 512, and 5120 / 1024 gives 5: "1.5 KB". For 2048 it is 0 and
    // left out: "2 KB".
    const qint64 tenth = (bytes % unit) * 10 / unit;
    QString text = QString::number(whole);
    if (tenth != 0)
        text += QLatin1Char('.') + QString::number(tenth);
    return text + QLatin1Char(' ') + QLatin1String(kUnits[index]);
}

} // namespace quillory

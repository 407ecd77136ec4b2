#include "format_storage.h"

#include <array>
#include <charconv>

namespace quillory {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Dividing by a power of two is exact, and to_chars with a precision rounds the exact binary
// value once (ties to even). Going through a decimal string first could round twice.
QString twoDigits(double quotient, const char *unit)
{
    std::array<char, 400> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), quotient,
                                      std::chars_format::fixed, 2);
    return QString::fromLatin1(buffer.data(), int(result.ptr - buffer.data())) + ' ' + unit;
}

// The shortest digits that read back as the same double, written without an exponent; a whole
// number keeps one zero after the point so that it still reads as a measure ("512.0").
QString shortest(double value)
{
    // Fixed notation of the extremes needs up to ~330 characters (5e-324, 1.8e308).
    std::array<char, 400> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer.data(), int(result.ptr - buffer.data()));
    bool whole = true;
    for (const QChar c : text) {
        if (!c.isDigit() && c != '-')
            whole = false;
    }
    if (whole)
        text += QStringLiteral(".0");
    return text;
}

} // namespace

QString formatStorage(double bytes)
{
    if (bytes >= kGiB)
        return twoDigits(bytes / kGiB, "GB");
    if (bytes >= kMiB)
        return twoDigits(bytes / kMiB, "MB");
    if (bytes >= kKiB)
        return twoDigits(bytes / kKiB, "KB");
    return shortest(bytes) + QStringLiteral(" B");
}

} // namespace quillory

/*
 * Reads the system clock as microseconds since the Unix epoch and derives milliseconds and seconds
 * from it by integer division, which drops the fraction. The other half writes such a count as UTC
 * text and tests whether a given text has that kind of shape. These values follow every adjustment
 * of the system clock, so a later call can return a smaller number.
 */
#include "shared/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillory::server {

std::int64_t nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowMillis()
{
    return nowMicros() / 1000;
}

std::int64_t nowSeconds()
{
    return nowMicros() / 1000000;
}

std::string rfc3339(std::int64_t micros)
{
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return buf;
}

bool isRfc3339(std::string_view t)
{
    // YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)
    auto digits = [&](size_t at, size_t n) {
        if (at + n > t.size()) {
            return false;
        }
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') {
                return false;
            }
        }
        return true;
    };
    // The length is tested before the direct indexing: 19 characters up to the seconds and at
    // least one for the zone make 20. Only positions and digits are checked, so month 13 passes.
    if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
        !digits(8, 2) || (t[10] != 'T' && t[10] != 't') || !digits(11, 2) || t[13] != ':' ||
        !digits(14, 2) || t[16] != ':' || !digits(17, 2)) {
        return false;
    }
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        size_t start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            ++i;
        }
        if (i == start || i - start > 9) {
            return false;
        }
    }
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        return i + 1 == t.size();
    }
    return i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && digits(i + 1, 2) &&
           t[i + 3] == ':' && digits(i + 4, 2);
}

} // namespace quillory::server

/*
 * Supplies the current time and expiry time in milliseconds and formats such timestamps as local
 * time. Both times go through nowMicros(), which asks the context's clock if one is set, so
 * setClock() affects them but not the formatting.
 */
#include "expire.h"

#include "cloud/cloud_state.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace quillory {

namespace {

constexpr double kExpireAfter = 86400;
// Equal to 100 000 000 days. It lies below 2^53, so it is exact as a double, and a value within it
// fits the 64-bit cast.
constexpr std::int64_t kMaxMillis = 8'640'000'000'000'000;

Expire::Clock &clock()
{
    return CloudState::current().clock;
}

std::int64_t nowMicros()
{
    if (const auto &c = clock())
        return c();
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Rounds down where C++ division rounds toward zero: -1500 by 1000 gives -2, not -1. Times before
// 1970 need this to land in the right second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

double Expire::currentTime()
{
    return static_cast<double>(floorDiv(nowMicros(), 1000));
}

double Expire::getExpireTime()
{
    return currentTime() + kExpireAfter;
}

QString Expire::covertTimeToReadable(double timestamp)
{
    // Must precede the cast to an integer, which is undefined for NaN and infinity.
    if (!std::isfinite(timestamp))
        throw std::domain_error("covertTimeToReadable: the timestamp is not a finite number");
    const double truncated = std::trunc(timestamp);
    if (truncated < -static_cast<double>(kMaxMillis) || truncated > static_cast<double>(kMaxMillis))
        throw std::range_error("covertTimeToReadable: the timestamp " +
                               QString::number(truncated, 'f', 0).toStdString() +
                               " lies outside +-8640000000000000 ms");
    const auto millis = static_cast<std::int64_t>(truncated);
    const std::time_t seconds = static_cast<std::time_t>(floorDiv(millis, 1000));

    // Re-read the zone on every call: the user may change it while the program runs.
    std::tm local{};
#ifdef _WIN32
    _tzset();
    const bool ok = localtime_s(&local, &seconds) == 0;
#else
    tzset();
    const bool ok = localtime_r(&seconds, &local) != nullptr;
#endif
    if (!ok)
        throw std::range_error("covertTimeToReadable: the timestamp " +
                               QString::number(truncated, 'f', 0).toStdString() +
                               " has no local time on this system");
    // tm_mon counts from 0 and tm_year from 1900. In UTC, -1 ms is second -1 and reads "12/31/1969
    // 23:59"; five past nine ends in "9:5".
    return QStringLiteral("%1/%2/%3 %4:%5")
        .arg(local.tm_mon + 1)
        .arg(local.tm_mday)
        .arg(static_cast<long long>(local.tm_year) + 1900)
        .arg(local.tm_hour)
        .arg(local.tm_min);
}

void Expire::setClock(Clock c)
{
    clock() = std::move(c);
}

} // namespace quillory

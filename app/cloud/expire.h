#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace quillory {

// The times that travel with pastes. A timestamp is a double holding a whole number of
// milliseconds since the Unix epoch; it never depends on the time zone.
class Expire
{
public:
    Expire() = delete;

    // Microseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    static double currentTime();
    // currentTime() + 86400. Every installation sends this value, so it stays 86 400 ms
    // (86.4 s), not one day: the cloud side and other clients compare against it.
    static double getExpireTime();
    // "month/day/year hour:minute" in local time, numbers without leading zeros. Throws
    // std::domain_error for a non-finite timestamp and std::range_error outside
    // +-8 640 000 000 000 000 ms.
    static QString covertTimeToReadable(double timestamp);

    // The module context's clock; an empty clock restores the system clock.
    static void setClock(Clock clock);
};

} // namespace quillory

// The wall clock, and times written the way Firestore writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::server {

std::int64_t nowMicros();
std::int64_t nowMillis();
std::int64_t nowSeconds();
// RFC 3339 in UTC with microseconds, as Firestore writes times: 2024-05-01T12:00:00.123456Z
std::string rfc3339(std::int64_t micros);
bool isRfc3339(std::string_view text);

} // namespace quillory::server

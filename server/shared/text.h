// Checks and conversions of text: HTML escaping, e-mail addresses, lengths, sizes for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::server {

std::string htmlEscape(std::string_view text);
std::string toLower(std::string_view text);
bool isValidEmail(std::string_view email);
std::size_t utf8Length(std::string_view text);
// "12.3 MB" and the like, for messages a person reads.
std::string humanBytes(std::int64_t bytes);

} // namespace quillory::server

// Random identifiers and tokens, and the digests secrets handed to clients are kept as.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillory::server {

// Letters and digits, uniformly random (the shape of Firebase's ids).
std::string randomId(std::size_t length);
// `bytes` random bytes, base64url without padding.
std::string randomToken(std::size_t bytes);
// SHA-256 of the text, as raw bytes: how secrets handed to clients are stored.
std::string sha256(std::string_view text);
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace quillory::server

// Small helpers shared by the services: encodings, random identifiers, time and JSON checks.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::server {

std::string base64Encode(std::string_view bytes);
// Standard alphabet; padding may be left out. Anything else (spaces, URL-safe letters) fails.
std::optional<std::string> base64Decode(std::string_view text);
// For large payloads: the size base64Decode would return, found without decoding; nullopt where
// base64Decode fails and also for bytes outside ASCII (which libsodium's decoder takes for
// letters). base64DecodePieces then decodes text it accepted to the same bytes as base64Decode,
// handing them to `sink` in order, at most `piece` bytes at a time, so that they need not be held
// all at once.
std::optional<std::size_t> base64DecodedSize(std::string_view text);
void base64DecodePieces(std::string_view text, std::size_t piece,
                        const std::function<void(std::string_view)> &sink);
// Whole groups of four Base64 letters (a multiple of 4, no padding) into `out`, checked and
// decoded in one pass; false, with `out` unspecified, when any byte is not a letter.
bool base64DecodeGroups(std::string_view letters, std::string &out);
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// "%XX" decoding; nullopt for a truncated or non-hex escape. plusIsSpace for form/query text.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);
std::string percentEncode(std::string_view text);

// Parses "a=1&b=2" (both sides percent-decoded); nullopt when an escape is invalid.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query);
std::string queryValue(const std::vector<std::pair<std::string, std::string>> &query,
                       std::string_view key);

// Letters and digits, uniformly random (the shape of Firebase's ids).
std::string randomId(std::size_t length);
// `bytes` random bytes, base64url without padding.
std::string randomToken(std::size_t bytes);
// SHA-256 of the text, as raw bytes: how secrets handed to clients are stored.
std::string sha256(std::string_view text);
bool constantTimeEquals(std::string_view a, std::string_view b);

std::int64_t nowMicros();
std::int64_t nowMillis();
std::int64_t nowSeconds();
// RFC 3339 in UTC with microseconds, as Firestore writes times: 2024-05-01T12:00:00.123456Z
std::string rfc3339(std::int64_t micros);
bool isRfc3339(std::string_view text);

std::string htmlEscape(std::string_view text);
std::string toLower(std::string_view text);
bool isValidEmail(std::string_view email);
std::size_t utf8Length(std::string_view text);
// "12.3 MB" and the like, for messages a person reads.
std::string humanBytes(std::int64_t bytes);

// Parses a JSON body; nullopt when it is not JSON or nests deeper than maxDepth (a body of
// brackets would otherwise cost far more memory than its size).
std::optional<nlohmann::json> parseJson(std::string_view text, int maxDepth = 32);

} // namespace quillory::server

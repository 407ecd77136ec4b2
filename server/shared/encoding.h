// The encodings requests and stored values use: Base64 (standard and URL-safe), percent-escapes
// and query strings.
#pragma once

#include <cstddef>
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

} // namespace quillory::server

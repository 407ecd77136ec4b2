/*
 * Turns bytes into Base64 or percent-encoded text and back, and splits URL queries into decoded
 * pairs. Conversions of a whole Base64 string go through libsodium, while the table-driven
 * decoders work group by group. Of those, base64DecodePieces does no checking and relies on
 * base64DecodedSize having accepted the text first; base64DecodeGroups checks while it decodes.
 * Malformed input is reported by nullopt or false, and nothing but constant tables is shared
 * between calls.
 */
#include "shared/encoding.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quillory::server {

namespace {

std::string toBase64(std::string_view bytes, int variant)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()),
                      bytes.size(), variant);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::optional<std::string> fromBase64(std::string_view text, int variant)
{
    // Room for the largest result: four letters give three bytes, and a shorter last group gives
    // at most two, which the extra 3 covers. Seven letters get 6 bytes for the 5 they need.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char *end = nullptr;
    // No characters are ignored, so a line break is an error. With end passed, libsodium can stop
    // at a foreign character and still report success; comparing end with the end of the text
    // refuses such leftovers.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end, variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// 0..63 for the standard alphabet, 0xff for anything else.
constexpr std::array<unsigned char, 256> kBase64Values = [] {
    std::array<unsigned char, 256> table{};
    table.fill(0xff);
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return table;
}();

unsigned value64(char c)
{
    return kBase64Values[static_cast<unsigned char>(c)];
}

// The letters of Base64 text without its padding, as base64Decode accepts it: padding only when
// the length is a multiple of 4, and only as much as the last group needs.
std::string_view base64Letters(std::string_view text)
{
    size_t pad = 0;
    if (text.size() % 4 == 0) {
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
            ++pad;
        }
    }
    return text.substr(0, text.size() - pad);
}

// The subtraction wraps in unsigned char, so one comparison tests both ends of a range: @ is one
// below A and becomes 255, which is not under 26.
bool isBase64Letter(unsigned char c)
{
    return static_cast<unsigned char>(c - 'A') < 26 || static_cast<unsigned char>(c - 'a') < 26 ||
           static_cast<unsigned char>(c - '0') < 10 || c == '+' || c == '/';
}

// Runs over whole uploads: blocks of a fixed size without branches let the compiler use vector
// instructions, several times faster than a table lookup per letter.
bool allBase64Letters(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    constexpr size_t kBlock = 64;
    for (; n >= kBlock; p += kBlock, n -= kBlock) {
        unsigned char bad = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            unsigned char c = p[i];
            unsigned char ok =
                static_cast<unsigned char>(static_cast<unsigned char>(c - 'A') < 26) |
                static_cast<unsigned char>(static_cast<unsigned char>(c - 'a') < 26) |
                static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10) |
                static_cast<unsigned char>(c == '+') | static_cast<unsigned char>(c == '/');
            bad |= ok ^ 1;
        }
        if (bad) {
            return false;
        }
    }
    return std::all_of(p, p + n, isBase64Letter);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string base64Encode(std::string_view bytes)
{
    return toBase64(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64Decode(std::string_view text)
{
    // libsodium 1.0.18 takes every byte above 0x7F for a letter; Base64 text is ASCII.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return std::nullopt;
    }
    // QQ== and QQ both decode to the letter A. QQ= has length 3, so it goes to the unpadded
    // variant and fails on its =.
    return text.size() % 4 == 0 ? fromBase64(text, sodium_base64_VARIANT_ORIGINAL)
                                : fromBase64(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::optional<std::size_t> base64DecodedSize(std::string_view text)
{
    std::string_view letters = base64Letters(text);
    size_t rest = letters.size() % 4;
    // A single letter left over holds 6 bits, too few for a byte.
    if (rest == 1) {
        return std::nullopt;
    }
    if (!allBase64Letters(letters)) {
        return std::nullopt;
    }
    // The bits of the last letter past the final byte must be zero, so that each text has one
    // decoding only.
    if ((rest == 2 && (value64(letters.back()) & 0x0f) != 0) ||
        (rest == 3 && (value64(letters.back()) & 0x03) != 0)) {
        return std::nullopt;
    }
    // QUI= has the letters QUI, so the size is 0 * 3 + 2 = 2 bytes; an empty text gives 0.
    return letters.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

// Expects text that base64DecodedSize has accepted: value64 gives 0xff for other characters, and
// nothing here looks for it. The view passed to sink holds its bytes only during the call, as the
// buffer is reused. For an empty text sink is not called.
void base64DecodePieces(std::string_view text, std::size_t piece,
                        const std::function<void(std::string_view)> &sink)
{
    std::string_view letters = base64Letters(text);
    size_t groups = letters.size() / 4;
    // Pieces are made of whole groups: a piece of 1000 becomes 333 groups, or 999 bytes, and
    // anything below 3 still becomes one group.
    size_t groupsPerPiece = std::max<size_t>(1, piece / 3);
    std::string out;
    out.reserve(std::min(groups, groupsPerPiece) * 3);
    const char *in = letters.data();
    for (size_t done = 0; done < groups;) {
        size_t n = std::min(groupsPerPiece, groups - done);
        out.resize(n * 3);
        char *o = out.data();
        for (size_t i = 0; i < n; ++i, in += 4, o += 3) {
            // Four times 6 bits make 24: QUJD is 16, 20, 9, 3, which gives 0x414243, the bytes
            // ABC.
            unsigned v =
                value64(in[0]) << 18 | value64(in[1]) << 12 | value64(in[2]) << 6 | value64(in[3]);
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8);
            o[2] = static_cast<char>(v);
        }
        sink(out);
        done += n;
    }
    size_t rest = letters.size() % 4;
    if (rest >= 2) {
        unsigned v =
            value64(in[0]) << 18 | value64(in[1]) << 12 | (rest == 3 ? value64(in[2]) << 6 : 0);
        // Two letters carry one byte and three carry two, hence rest - 1. They go out in a call of
        // their own, after the full groups.
        char tail[2] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8)};
        sink(std::string_view(tail, rest - 1));
    }
}

// For base64DecodeGroups: per position in a group, each letter's bits already where they land in
// the three bytes (read as a little-endian word), so a group is four lookups, three ORs and one
// store. Anything but a letter sets bit 24, which no letter does.
struct Base64GroupTables
{
    std::array<std::uint32_t, 256> at[4];
};
constexpr Base64GroupTables kBase64Groups = [] {
    Base64GroupTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        std::uint32_t v = kBase64Values[c];
        if (v == 0xff) {
            for (auto &table : t.at) {
                table[c] = 0x01ffffff;
            }
            continue;
        }
        // For QUJD the four entries are 0x40, 0x4001, 0x400200 and 0x030000, together 0x434241,
        // whose lowest byte is the first output byte, A.
        t.at[0][c] = v << 2;
        t.at[1][c] = v >> 4 | (v & 0x0f) << 12;
        t.at[2][c] = (v >> 2) << 8 | (v & 0x03) << 22;
        t.at[3][c] = v << 16;
    }
    return t;
}();

// Takes whole groups without padding, since = counts as no letter. A failure is known only after
// decoding, so out must not be used when the result is false.
bool base64DecodeGroups(std::string_view letters, std::string &out)
{
    size_t groups = letters.size() / 4;
    out.resize(groups * 3 + 1); // the last group's store writes one byte past its three
    const auto *in = reinterpret_cast<const unsigned char *>(letters.data());
    char *o = out.data();
    std::uint32_t seen = 0;
    for (size_t i = 0; i < groups; ++i, in += 4, o += 3) {
        std::uint32_t x = kBase64Groups.at[0][in[0]] | kBase64Groups.at[1][in[1]] |
                          kBase64Groups.at[2][in[2]] | kBase64Groups.at[3][in[3]];
        // Gathers bit 24 from every group, so the loop needs no branch for bad letters and one
        // test after it covers them all.
        seen |= x;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(o, &x, 4);
        } else {
            o[0] = static_cast<char>(x);
            o[1] = static_cast<char>(x >> 8);
            o[2] = static_cast<char>(x >> 16);
        }
    }
    out.resize(groups * 3);
    return letters.size() % 4 == 0 && (seen & 0x01000000) == 0;
}

std::string base64UrlEncode(std::string_view bytes)
{
    return toBase64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64UrlDecode(std::string_view text)
{
    return fromBase64(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Decodes in a single pass and does not look at its output again, so %2541 becomes %41, and %2B
// gives a plus sign even when plusIsSpace is set.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, and a space becomes %20,
// not +. Reading each byte as unsigned char keeps c >> 4 within 0 to 15.
std::string percentEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Splits before decoding, so an escaped & or = stays inside its key or value. Order and repeated
// keys are kept; a part without = gets an empty value, and b=c=d gives the value c=d. One bad
// escape makes the whole result nullopt.
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) {
            continue;
        }
        size_t eq = part.find('=');
        auto key = percentDecode(part.substr(0, eq), true);
        auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!key || !value) {
            return std::nullopt;
        }
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

// Returns the first match, and a missing key looks the same as one with an empty value.
std::string queryValue(const std::vector<std::pair<std::string, std::string>> &query,
                       std::string_view key)
{
    for (const auto &[k, v] : query) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

} // namespace quillory::server

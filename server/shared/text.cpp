/*
 * Independent helpers that escape, lower, check and measure text byte by byte, and one that
 * formats byte counts.
 */
#include "shared/text.h"

#include <cstdio>

namespace quillory::server {

std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // One pass over the input, so the ampersands written here are not escaped again.
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    for (auto &c : out) {
        // ASCII only, whatever the locale: the bytes of multi-byte UTF-8 characters stay as they
        // are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isValidEmail(std::string_view email)
{
    // Plain addresses only: they go into mail headers, so nothing that could break a header.
    if (email.size() > 254) {
        return false;
    }
    size_t at = email.find('@');
    // The index of the @ is also the length of the part before it, so this asks for 1 to 64 bytes
    // there and for exactly one @.
    if (at == std::string_view::npos || at == 0 || at > 64 ||
        email.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
    static const std::string_view localExtra = "!#$%&'*+-/=?^_`{|}~.";
    for (char c : local) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && localExtra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
        return false;
    }
    if (domain.empty() || domain.size() > 253) {
        return false;
    }
    size_t start = 0;
    // The <= lets a trailing dot reach the label check: for "a." start becomes 2, which is the
    // size, the label is empty and the domain is refused. A domain without a dot passes as one
    // label.
    while (start <= domain.size()) {
        size_t dot = domain.find('.', start);
        std::string_view label = domain.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return true;
}

std::size_t utf8Length(std::string_view text)
{
    std::size_t n = 0;
    for (unsigned char c : text) {
        // Adds 1 for each byte that is not a continuation byte (10xxxxxx): é is C3 A9 and counts
        // once. The text is not checked for valid UTF-8.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

std::string humanBytes(std::int64_t bytes)
{
    char buf[64];
    // Decimal units, largest first: 12,345,678 gives 12.3 MB. Values below 1,000, negative ones
    // included, are printed as plain bytes.
    if (bytes >= 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else if (bytes >= 1'000'000) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1'000) {
        std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    }
    return buf;
}

} // namespace quillory::server

/*
 * Turns libsodium's random bytes and SHA-256 into ids, tokens, digests and a comparison of two
 * secrets that takes no early exit.
 */
#include "shared/ids.h"

#include "shared/encoding.h"

#include <sodium.h>

namespace quillory::server {

std::string randomId(std::size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(length, '\0');
    for (auto &c : out) {
        // randombytes_uniform picks without modulo bias. The array holds 62 characters and a
        // closing NUL, so the minus one keeps the index in 0 to 61.
        c = alphabet[randombytes_uniform(sizeof alphabet - 1)];
    }
    return out;
}

std::string randomToken(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return base64UrlEncode(raw);
}

std::string sha256(std::string_view text)
{
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // Compare digests so that neither the contents nor the length of a leak through timing.
    std::string da = sha256(a), db = sha256(b);
    // Both digests are 32 bytes, so inputs of different lengths need no branch.
    return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

} // namespace quillory::server

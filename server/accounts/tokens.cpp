/*
 * Creates and checks ID tokens as HS256 JWTs, and loads the secret that signs them. issue() and
 * verify() both go through sign(), so a token is accepted only under the secret it was made with.
 * Neither reads a clock or the database: the caller passes the time, and must itself compare the
 * generation in the claims with the account's current one.
 */
#include "accounts/tokens.h"

#include "shared/encoding.h"
#include "shared/json.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quillory::server {

namespace {

// Allowed for the issue and sign-in times only; the expiry gets no such grace.
constexpr std::int64_t kClockSkewSeconds = 300;

std::runtime_error sysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

TokenSigner::TokenSigner(std::string secret, std::string projectId, int lifetimeSeconds)
    : secret_(std::move(secret))
    , projectId_(std::move(projectId))
    , issuer_("https://securetoken.google.com/" + projectId_)
    , lifetime_(lifetimeSeconds)
{}

std::string TokenSigner::loadOrCreateSecret(const std::string &path)
{
    // Only a missing file leads to a new secret. Any other failure, including a symbolic link at
    // this path, is an error, because a new secret would end every token signed with the old one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        std::string secret(32, '\0');
        randombytes_buf(secret.data(), secret.size());
        // Written under another name, synced and then renamed, so a crash cannot leave a
        // half-written secret at the real path. A leftover ".new" file is simply truncated next
        // time.
        std::string tmp = path + ".new";
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            throw sysError("cannot create " + tmp);
        }
        bool ok = ::write(out, secret.data(), secret.size()) == ssize_t(secret.size()) &&
                  ::fsync(out) == 0;
        ::close(out);
        if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
            throw sysError("cannot write " + path);
        }
        sodium_memzero(secret.data(), secret.size());
        // The new file is read back, so a fresh secret passes the same mode and length checks as
        // an existing one.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        throw sysError("cannot read " + path);
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw sysError("cannot stat " + path);
    }
    // Any permission bit for group or others is refused: 0640 & 077 leaves 040, while 0600 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        throw std::runtime_error(path + " may be read by others (mode " + mode +
                                 "); make it private: chmod 600 " + path);
    }
    // From 32 to 64 bytes are used as the key; anything beyond 64 in the file is ignored.
    std::string secret(64, '\0');
    ssize_t n = ::read(fd, secret.data(), secret.size());
    ::close(fd);
    if (n < 32) {
        throw std::runtime_error(path + " holds fewer than 32 bytes; remove it to make a new one");
    }
    secret.resize(static_cast<size_t>(n));
    return secret;
}

// Returns the raw 32-byte MAC, not text. The init/update/final form is used because it takes a key
// of any length.
std::string TokenSigner::sign(std::string_view signingInput) const
{
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(secret_.data()),
                                secret_.size());
    crypto_auth_hmacsha256_update(
        &state, reinterpret_cast<const unsigned char *>(signingInput.data()), signingInput.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return std::string(reinterpret_cast<const char *>(mac), sizeof mac);
}

std::string TokenSigner::issue(const std::string &uid, const std::string &email, bool emailVerified,
                               std::int64_t authTime, std::int64_t now,
                               std::int64_t generation) const
{
    nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::json payload = {{"iss", issuer_},
                              {"aud", projectId_},
                              {"auth_time", authTime},
                              {"user_id", uid},
                              {"sub", uid},
                              {"iat", now},
                              {"exp", now + lifetime_},
                              {"email", email},
                              {"email_verified", emailVerified},
                              {"firebase",
                               {{"identities", {{"email", nlohmann::json::array({email})}}},
                                {"sign_in_provider", "password"}}}};
    // Left out before the first password change; verify() reads a missing claim as 0, so both
    // forms mean the same.
    if (generation != 0) {
        payload["generation"] = generation;
    }
    std::string input = base64UrlEncode(header.dump()) + "." + base64UrlEncode(payload.dump());
    return input + "." + base64UrlEncode(sign(input));
}

// Checks run from the outside in: shape, algorithm, signature, and only then the payload, so no
// claim is parsed before its signature has matched. `claims` is written only on success.
TokenError TokenSigner::verify(std::string_view token, std::int64_t now,
                               IdTokenClaims &claims) const
{
    size_t dot1 = token.find('.');
    // Exactly two dots are required. Without a first dot, dot2 becomes npos as well, and the next
    // line refuses both cases.
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return TokenError::Malformed;
    }
    auto headerBytes = base64UrlDecode(token.substr(0, dot1));
    auto payloadBytes = base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto signature = base64UrlDecode(token.substr(dot2 + 1));
    if (!headerBytes || !payloadBytes || !signature) {
        return TokenError::Malformed;
    }
    auto header = parseJson(*headerBytes, 4);
    // Only our own algorithm: "none", RS256 with our secret as a public key, and the like fail
    // here.
    if (!header || !header->is_object() || header->value("alg", nlohmann::json()) != "HS256" ||
        header->contains("crit")) {
        return TokenError::Malformed;
    }
    // Signs the text as received rather than re-encoded JSON, whose key order or spacing could
    // differ.
    std::string expected = sign(token.substr(0, dot2));
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides.
    if (signature->size() != expected.size() ||
        sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return TokenError::BadSignature;
    }
    auto payload = parseJson(*payloadBytes, 8);
    if (!payload || !payload->is_object()) {
        return TokenError::Malformed;
    }
    const auto &p = *payload;
    // Takes JSON integers only; a time given as a string or with a fraction counts as absent.
    auto integer = [&](const char *key) -> std::optional<std::int64_t> {
        auto it = p.find(key);
        if (it == p.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<std::int64_t>();
    };
    auto exp = integer("exp"), iat = integer("iat"), authTime = integer("auth_time");
    auto sub = p.find("sub");
    if (!exp || !iat || !authTime || sub == p.end() || !sub->is_string() ||
        sub->get_ref<const std::string &>().empty() ||
        sub->get_ref<const std::string &>().size() > 128) {
        return TokenError::Malformed;
    }
    // A missing claim reads as null, which equals neither string, so it is refused as well.
    if (p.value("aud", nlohmann::json()) != projectId_ ||
        p.value("iss", nlohmann::json()) != issuer_) {
        return TokenError::WrongAudience;
    }
    // With now = 1000, an expiry of 1000 is already over and 1001 is valid; an issue time of 1300
    // passes and 1301 does not.
    if (*exp <= now || *iat > now + kClockSkewSeconds || *authTime > now + kClockSkewSeconds) {
        return TokenError::Expired;
    }
    claims.uid = *sub;
    claims.email = p.value("email", "");
    claims.emailVerified = p.value("email_verified", false);
    claims.authTime = *authTime;
    claims.issuedAt = *iat;
    claims.expires = *exp;
    claims.generation = integer("generation").value_or(0);
    return TokenError::None;
}

} // namespace quillory::server

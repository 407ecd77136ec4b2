// ID tokens: HS256 JWTs with the claims Firebase puts in its own, signed with a secret that
// lives in the data folder (mode 0600) and never leaves it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::server {

struct IdTokenClaims
{
    std::string uid;
    std::string email;
    bool emailVerified = false;
    std::int64_t authTime = 0; // seconds: when the user signed in with the password
    std::int64_t issuedAt = 0;
    std::int64_t expires = 0;
    // The account's password generation when the session began (0 before the first change);
    // a token of an older generation is ended.
    std::int64_t generation = 0;
};

enum class TokenError
{
    None,
    Malformed,
    BadSignature,
    Expired,
    WrongAudience
};

class TokenSigner
{
public:
    TokenSigner(std::string secret, std::string projectId, int lifetimeSeconds);

    // Reads the secret from `path`, or creates it (32 random bytes, mode 0600) when missing.
    static std::string loadOrCreateSecret(const std::string &path);

    std::string issue(const std::string &uid, const std::string &email, bool emailVerified,
                      std::int64_t authTime, std::int64_t now, std::int64_t generation = 0) const;
    TokenError verify(std::string_view token, std::int64_t now, IdTokenClaims &claims) const;
    int lifetimeSeconds() const { return lifetime_; }

private:
    std::string sign(std::string_view signingInput) const;

    std::string secret_;
    std::string projectId_;
    std::string issuer_;
    int lifetime_;
};

} // namespace quillory::server

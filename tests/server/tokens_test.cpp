// ID tokens in-process: what the signer issues verifies, and every kind of forgery or misuse is
// told apart; the signing secret is created private and refused when it is not.
#include "accounts/tokens.h"
#include "shared/encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace quillory::server;
namespace fs = std::filesystem;

namespace {

// Calls TokenSigner directly, without a server and with the time passed in as a number, so
// outcomes do not depend on when the tests run. A token is issued, then verified as it is, at
// another time, or after being put together again from pieces that part() cuts out. Because
// verify() names a distinct error for each kind of refusal, the tests also fix which check speaks
// first when several would fail. The secret's test works on a real file instead, since permissions
// are what it is about.
const std::string kSecret(32, 's');
constexpr std::int64_t kNow = 1'700'000'000;

// Index 0 is the header, 1 the payload, anything else the signature. In "aa.bb.cc" the dots are at
// 2 and 5, so index 1 takes two characters from position 3, "bb". The token must have both dots.
std::string part(const std::string &token, int index)
{
    size_t a = token.find('.'), b = token.find('.', a + 1);
    return index == 0   ? token.substr(0, a)
           : index == 1 ? token.substr(a + 1, b - a - 1)
                        : token.substr(b + 1);
}

TEST(Tokens, IssuedTokensVerifyWithTheirClaims)
{
    TokenSigner signer(kSecret, "demo-quillory", 3600);
    // Sign-in time and issue time differ by 10 seconds here to show that each is kept apart: the
    // expiry below counts from the issue time.
    std::string token = signer.issue("uid123", "a@example.com", true, kNow - 10, kNow);
    IdTokenClaims claims;
    ASSERT_EQ(signer.verify(token, kNow + 5, claims), TokenError::None);
    EXPECT_EQ(claims.uid, "uid123");
    EXPECT_EQ(claims.email, "a@example.com");
    EXPECT_TRUE(claims.emailVerified);
    EXPECT_EQ(claims.authTime, kNow - 10);
    EXPECT_EQ(claims.expires, kNow + 3600);
    auto header = nlohmann::json::parse(*base64UrlDecode(part(token, 0)));
    EXPECT_EQ(header["alg"], "HS256");
}

TEST(Tokens, ForgeriesAndMisuseAreRefused)
{
    TokenSigner signer(kSecret, "demo-quillory", 3600);
    std::string good = signer.issue("uid123", "a@example.com", true, kNow, kNow);
    auto payload = nlohmann::json::parse(*base64UrlDecode(part(good, 1)));

    // Keeps the good header and signature around a new payload, so that the signature is the only
    // thing wrong.
    auto withPayload = [&](const nlohmann::json &p) {
        return part(good, 0) + "." + base64UrlEncode(p.dump()) + "." + part(good, 2);
    };
    nlohmann::json otherUser = payload;
    otherUser["sub"] = "someone-else";
    std::string noneHeader = base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    std::string hs512Header = base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})");

    // Changed algorithm names are expected as Malformed although their signatures no longer fit
    // either, so the header is judged before the signature. The shortened signature keeps 31 of
    // its 32 bytes and must not pass as a matching prefix. At exactly kNow + 3600 the token has
    // already expired, so the limit is exclusive. The other project's token carries a correct
    // signature and valid times, which leaves the audience as its only fault.
    struct Case
    {
        const char *name;
        std::string token;
        std::int64_t now;
        TokenError expected;
    } cases[] = {
        {"payload changed after signing", withPayload(otherUser), kNow, TokenError::BadSignature},
        {"signed with another secret",
         TokenSigner(std::string(32, 'x'), "demo-quillory", 3600).issue("u", "e", true, kNow, kNow),
         kNow, TokenError::BadSignature},
        {"alg none without signature", noneHeader + "." + part(good, 1) + ".", kNow,
         TokenError::Malformed},
        {"alg none with the old signature", noneHeader + "." + part(good, 1) + "." + part(good, 2),
         kNow, TokenError::Malformed},
        {"another algorithm named", hs512Header + "." + part(good, 1) + "." + part(good, 2), kNow,
         TokenError::Malformed},
        {"signature cut short",
         part(good, 0) + "." + part(good, 1) + "." +
             base64UrlEncode(base64UrlDecode(part(good, 2))->substr(0, 31)),
         kNow, TokenError::BadSignature},
        {"two parts", part(good, 0) + "." + part(good, 1), kNow, TokenError::Malformed},
        {"four parts", good + ".x", kNow, TokenError::Malformed},
        {"not base64", "@@@." + part(good, 1) + "." + part(good, 2), kNow, TokenError::Malformed},
        {"empty", "", kNow, TokenError::Malformed},
        {"expired", good, kNow + 3600, TokenError::Expired},
        {"issued in the future", good, kNow - 3600, TokenError::Expired},
        {"another project",
         TokenSigner(kSecret, "other-project", 3600).issue("u", "e", true, kNow, kNow), kNow,
         TokenError::WrongAudience},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IdTokenClaims claims;
        EXPECT_EQ(signer.verify(c.token, c.now, claims), c.expected);
    }
}

TEST(Tokens, SecretIsCreatedPrivateAndKept)
{
    fs::path dir = fs::temp_directory_path() / ("quillory-secret-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = (dir / "jwt-secret").string();

    // There is no file yet, so this call creates the secret; the later calls find it.
    std::string first = TokenSigner::loadOrCreateSecret(path);
    EXPECT_EQ(first.size(), 32u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The stored secret has to come back unchanged, or tokens issued before a restart would stop
    // verifying.
    EXPECT_EQ(TokenSigner::loadOrCreateSecret(path), first);

    ::chmod(path.c_str(), 0644);
    // Once others may read the file, loading throws instead of returning the secret or replacing
    // it.
    EXPECT_THROW(TokenSigner::loadOrCreateSecret(path), std::runtime_error);
    fs::remove_all(dir);
}

} // namespace

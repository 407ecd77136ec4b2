// The Secure Token service: an ID token for a refresh token.
#include "accounts/accounts.h"

#include "accounts/accounts_internal.h"
#include "shared/clock.h"
#include "shared/encoding.h"
#include "shared/ids.h"
#include "shared/json.h"
#include "shared/text.h"

namespace quillory::server {

using namespace accounts_detail;

// Reads the two fields from JSON or a form, finds the stored token by its hash, and issues an ID
// token if no password change came in between. The refresh token is neither replaced nor extended;
// the caller gets the same one back.
Response Accounts::secureToken(const Request &request)
{
    std::string grantType, refreshToken;
    std::string contentType = toLower(request.header("content-type"));
    std::string_view body = request.body;
    // A body that starts with a brace is taken for JSON whatever its content type says; everything
    // else is read as a form.
    bool isJson =
        contentType.find("json") != std::string::npos || (!body.empty() && body.front() == '{');
    if (isJson) {
        auto parsed = parseJson(body);
        if (!parsed || !parsed->is_object()) {
            fail("INVALID_ARGUMENT : Invalid JSON payload received.");
        }
        // The second spelling counts only when the first is absent or null. An empty "grant_type"
        // beside a filled "grantType" therefore ends in MISSING_GRANT_TYPE.
        auto text = [&](const char *a, const char *b) {
            auto v = stringField(*parsed, a);
            return v ? *v : stringField(*parsed, b).value_or("");
        };
        grantType = text("grant_type", "grantType");
        refreshToken = text("refresh_token", "refreshToken");
    } else {
        auto form = parseQuery(body);
        if (!form) {
            fail("INVALID_ARGUMENT : Invalid form payload received.");
        }
        grantType = queryValue(*form, "grant_type");
        refreshToken = queryValue(*form, "refresh_token");
    }
    if (grantType.empty()) {
        fail("MISSING_GRANT_TYPE");
    }
    if (grantType != "refresh_token") {
        fail("INVALID_GRANT_TYPE");
    }
    if (refreshToken.empty()) {
        fail("MISSING_REFRESH_TOKEN");
    }
    struct Stored
    {
        std::string uid;
        std::int64_t authTime;
        std::int64_t generation;
    };
    auto found = db_.read([&](Connection &c) -> std::optional<Stored> {
        auto s = c.prepare(
            "SELECT uid, auth_time_s, generation FROM refresh_tokens WHERE token_hash = ?");
        s.bind(Blob{sha256(refreshToken)});
        if (!s.step()) {
            return std::nullopt;
        }
        return Stored{s.text(0), s.integer(1), s.integer(2)};
    });
    if (!found) {
        fail("INVALID_REFRESH_TOKEN");
    }
    auto account = accountByUid(found->uid);
    if (!account) {
        fail("USER_NOT_FOUND");
    }
    // The token carries the generation it was stored under, never the account's current one: a
    // refresh racing a password change then hands out a token that the change has ended.
    if (found->generation != account->generation) {
        // A token stored under generation 2 is refused once a password change has made the
        // account's generation 3; the user has to sign in again.
        fail("TOKEN_EXPIRED");
    }
    // The address and its verified state are read afresh, so a verification shows up at the next
    // refresh. The sign-in time is the stored one, since a refresh is not a new sign-in.
    std::string idToken = tokens_.issue(account->uid, account->email, account->emailVerified,
                                        found->authTime, nowSeconds(), found->generation);
    // Sent as a string of seconds, not as a JSON number.
    std::string lifetime = std::to_string(tokens_.lifetimeSeconds());
    Response r = Response::json(200, {{"access_token", idToken},
                                      {"expires_in", lifetime},
                                      {"token_type", "Bearer"},
                                      {"refresh_token", refreshToken},
                                      {"id_token", idToken},
                                      {"user_id", account->uid},
                                      {"project_id", config_.projectId}});
    r.logUid = account->uid;
    return r;
}

} // namespace quillory::server

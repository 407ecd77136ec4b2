// What the parts of Accounts share (accounts.cpp, secure_token.cpp, oob_codes.cpp,
// account_pages.cpp): the service's messages and the checks of request fields. Not for other
// services.
#pragma once

#include "net/http.h"
#include "shared/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::server::accounts_detail {

using json = nlohmann::json;

inline constexpr std::int64_t kVerifyCodeLifetimeMs = 3LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kResetCodeLifetimeMs = 3600LL * 1000;
inline constexpr int kCodesKeptPerKind = 5;

inline const char *const kAccountSelect =
    "SELECT uid, email, password_hash, email_verified, created_ms, "
    "last_login_ms, password_updated_ms, valid_since_s, generation "
    "FROM accounts WHERE ";
inline const char *const kWeakPassword = "WEAK_PASSWORD : Password should be at least 6 characters";
inline const char *const kAccountLocked =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to "
    "many failed login attempts. You can immediately restore it by resetting your password or "
    "you can try again later.";
inline const char *const kAddressLocked =
    "TOO_MANY_ATTEMPTS_TRY_LATER : We have blocked all requests "
    "from this device due to unusual activity. Try again later.";
inline const char *const kAddressBusy =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Too many sign-in requests from this device are waiting. "
    "Try again later.";

// Every refusal of the Identity Toolkit and Secure Token services, in their error envelope.
[[noreturn]] inline void fail(std::string_view message, int code = 400)
{
    refuseAuth(message, code);
}

// A string field: nullopt when absent (or null); a refusal when it holds another type.
inline std::optional<std::string> stringField(const json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        fail(std::string("INVALID_ARGUMENT : Invalid value at '") + key + "' (TYPE_STRING)");
    }
    return it->get<std::string>();
}

inline bool boolField(const json &body, const char *key)
{
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        fail(std::string("INVALID_ARGUMENT : Invalid value at '") + key + "' (TYPE_BOOL)");
    }
    return it->get<bool>();
}

inline std::string requireEmail(const json &body)
{
    auto email = stringField(body, "email");
    if (!email || email->empty()) {
        fail("MISSING_EMAIL");
    }
    if (!isValidEmail(*email)) {
        fail("INVALID_EMAIL");
    }
    return toLower(*email);
}

inline void checkPasswordStrength(const std::string &password)
{
    if (utf8Length(password) < 6) {
        fail(kWeakPassword);
    }
}

} // namespace quillory::server::accounts_detail

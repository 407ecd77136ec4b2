// The seven cloud functions: POST /{project}/{region}/{name} with a bearer ID token and a plain
// JSON object as body; the answer is a plain JSON object, or the error envelope.
#pragma once

#include "accounts.h"
#include "http.h"
#include "store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::server {

class Functions
{
public:
    Functions(Accounts &accounts, Store &store);

    static bool exists(const std::string &name);
    // Functions that change the user's data, which need a verified address.
    static bool writes(const std::string &name);
    // The answer to such a call from an account that has not verified its address.
    static Response unverified();
    Response handle(const Request &request, const std::string &name);

private:
    Response pasteText(const AuthUser &user, const nlohmann::json &body);
    // A file's content left in the raw body instead of the parsed one: its Base64, already
    // checked, and the size it decodes to.
    struct FileContent
    {
        std::string_view base64;
        std::uint64_t size;
    };

    // content: nullopt when the content is in `body`.
    Response pasteFile(const AuthUser &user, const nlohmann::json &body,
                       const std::optional<FileContent> &content);
    Response deletePaste(const AuthUser &user, const nlohmann::json &body);
    Response deleteAllPastes(const AuthUser &user);
    Response pasteLimit(const AuthUser &user);
    Response storageLeft(const AuthUser &user);
    Response refusal(const Store::AddOutcome &outcome) const;

    Accounts &accounts_;
    Store &store_;
};

// Why a file name cannot name a stored object; empty when it can.
std::string fileNameProblem(const std::string &name);

} // namespace quillory::server

// The seven cloud functions: POST /{project}/{region}/{name} with a bearer ID token and a plain
// JSON object as body; the answer is a plain JSON object, or the error envelope.
#pragma once

#include "accounts/accounts.h"
#include "net/http.h"
#include "storage/store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::server {

class Functions
{
public:
    // bodyLimit: the most a function's request body may hold (the largest file follows from it).
    Functions(Accounts &accounts, Store &store, ObjectStore &objects, std::int64_t bodyLimit);

    // The largest file pasteFile takes within a body of `bodyLimit` bytes: the file goes as
    // Base64, beside a head and tail of a few hundred bytes at most (a name and a MIME type of
    // up to 255 each, the expiry).
    static std::int64_t largestFile(std::int64_t bodyLimit);

    // The sink that receives a pasteFile body as it arrives (see paste_file_upload.h).
    std::shared_ptr<BodySink> uploadSink(std::uint64_t contentLength) const;

    static bool exists(const std::string &name);
    // Functions that change the user's data, which need a verified address.
    static bool writes(const std::string &name);
    // Refuses such a call from an account that has not verified its address.
    [[noreturn]] static void refuseUnverified();
    Response handle(const Request &request, const std::string &name);

private:
    // A call by a signed-in user.
    Response call(const Request &request, const std::string &name, const AuthUser &user);
    Response pasteText(const AuthUser &user, const nlohmann::json &body);
    // Stores a file's content that is not in the parsed body (cut out of the raw body, or
    // already decoded while it arrived).
    using StoreContent = std::function<Store::AddOutcome(
        const std::string &fileName, const std::optional<std::string> &contentType,
        double expireDate, const std::optional<std::string> &encryptedName,
        const SendingDevice &device)>;

    // storeContent: empty when the content is in `body`.
    Response pasteFile(const AuthUser &user, const nlohmann::json &body,
                       const StoreContent &storeContent);
    Response deletePaste(const AuthUser &user, const nlohmann::json &body);
    Response deleteAllPastes(const AuthUser &user);
    Response pasteLimit(const AuthUser &user);
    Response storageLeft(const AuthUser &user);
    // Refuses a paste the plan has no room for, saying why.
    [[noreturn]] void refuseStoring(const Store::AddOutcome &outcome) const;

    Accounts &accounts_;
    Store &store_;
    ObjectStore &objects_;
    std::int64_t largestFile_;
};

// Why a file name cannot name a stored object; empty when it can.
std::string fileNameProblem(const std::string &name);

} // namespace quillory::server

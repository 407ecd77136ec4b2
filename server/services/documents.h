// Documents: the Cloud Firestore v1 REST subset the client uses, over the users' settings
// documents and (read-only) paste documents, with the access rules of the service.
#pragma once

#include "accounts/accounts.h"
#include "net/http.h"
#include "shared/config.h"
#include "storage/store.h"

#include <string>
#include <vector>

namespace quillory::server {

// Checks one Firestore typed value ({"integerValue":"5"}, {"mapValue":{...}}, ...) and brings it
// to the form the service writes back (integerValue as a string). false, with the reason, when
// the value is not a valid typed value.
bool normaliseTypedValue(nlohmann::json &value, std::string &why, int depth = 0);

class Documents
{
public:
    Documents(const Config &config, Accounts &accounts, Store &store);

    // `segments`: the decoded path after ".../documents", e.g. {"users", uid}; `action`: what
    // followed a ':' in the last segment ("runQuery"), or empty.
    Response handle(const Request &request, const std::vector<std::string> &segments,
                    const std::string &action);

    // A paste as its REST GET gives it: name, typed fields, createTime and updateTime. The
    // Listen stream sends the same documents.
    nlohmann::json pasteDocument(const std::string &uid, const PasteRecord &paste) const;
    nlohmann::json userDocument(const std::string &uid, const UserDoc &doc) const;
    std::string documentsRoot() const;

    // The other ports' way to the same reads and writes as the REST routes, under the same
    // rules; refusals are thrown as the REST answer (HttpError).

    // One write of the user's settings document: `fields` checked typed values; with a mask,
    // only the masked top-level fields change (a masked field missing from `fields` is deleted).
    struct UserWrite
    {
        nlohmann::json fields = nlohmann::json::object();
        bool hasMask = false;
        std::vector<std::string> mask; // field paths
        std::optional<bool> mustExist;
    };
    // Applies `writes` in turn in one transaction, as one commit the rules judge whole.
    UserDoc writeUser(const std::string &uid, const std::vector<UserWrite> &writes);
    // A structured query (REST's JSON form) over the user's pastes: the documents in order.
    std::vector<nlohmann::json> queryPastes(const std::string &uid,
                                            const nlohmann::json &structuredQuery);

private:
    // A request whose token, if any, was valid; `uid` is empty without one, and `owner` says
    // whether the path is under the signed-in user's own document.
    Response serve(const Request &request, const std::vector<std::string> &segments,
                   const std::string &action, const std::string &uid, bool owner);
    Response getUser(const std::string &uid);
    Response patchUser(const Request &request, const std::string &uid);
    Response getPaste(const std::string &uid, const std::string &pasteId);
    Response runQuery(const Request &request, const std::string &uid);

    const Config &config_;
    Accounts &accounts_;
    Store &store_;
};

} // namespace quillory::server

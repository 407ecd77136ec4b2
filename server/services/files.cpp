/*
 * Serves a user's stored objects, either as content or as a JSON description. A request passes the
 * bucket, method, token and owner checks in that order, and only then are the paste and its object
 * looked up. The paste record supplies the content type and times, the opened object the size and
 * bytes.
 */
#include "services/files.h"

#include "shared/clock.h"
#include "shared/encoding.h"

namespace quillory::server {

Files::Files(const Config &config, Accounts &accounts, Store &store, ObjectStore &objects)
    : config_(config)
    , accounts_(accounts)
    , store_(store)
    , objects_(objects)
{}

Response Files::handle(const Request &request, const std::string &bucket,
                       const std::string &objectPath)
{
    if (bucket != config_.bucket) {
        refuse(404, "NOT_FOUND", "Bucket " + bucket + " does not exist.");
    }
    if (request.method != "GET") {
        refuse(403, "PERMISSION_DENIED",
               "Permission denied. Objects are written only through the functions.");
    }
    AuthUser user;
    AuthStatus status = accounts_.authenticate(request, true, user);
    if (status == AuthStatus::Invalid) {
        refuse(401, "UNAUTHENTICATED", "Invalid or expired ID token.");
    }
    // Owner only, decided on the path before anything is looked up.
    std::string prefix = "users/" + user.uid + "/";
    // The slash that ends the prefix matters: for the uid "ab", "users/ab/" does not match
    // "users/abc/x".
    if (status != AuthStatus::Ok || objectPath.compare(0, prefix.size(), prefix) != 0) {
        refuse(403, "PERMISSION_DENIED", "Permission denied.");
    }
    Response r;
    r.logUid = user.uid;
    // Only objects that a paste names are served: an upload cut short by a crash never is.
    auto paste = store_.pasteByObject(user.uid, objectPath);
    // No paste and an object that cannot be opened both leave `file` null and get the same 404.
    auto file = paste ? objects_.open(objectPath) : nullptr;
    if (!file) {
        // Built by hand so that the uid can be attached before it is thrown.
        HttpError missing{
            googleError(404, "NOT_FOUND", "Not Found. Could not get object " + objectPath)};
        missing.response.logUid = user.uid;
        throw missing;
    }
    std::string contentType = paste->contentType.value_or("application/octet-stream");
    auto query = parseQuery(request.query);
    // Without alt=media the caller gets the description below instead of the content.
    if (query && queryValue(*query, "alt") == "media") {
        r.status = 200;
        r.file = file;
        // The file name is the part after the last slash, percent-encoded so that it cannot break
        // the header.
        r.headers = {{"Content-Type", contentType},
                     {"Content-Disposition",
                      "inline; filename*=utf-8''" +
                          percentEncode(objectPath.substr(objectPath.rfind('/') + 1))},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "private, max-age=0"}};
        return r;
    }
    std::string created = rfc3339(paste->createMicros);
    r = Response::json(200, {{"name", objectPath},
                             {"bucket", config_.bucket},
                             {"generation", std::to_string(paste->createMicros)},
                             {"metageneration", "1"},
                             {"contentType", contentType},
                             {"timeCreated", created},
                             {"updated", created},
                             {"storageClass", "STANDARD"},
                             {"size", std::to_string(file->size())},
                             {"contentEncoding", "identity"}});
    // Set again because the assignment above replaced the whole response, uid included.
    r.logUid = user.uid;
    return r;
}

} // namespace quillory::server

// Files: the Cloud Storage v0 download subset, GET /v0/b/{bucket}/o/{object}?alt=media, for the
// caller's own objects, streamed from disk.
#pragma once

#include "accounts/accounts.h"
#include "net/http.h"
#include "shared/config.h"
#include "storage/objects.h"
#include "storage/store.h"

#include <string>

namespace quillory::server {

class Files
{
public:
    Files(const Config &config, Accounts &accounts, Store &store, ObjectStore &objects);

    // objectPath: already percent-decoded.
    Response handle(const Request &request, const std::string &bucket,
                    const std::string &objectPath);

private:
    const Config &config_;
    Accounts &accounts_;
    Store &store_;
    ObjectStore &objects_;
};

} // namespace quillory::server

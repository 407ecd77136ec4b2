// The whole service behind one entry point: opens the data folder, recovers it, and routes each
// request to accounts, documents, files or functions by the path layout of the Firebase hosts.
#pragma once

#include "accounts/accounts.h"
#include "accounts/tokens.h"
#include "net/http.h"
#include "services/documents.h"
#include "services/files.h"
#include "services/functions.h"
#include "services/listen_hub.h"
#include "shared/config.h"
#include "shared/mail.h"
#include "storage/database.h"
#include "storage/objects.h"
#include "storage/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::server {

class App
{
public:
    // Opens (creating) the data folder. Throws std::runtime_error with the reason on failure.
    App(Config config, const std::string &dataDir);
    ~App();

    const Config &config() const { return config_; }
    // For the Listen stream, which runs beside the HTTP routes.
    Accounts &accounts() { return *accounts_; }
    Store &store() { return *store_; }
    Documents &documents() { return *documents_; }
    ListenHub &listenHub() { return *listenHub_; }
    void setPublicUrl(const std::string &url) { accounts_->setPublicUrl(url); }

    // POST /{project}/{region}/{name}
    bool isFunctionTarget(std::string_view target) const;
    // The function a target names, its segments percent-decoded once, here, for the router and
    // for every look at a request's head alike; nullopt for a target of another kind. Throws
    // HttpError (400) for an invalid escape in a segment that decides it.
    std::optional<std::string> functionName(std::string_view target) const;
    // The most body bytes a request to this target may carry (known from its head alone).
    std::uint64_t bodyLimitFor(std::string_view target) const;
    // For the functions, whose bodies may be large: refuses a request without a valid ID token
    // from its head alone, so that nobody can make the server buffer large bodies without
    // signing in.
    // bodyBytes: the declared body length (the route's limit when it is not declared); a write
    // of an account that has not verified its address is refused when it is large.
    std::optional<Response> refuseEarly(std::string_view target, std::string_view authorization,
                                        std::uint64_t bodyBytes);
    // pasteFile bodies are decoded as they arrive rather than held whole; nullptr for every
    // other target.
    std::shared_ptr<BodySink> bodySinkFor(std::string_view target, std::uint64_t contentLength);
    // Requests that may hash a password run on a pool of their own, so that a burst of sign-ins
    // cannot hold up the functions.
    static bool hashesPasswords(std::string_view target);

    // Never throws: failures become error answers (500 with the reason in the log).
    Response handle(const Request &request);

private:
    Response route(const Request &request);
    // Throw HttpError with the refusal, or return.
    void refuseFromHead(const std::string &functionName, std::string_view authorization,
                        std::uint64_t bodyBytes);
    void checkApiKey(const Request &request) const;

    Config config_;
    std::string dataDir_;
    int lockFd_ = -1;
    std::unique_ptr<Database> db_;
    std::unique_ptr<ObjectStore> objects_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ListenHub> listenHub_;
    std::unique_ptr<TokenSigner> tokens_;
    std::unique_ptr<Mailer> mailer_;
    std::unique_ptr<Accounts> accounts_;
    std::unique_ptr<Documents> documents_;
    std::unique_ptr<Files> files_;
    std::unique_ptr<Functions> functions_;
};

} // namespace quillory::server

/*
 * Builds the server's services on one data folder and leads each request to the one that answers
 * it. For function calls, the network side can ask about the body limit, an early refusal and an
 * upload sink from the request head alone; handle() then runs route() on the request and turns
 * what it throws into responses. The early answers and route() share functionName(), so they agree
 * on what a function call is. The services hold references to one another, which fixes the order
 * in which they are built and torn down.
 */
#include "app.h"

#include "shared/encoding.h"
#include "shared/errors.h"
#include "shared/ids.h"
#include "shared/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quillory::server {

namespace {

// The parts are views into `path`, which must outlive them. Empty segments are kept: "/a//b" gives
// "a", "", "b", and "/a/" gives "a", "". A path without a leading slash gives no parts at all.
std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') {
        return out;
    }
    path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string_view pathOf(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

[[noreturn]] void refuseNotFound(std::string_view path)
{
    refuse(404, "NOT_FOUND", "No such resource: " + std::string(path));
}

[[noreturn]] void badEncoding()
{
    refuse(400, "INVALID_ARGUMENT", "Invalid URL encoding in the address.");
}

// Applied after splitting, so an encoded slash stays inside its segment. An encoded NUL is
// refused, since C interfaces would cut the string there.
std::string decoded(std::string_view segment)
{
    auto out = percentDecode(segment, false);
    if (!out || out->find('\0') != std::string::npos) {
        badEncoding();
    }
    return *out;
}

} // namespace

// Each step relies on the ones before it: the lock comes before the database opens, and the
// accounts come before the three services that check tokens through them.
App::App(Config config, const std::string &dataDir)
    : config_(std::move(config))
    , dataDir_(dataDir)
{
    std::error_code ec;
    std::filesystem::create_directories(dataDir_, ec); // the umask (077) keeps them private
    if (ec) {
        throw std::runtime_error("cannot create data folder " + dataDir_ + ": " + ec.message());
    }
    std::string lockPath = dataDir_ + "/lock";
    // The lock belongs to the open descriptor, not to the file's existence, so a "lock" file left
    // by a crash does not stop the next start.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        throw std::runtime_error("cannot open " + lockPath + ": " + std::strerror(errno));
    }
    // Two servers on one folder would each trust their own view of the quotas.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        // The descriptor was closed by hand because a constructor that throws never reaches
        // ~App().
        throw std::runtime_error("another quillory-server is using " + dataDir_);
    }
    db_ = std::make_unique<Database>(dataDir_ + "/quillory.sqlite3", config_.durableCommits);
    objects_ = std::make_unique<ObjectStore>(dataDir_,
                                             static_cast<std::uint64_t>(config_.minFreeDiskBytes));
    store_ =
        std::make_unique<Store>(*db_, *objects_, Plan{config_.pasteLimit, config_.planStorage});
    store_->checkBelongTogether(dataDir_);
    // Recovery happens before any service exists, so no request can meet the store in between.
    store_->recover();
    listenHub_ = std::make_unique<ListenHub>();
    // The callback keeps a bare pointer to the hub and must be taken away before the hub goes.
    store_->setOnChange([hub = listenHub_.get()](const std::string &uid) { hub->changed(uid); });
    tokens_ =
        std::make_unique<TokenSigner>(TokenSigner::loadOrCreateSecret(dataDir_ + "/jwt-secret"),
                                      config_.projectId, config_.tokenLifetimeSeconds);
    mailer_ = std::make_unique<Mailer>(config_);
    accounts_ = std::make_unique<Accounts>(config_, *db_, *tokens_, *mailer_, *store_);
    documents_ = std::make_unique<Documents>(config_, *accounts_, *store_);
    files_ = std::make_unique<Files>(config_, *accounts_, *store_, *objects_);
    functions_ = std::make_unique<Functions>(*accounts_, *store_, *objects_, config_.bodyLimit);
}

App::~App()
{
    // Detached first, so that a late change cannot call into the hub destroyed next. The rest goes
    // in reverse order of building, users before what they use.
    if (store_) {
        store_->setOnChange({});
    }
    listenHub_.reset();
    functions_.reset();
    files_.reset();
    documents_.reset();
    accounts_.reset();
    mailer_.reset();
    store_.reset();
    objects_.reset();
    db_.reset();
    // Released last: another server can take the folder only after this one has closed its
    // database.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

// Recognizes "/{project}/{region}/{name}" and returns the name without checking that such a
// function exists. Throws HttpError on bad encoding, but only for paths of three segments; others
// are never decoded here.
std::optional<std::string> App::functionName(std::string_view target) const
{
    // Decoded segment by segment, in the order route() decodes them, so that a head is taken
    // for the request route() will see.
    auto parts = splitPath(pathOf(target));
    if (parts.size() != 3 || decoded(parts[0]) != config_.projectId ||
        decoded(parts[1]) != config_.region) {
        return std::nullopt;
    }
    return decoded(parts[2]);
}

bool App::isFunctionTarget(std::string_view target) const
{
    try {
        return functionName(target).has_value();
    } catch (const HttpError &) {
        return false; // route() refuses its address
    }
}

// An address that cannot be decoded gets the small limit, as it will only be refused.
std::uint64_t App::bodyLimitFor(std::string_view target) const
{
    return static_cast<std::uint64_t>(isFunctionTarget(target) ? config_.bodyLimit
                                                               : config_.smallBodyLimit);
}

// Works from the head alone, before the body is read. An empty result means "carry on", not
// "accepted": the full request still goes through handle().
std::optional<Response> App::refuseEarly(std::string_view target, std::string_view authorization,
                                         std::uint64_t bodyBytes)
{
    try {
        auto name = functionName(target);
        if (!name) {
            return std::nullopt; // other bodies are small, and read and answered in full
        }
        refuseFromHead(*name, authorization, bodyBytes);
    } catch (const HttpError &e) {
        return e.response;
    }
    return std::nullopt;
}

void App::refuseFromHead(const std::string &name, std::string_view authorization,
                         std::uint64_t bodyBytes)
{
    Request head;
    head.headers.emplace_back("authorization", std::string(authorization));
    if (!accounts_->tokenLooksValid(head)) {
        refuse(401, "UNAUTHENTICATED",
               "The ID token is missing, invalid or expired. Sign in again.");
    }
    // An account that never verified its address may not write: a large body is refused now
    // rather than after it has been read. (A small one is read as usual, which spares the
    // network thread a database read per request.)
    AuthUser user;
    // The order keeps the cost down: the size is compared first and the database read comes last.
    // An account check that does not end in Ok passes here and is left to the handling of the full
    // request.
    if (bodyBytes > static_cast<std::uint64_t>(config_.smallBodyLimit) && Functions::writes(name) &&
        accounts_->authenticate(head, false, user) == AuthStatus::Ok && !user.emailVerified) {
        try {
            Functions::refuseUnverified();
        } catch (HttpError &e) {
            // Caught by reference, so the user ID added here travels on with the rethrown
            // exception.
            e.response.logUid = user.uid;
            throw;
        }
    }
}

std::shared_ptr<BodySink> App::bodySinkFor(std::string_view target, std::uint64_t contentLength)
{
    std::optional<std::string> name;
    try {
        name = functionName(target);
    } catch (const HttpError &) {
    }
    // An address that failed to decode leaves `name` empty, which also differs from "pasteFile":
    // it gets no sink, and route() refuses it later.
    if (name != "pasteFile") {
        return nullptr;
    }
    return functions_->uploadSink(contentLength);
}

// Matches by prefix, so it also covers calls that hash nothing, such as a lookup. The raw target
// is enough because route() compares these segments undecoded too.
bool App::hashesPasswords(std::string_view target)
{
    return target.rfind("/identitytoolkit.googleapis.com/", 0) == 0 ||
           target.rfind("/__/auth/action", 0) == 0;
}

// Turns every standard exception into a response. The specific types stand before std::exception,
// which would otherwise take those derived from it. The client gets a general text, while the
// exception's own goes into logError.
Response App::handle(const Request &request)
{
    try {
        return route(request);
    } catch (const HttpError &e) {
        return e.response;
    } catch (const AccountGone &e) {
        Response r = googleError(401, "UNAUTHENTICATED",
                                 "This account has been deleted; nothing was stored.");
        r.logError = e.what();
        return r;
    } catch (const DiskFull &e) {
        // Only the path is logged: the query can hold the API key or a mail code.
        Log::error(request.method + " " + std::string(pathOf(request.target)) +
                   " refused: " + e.what());
        Response r = googleError(507, "RESOURCE_EXHAUSTED",
                                 "The server's disk is full, so nothing was stored. Reading and "
                                 "deleting pastes still work; try again once space is freed.");
        r.logError = e.what();
        return r;
    } catch (const OutOfFiles &e) {
        Log::error(request.method + " " + std::string(pathOf(request.target)) +
                   " refused: " + e.what());
        Response r = unavailable("The server has too many files open right now, so nothing was "
                                 "stored. Try again in a few seconds.");
        r.logError = e.what();
        return r;
    } catch (const std::exception &e) {
        Log::error(request.method + " " + std::string(pathOf(request.target)) +
                   " failed: " + e.what());
        Response r =
            googleError(500, "INTERNAL", "Internal error; the server log has the details.");
        r.logError = e.what();
        return r;
    }
}

void App::checkApiKey(const Request &request) const
{
    auto query = parseQuery(request.query);
    if (!query) {
        badEncoding();
    }
    std::string key = queryValue(*query, "key");
    // The header counts only when the query has no key or an empty one; a wrong key in the query
    // is not rescued by a right one in the header.
    if (key.empty()) {
        key = request.header("x-goog-api-key");
    }
    if (key.empty()) {
        refuse(403, "PERMISSION_DENIED", "The request is missing a valid API key.");
    }
    if (!constantTimeEquals(key, config_.apiKey)) {
        refuse(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.");
    }
}

// Tries the fixed prefixes first and function calls last, so a project ID cannot take over one of
// the service addresses. What matches nothing ends as 404.
Response App::route(const Request &request)
{
    auto parts = splitPath(request.path);
    if (parts.empty()) {
        refuseNotFound(request.path);
    }
    std::string_view first = parts[0];

    if (first == "identitytoolkit.googleapis.com" && parts.size() == 3 && parts[1] == "v1") {
        checkApiKey(request);
        if (request.method != "POST") {
            refuseAuth("INVALID_ARGUMENT : use POST", 405);
        }
        return accounts_->identityToolkit(request, decoded(parts[2]));
    }
    if (first == "securetoken.googleapis.com" && parts.size() == 3 && parts[1] == "v1" &&
        parts[2] == "token") {
        checkApiKey(request);
        if (request.method != "POST") {
            refuseAuth("INVALID_ARGUMENT : use POST", 405);
        }
        return accounts_->secureToken(request);
    }
    // Six parts is the shortest form: "/v1/projects/P/databases/(default)/documents".
    if (first == "v1" && parts.size() >= 6 && parts[1] == "projects" && parts[3] == "databases") {
        std::string project = decoded(parts[2]);
        std::string database = decoded(parts[4]);
        if (project != config_.projectId || database != "(default)") {
            refuse(404, "NOT_FOUND",
                   "The database " + database + " does not exist for project " + project);
        }
        std::vector<std::string> segments;
        for (size_t i = 5; i < parts.size(); ++i) {
            segments.push_back(decoded(parts[i]));
        }
        // ".../documents/users/{uid}:runQuery" or ".../documents:runQuery"
        std::string action;
        // Only the last segment can carry an action, and it is split at its first colon. This has
        // to come before the "documents" test: in "documents:runQuery" the first and last segments
        // are the same one.
        if (size_t colon = segments.back().find(':'); colon != std::string::npos) {
            action = segments.back().substr(colon + 1);
            segments.back().erase(colon);
        }
        if (segments.front() != "documents") {
            refuseNotFound(request.path);
        }
        // What remains may be empty, which stands for the root of the documents.
        segments.erase(segments.begin());
        for (const auto &s : segments) {
            if (s.empty()) {
                refuseNotFound(request.path);
            }
        }
        return documents_->handle(request, segments, action);
    }
    if (first == "v0" && parts.size() >= 5 && parts[1] == "b" && parts[3] == "o") {
        // The object name is one encoded segment ("users%2Fuid%2F…"); unencoded slashes are
        // taken as they come.
        std::string_view raw = request.path;
        // Starts at the leading slash and moves on four times, to the slash before the object
        // name. In "/v0/b/B/o/x" that is 0, 3, 5, 7, 9, so the name starts at 10. The five parts
        // required above guarantee that this slash exists.
        size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            at = raw.find('/', at + 1);
        }
        std::string objectPath = decoded(raw.substr(at + 1));
        return files_->handle(request, decoded(parts[2]), objectPath);
    }
    if (first == "emulator" && parts.size() == 5 && parts[1] == "v1" && parts[2] == "projects" &&
        parts[4] == "oobCodes") {
        // Without the development switch the address looks like any unknown one.
        if (!config_.dev || decoded(parts[3]) != config_.projectId) {
            refuseNotFound(request.path);
        }
        return accounts_->oobCodes(request);
    }
    // No checkApiKey() here: the mailed links carry the key as "apiKey", not "key", and a browser
    // opening one sends no key header.
    if (first == "__" && parts.size() == 3 && parts[1] == "auth" && parts[2] == "action") {
        return accounts_->actionPage(request);
    }
    if (auto name = functionName(request.path)) {
        return functions_->handle(request, *name);
    }
    refuseNotFound(request.path);
}

} // namespace quillory::server

// The request and answer the services see. The network layer (http_server) converts from and to
// Boost.Beast messages, so the services neither include nor depend on Beast.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::server {

// Takes a request body piece by piece as it arrives, for routes that must not hold a large body
// whole (see HttpServer::Options::streamBody). Called on the network thread, in order; it must
// not throw (it keeps a failure for the handler to report).
class BodySink
{
public:
    virtual ~BodySink() = default;
    virtual void write(std::string_view bytes) = 0;
};

struct Request
{
    std::string method; // "GET", "POST", ...
    std::string target; // as sent: path and query, still percent-encoded
    std::string path;   // target before '?'
    std::string query;  // target after '?'
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;                                         // empty when bodySink took the body
    std::shared_ptr<BodySink> bodySink; // set when the body was streamed into it
    std::string remoteAddress;

    std::string header(std::string_view lowerName) const;
};

// An open file whose descriptor is closed with the last owner.
class OpenFile
{
public:
    OpenFile(int fd, std::uint64_t size)
        : fd_(fd)
        , size_(size)
    {}
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    // Hands the descriptor to a new owner (the network layer's file body).
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

struct Response
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<OpenFile> file; // when set, the body is streamed from it

    // For the request log only: who asked, and why a refusal happened. Never secrets.
    std::string logUid;
    std::string logError;

    static Response json(int status, const nlohmann::json &body);
    static Response html(int status, std::string body);
    void setHeader(std::string name, std::string value);
};

// {"error":{"code":404,"message":"…","status":"NOT_FOUND"}}: Firestore, Storage and the functions.
Response googleError(int code, std::string_view status, std::string_view message);
// {"error":{"code":400,"message":"EMAIL_EXISTS","errors":[{"message":…,"reason":"invalid",
// "domain":"global"}]}}: the Identity Toolkit and Secure Token services.
Response authError(std::string_view message, int code = 400);

// A refusal that ends the request, carrying its answer. Inside the services every refusal is
// thrown, by refuse() or refuseAuth() below or with an answer built by hand; App::handle (and
// App::refuseEarly for request heads) turns it into the answer.
struct HttpError
{
    Response response;
};

// Ends the request with googleError(code, status, message).
[[noreturn]] void refuse(int code, std::string_view status, std::string_view message);
// Ends the request with authError(message, code).
[[noreturn]] void refuseAuth(std::string_view message, int code = 400);

} // namespace quillory::server

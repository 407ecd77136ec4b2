/*
 * Builds the answers the services send and looks up request headers. json() and html() make a
 * Response with its content type; googleError() and authError() wrap json() in two error shapes
 * and set logError for the log. refuse() and refuseAuth() throw those as HttpError, so the code
 * after such a call never runs.
 */
#include "net/http.h"

#include <unistd.h>

namespace quillory::server {

std::string Request::header(std::string_view lowerName) const
{
    // Names are compared byte for byte, so lowerName must be in lower case. Of repeated headers
    // the first wins, and a missing one reads like an empty one.
    for (const auto &[name, value] : headers) {
        if (name == lowerName) {
            return value;
        }
    }
    return {};
}

OpenFile::~OpenFile()
{
    // release() leaves -1 here, so a descriptor handed on is not closed twice.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Response Response::json(int status, const nlohmann::json &body)
{
    Response r;
    r.status = status;
    // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw instead.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    return r;
}

Response Response::html(int status, std::string body)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.headers.emplace_back("Cache-Control", "no-store");
    // The pages carry one-time codes in their address: keep them out of referrers and frames.
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

void Response::setHeader(std::string name, std::string value)
{
    // The comparison is case-sensitive: "content-type" would be added beside "Content-Type".
    for (auto &[n, v] : headers) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

Response googleError(int code, std::string_view status, std::string_view message)
{
    Response r = Response::json(
        code, {{"error", {{"code", code}, {"message", message}, {"status", status}}}});
    r.logError = std::string(status) + ": " + std::string(message);
    return r;
}

Response authError(std::string_view message, int code)
{
    Response r = Response::json(
        code,
        {{"error",
          {{"code", code},
           {"message", message},
           {"errors", {{{"message", message}, {"reason", "invalid"}, {"domain", "global"}}}}}}});
    r.logError = std::string(message);
    return r;
}

void refuse(int code, std::string_view status, std::string_view message)
{
    throw HttpError{googleError(code, status, message)};
}

void refuseAuth(std::string_view message, int code)
{
    throw HttpError{authError(message, code)};
}

} // namespace quillory::server

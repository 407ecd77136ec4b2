// Calls of the server's protocols for the server's own tests: each returns the status, the raw
// answer and its JSON (discarded when the body is not JSON).
#pragma once

#include "local_server.h"
#include "shared/encoding.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <unistd.h>

namespace quillory::servertest {

using json = nlohmann::json;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;
using testsupport::LocalServer;
using testsupport::LocalServerOptions;
using testsupport::TestUser;

// Builds requests in the shape of the public Firebase endpoints and sends them to a running
// LocalServer. The protocol methods of Client put together a target, headers and a body and end in
// request(), which fills an Answer even when the call is refused, so tests can look at failures as
// well. readyUser() prepares an account, and pasteText(), pasteFile() and pastes() reduce an
// Answer to the one value a test wants. Client's only state is a reference to its server, which
// therefore has to outlive it.
struct Answer
{
    int status = 0;
    json body;
    HttpResponse raw;

    // Gives "" when the body was not JSON, is an array or has no "error". An "error" that is not
    // itself an object makes value() throw.
    std::string errorMessage() const
    {
        return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
    }
    // The word inside the error object, not the HTTP number, which is in the status field.
    std::string errorStatus() const
    {
        return body.is_object() && body.contains("error") ? body["error"].value("status", "") : "";
    }
};

inline std::string uniqueEmail(const std::string &tag = "user")
{
    static std::atomic<int> counter{0};
    return tag + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "@example.com";
}

class Client
{
public:
    explicit Client(const LocalServer &server)
        : server_(server)
    {}

    Answer request(const std::string &method, const std::string &target,
                   const HttpHeaders &headers = {}, const std::string &body = {}) const
    {
        Answer a;
        a.raw = testsupport::httpRequest(server_.port(), method, target, headers, body);
        a.status = a.raw.status;
        // With exceptions turned off, an empty or broken body becomes a discarded value instead of
        // a throw, and is_object() is false for it.
        a.body = json::parse(a.raw.body, nullptr, false);
        return a;
    }

    // identitytoolkit method ("accounts:signUp") with ?key=
    Answer auth(const std::string &method, const json &body) const
    {
        return request("POST",
                       "/identitytoolkit.googleapis.com/v1/" + method + "?key=" + server_.apiKey(),
                       {{"Content-Type", "application/json"}}, body.dump());
    }

    // The body is sent as it stands, so the caller joins the pairs with & and escapes their
    // values.
    Answer refresh(const std::string &formBody) const
    {
        return request("POST", "/securetoken.googleapis.com/v1/token?key=" + server_.apiKey(),
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, formBody);
    }

    Answer function(const std::string &name, const std::string &idToken,
                    const json &body = json::object()) const
    {
        HttpHeaders headers = {{"Content-Type", "application/json; charset=utf-8"}};
        // An empty token leaves the header out altogether, which is how a test calls without
        // signing in.
        if (!idToken.empty()) {
            headers.emplace_back("authorization", "Bearer " + idToken);
        }
        return request("POST", "/" + server_.projectId() + "/" + server_.region() + "/" + name,
                       headers, body.dump());
    }

    // The project is written out here, while function() takes it from the server.
    static std::string documentsPrefix()
    {
        return "/v1/projects/demo-quillory/databases/(default)/documents/";
    }

    // method on ".../documents/<path>[?query]"
    Answer document(const std::string &method, const std::string &path, const std::string &idToken,
                    const std::string &body = {}, const std::string &query = {}) const
    {
        HttpHeaders headers = {{"Content-Type", "application/json"}};
        if (!idToken.empty()) {
            headers.emplace_back("Authorization", "Bearer " + idToken);
        }
        // The path goes out unescaped, which lets runQuery() append ":runQuery" to it; the query
        // is given without its question mark.
        return request(method, documentsPrefix() + path + (query.empty() ? "" : "?" + query),
                       headers, body);
    }

    Answer runQuery(const std::string &uid, const std::string &idToken, int limit = 100) const
    {
        // A braced list made up of pairs that start with a string becomes an object, any other
        // list an array. The additional braces around the "from" and "orderBy" entries thus make
        // each an array holding one object.
        json query = {
            {"structuredQuery",
             {{"from", {{{"collectionId", "pastes"}}}},
              {"orderBy", {{{"field", {{"fieldPath", "postDate"}}}, {"direction", "DESCENDING"}}}},
              {"limit", limit}}}};
        return document("POST", "users/" + uid + ":runQuery", idToken, query.dump());
    }

    // The pastes' documents, newest first.
    json pastes(const TestUser &user) const
    {
        // Takes runQuery()'s default limit, so at most 100 documents come back. Items without a
        // "document" are skipped, and a refused query ends as an empty array too.
        Answer a = runQuery(user.localId, user.idToken);
        json out = json::array();
        for (const auto &item : a.body) {
            if (item.contains("document")) {
                out.push_back(item["document"]);
            }
        }
        return out;
    }

    // The scheme can be replaced to send the same token under another Authorization scheme.
    Answer download(const std::string &objectPath, const std::string &idToken,
                    const std::string &scheme = "Bearer") const
    {
        HttpHeaders headers;
        if (!idToken.empty()) {
            headers.emplace_back("Authorization", scheme + " " + idToken);
        }
        return request("GET",
                       "/v0/b/" + server_.bucket() + "/o/" + server::percentEncode(objectPath) +
                           "?alt=media",
                       headers);
    }

    // A user whose address is verified and whose settings document exists, as the program
    // leaves a new account.
    TestUser readyUser(bool autoDeleteWhenFull = false) const
    {
        TestUser user = server_.createVerifiedUser(uniqueEmail(), "secret-password");
        // storageUsed is written as 0.0 so that it goes out as a floating-point number; a plain 0
        // would be dumped as an integer.
        json fields = {{"fields",
                        {{"storageUsed", {{"doubleValue", 0.0}}},
                         {"autoPaste", {{"booleanValue", false}}},
                         {"autoDeleteWhenFull", {{"booleanValue", autoDeleteWhenFull}}}}}};
        document("PATCH", "users/" + user.localId, user.idToken, fields.dump());
        return user;
    }

    // Returns the new paste's id, or "" when the call is refused; a test that needs the reason
    // calls function() itself.
    std::string pasteText(const TestUser &user, const std::string &base64Text) const
    {
        Answer a = function("pasteText", user.idToken,
                            {{"textContent", base64Text}, {"expireDate", 1900000000000.0}});
        return a.status == 200 ? a.body.value("pasteId", "") : "";
    }

    std::string pasteFile(const TestUser &user, const std::string &name,
                          const std::string &base64Content) const
    {
        Answer a = function("pasteFile", user.idToken,
                            {{"fileName", name},
                             {"contentType", "application/octet-stream"},
                             {"fileBase64", base64Content},
                             {"expireDate", 1900000000000.0}});
        return a.status == 200 ? a.body.value("pasteId", "") : "";
    }

private:
    const LocalServer &server_;
};

} // namespace quillory::servertest

// The module as the recent pastes and settings screens see it: ModuleFixture with the user's key
// source already in the protected store, and helpers that sign a user in and store pastes for
// them through the server's functions.
#pragma once

#include "module_fixture.h"

#include "cloud/encrypt.h"
#include "cloud/expire.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace quillory::testsupport {

class PagesFixture : public ModuleFixture
{
public:
    static constexpr const char *kPassword = "secret-password-1";

    // Unhandled errors and the server's log go where they would outside the tests: these
    // screens' tests install their own handler where they look at the errors.
    explicit PagesFixture(LocalServerOptions options = {})
        : ModuleFixture(std::move(options),
                        {.keyPassword = kPassword, .recordUnhandled = false, .quietServer = false})
    {}

    using ModuleFixture::signIn;

    // A verified account, signed in on the module's side.
    TestUser signIn(const std::string &email)
    {
        TestUser user = server.createVerifiedUser(email, kPassword);
        signIn(email, kPassword);
        return user;
    }

    // The paste id the server gave.
    // `device`: the name of the computer the paste says it came from; none by default, as
    // pastes made before devices were recorded.
    std::string pasteText(const TestUser &user, const QString &text,
                          const std::optional<std::string> &device = std::nullopt)
    {
        nlohmann::json body{{"textContent", Encrypt::encrypt(text).toStdString()},
                            {"expireDate", Expire::getExpireTime()}};
        return call(user, "pasteText", withDevice(body, device));
    }

    std::string pasteFile(const TestUser &user, const QString &name, const QByteArray &bytes,
                          const std::optional<std::string> &device = std::nullopt)
    {
        nlohmann::json body{{"fileName", name.toStdString()},
                            {"contentType", "application/octet-stream"},
                            {"fileBase64", bytes.toBase64().toStdString()},
                            {"expireDate", Expire::getExpireTime()}};
        return call(user, "pasteFile", withDevice(body, device));
    }

    // A file paste as the program sends one under `key`: the name and the bytes each in a
    // container, beside a neutral name and type.
    std::string pasteSealedFile(const TestUser &user, const contract::file_crypto::Key &key,
                                const QString &name, const QByteArray &bytes,
                                const std::optional<std::string> &device = std::nullopt)
    {
        namespace fc = contract::file_crypto;
        nlohmann::json body{{"fileName", "encrypted.bin"},
                            {"contentType", "application/octet-stream"},
                            {"encryptedName", fc::sealName(key, name).toStdString()},
                            {"fileBase64", fc::seal(key, bytes).toBase64().toStdString()},
                            {"expireDate", Expire::getExpireTime()}};
        return call(user, "pasteFile", withDevice(body, device));
    }

    // The user document as the server holds it, fields in Firestore's typed form.
    nlohmann::json userDocument(const TestUser &user) const
    {
        const std::string target = "/v1/projects/" + server.projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        const HttpResponse r = httpRequest(server.port(), "GET", target,
                                           {{"authorization", "Bearer " + user.idToken}});
        if (r.status != 200)
            throw std::runtime_error("reading the user document: " + r.body);
        return nlohmann::json::parse(r.body).value("fields", nlohmann::json::object());
    }

private:
    static nlohmann::json withDevice(nlohmann::json body, const std::optional<std::string> &device)
    {
        if (device) {
            body["deviceId"] = "device-of-the-test";
            body["deviceName"] = *device;
        }
        return body;
    }

    std::string call(const TestUser &user, const char *name, const nlohmann::json &body)
    {
        const HttpResponse r = server.callFunction(name, user.idToken, body.dump());
        if (r.status != 200)
            throw std::runtime_error(std::string(name) + " failed: " + r.body);
        return nlohmann::json::parse(r.body).at("pasteId").get<std::string>();
    }
};

} // namespace quillory::testsupport

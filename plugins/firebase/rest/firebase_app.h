// The default app of the plug-ins: the project's options and the addresses of its services.
#pragma once

#include "rest_support.h"

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <optional>

namespace quillory::firebase {

struct AppOptions
{
    QString apiKey;
    QString appId;
    QString messagingSenderId;
    QString projectId;
    QString authDomain;
    QString databaseURL;
    QString storageBucket;
    // One origin that serves every service with the emulators' path layout (quillory-server or
    // the Firebase emulators); empty: Google's hosts.
    QString serviceOrigin;
    // Emulator hosts as the Firebase SDKs take them ("127.0.0.1:9099"): each service named here is
    // reached over plain HTTP at that host, in place of the service origin or Google's host.
    QString authEmulatorHost;
    QString firestoreEmulatorHost;
    QString storageEmulatorHost;
    // Where the Listen stream is served: "http://HOST:PORT" (plain, loopback hosts only) or
    // "https://HOST:PORT"; empty: the Firestore emulator host when set, else Google's host.
    QString listenOrigin;

    bool operator==(const AppOptions &) const = default;

    // The JSON the module sends ({"apiKey": …, …}); missing keys read as empty.
    static AppOptions fromJson(const nlohmann::json &j);
    nlohmann::json toJson() const;
};

// Where each service is reached. Every address is checked against isAllowedAddress() again when
// it is used; this only puts them together.
class Endpoints
{
public:
    explicit Endpoints(AppOptions options);

    const AppOptions &options() const { return m_options; }

    // "" when the options can be used, else why not (missing project id or API key, an origin
    // that is neither HTTPS nor loopback, an emulator host that is not loopback).
    std::string validate() const;

    // https://identitytoolkit.googleapis.com/v1/accounts:<method>?key=…
    QUrl identityToolkit(const QString &method) const;
    // https://securetoken.googleapis.com/v1/token?key=…
    QUrl secureToken() const;
    // …/v1/projects/<p>/databases/(default)/documents/<path>, each segment percent-encoded;
    // `suffix` is appended as is (":runQuery").
    QUrl firestoreDocument(const QString &path, const QString &suffix = {}) const;
    // The name of a document as Firestore writes it: projects/<p>/databases/(default)/documents/…
    QString firestoreName(const QString &path) const;
    // …/v0/b/<bucket>/o/<path with "/" as %2F>?alt=media
    QUrl storageMedia(const QString &objectPath) const;

    // Where the Listen stream (gRPC) is reached: "host:port" and whether over TLS.
    struct ListenTarget
    {
        std::string address;
        bool tls = true;
    };
    // The target, or why the options give none (an origin that is neither HTTPS nor loopback
    // HTTP, or not a scheme, a host and a port).
    Result<ListenTarget> listenTarget() const;

private:
    // Where a service is reached: its emulator host, else the service origin, else Google's host.
    QString base(const QString &emulatorHost, const char *googleHost) const;
    QString authBase(const char *googleHost) const;
    AppOptions m_options;
};

} // namespace quillory::firebase

// The server's settings: defaults, overridden by an INI file.
#pragma once

#include <cstdint>
#include <string>

namespace quillory::server {

enum class MailDelivery
{
    Log,
    Folder,
    Smtp
};

struct Config
{
    // [project]
    std::string projectId = "demo-quillory";
    std::string apiKey = "quillory-local-api-key";
    std::string bucket = "demo-quillory.appspot.com";
    std::string region = "us-central1";

    // [plan]
    std::int64_t pasteLimit = 20;
    std::int64_t planStorage = 100'000'000;

    // [http]
    std::string publicUrl;                       // empty: the listening address
    std::int64_t bodyLimit = 48LL * 1024 * 1024; // the functions' request bodies
    std::int64_t smallBodyLimit = 1024 * 1024;   // every other request body
    std::int64_t headerLimit = 16 * 1024;        // request line and header fields
    int idleTimeoutSeconds = 120;                // a keep-alive connection between requests
    int ioTimeoutSeconds = 30;                   // each read or write while one is under way
    int requestTimeoutSeconds = 600;             // a request's body, from its head to its end
    // Request bodies held in memory at once, all connections together; beyond it 503.
    std::int64_t bodyMemoryBudget = 256LL * 1024 * 1024;
    int ioThreads = 1;
    int workerThreads = 0; // 0: one per core (at least 2)

    // [listen]: Firestore's Listen stream (gRPC) on a port of its own
    std::string listenStream = "127.0.0.1:8485"; // empty or "off": not served
    int listenMaxPerAccount = 20; // ten computers, each with its pastes and its settings document
    int listenMaxTotal = 10000;
    int listenHeartbeatSeconds = 30;
    // The port's HTTP/2: calls open at once per connection, request headers of one call, one
    // request message, what a client may send a call ahead of the service, what one call may
    // have queued to send before it is ended, and a connection without a call.
    int listenStreamsPerConnection = 100;
    std::int64_t listenHeaderListBytes = 8 * 1024;
    std::int64_t listenMessageBytes = 1024 * 1024;
    std::int64_t listenWindowBytes = 64 * 1024;
    std::int64_t listenOutboxBytes = 32LL * 1024 * 1024;
    int listenIdleTimeoutSeconds = 120;

    // [tls]
    std::string tlsCert;
    std::string tlsKey;

    // [auth]
    int tokenLifetimeSeconds = 3600;
    std::uint64_t argon2OpsLimit = 0; // 0: libsodium's "interactive" preset
    std::uint64_t argon2MemLimit = 0;
    bool emailEnumerationProtection = true;
    int maxFailedSigninsPerAccount = 5;
    int maxFailedSigninsPerAddress = 50;
    int signinLockoutSeconds = 300;
    int maxSignupsPerAddress = 20;  // accounts one client address may create ...
    int signupWindowSeconds = 3600; // ... before it must wait this long
    // Requests that hash a password (sign-up, sign-in, password change), queued or running, per
    // client address; beyond it TOO_MANY_ATTEMPTS_TRY_LATER at once.
    int maxPasswordChecksPerAddress = 8;

    // [mail]
    MailDelivery mailDelivery = MailDelivery::Log;
    std::string mailFolder;
    std::string smtpUrl;
    std::string smtpUser;
    std::string smtpPassword;
    std::string mailFrom = "Quillory <noreply@localhost>";

    // [database]
    bool durableCommits = false; // synchronous=FULL instead of NORMAL
    // File objects are refused (507) when they would leave less free on the data folder's
    // disk, so that the database keeps room for sign-ins and deletions.
    std::int64_t minFreeDiskBytes = 64LL * 1024 * 1024;

    // [dev]
    bool dev = false;
};

// Reads the INI file into `config`. Throws std::runtime_error naming the file, line and reason
// for an unknown section or key, or a value that does not parse.
void loadConfigFile(const std::string &path, Config &config);

// The --help text, which documents every key.
std::string usageText();

} // namespace quillory::server

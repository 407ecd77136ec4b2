// Starts a real quillory-server for a test: a fresh data folder, an ephemeral loopback port, the
// development switch on (so mail codes can be read back) and fast password hashing.
//
//   quillory::testsupport::LocalServer server;            // started and listening
//   auto user = server.createVerifiedUser("a@example.com", "secret1");
//   // ... point the code under test at server.origin() ...
//
// The server exits by itself when this process ends (it watches its stdin), and the destructor
// stops it by its PID and removes the temporary folder. Qt-free; failures throw std::runtime_error.
#pragma once

#include "http_client.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillory::testsupport {

struct LocalServerOptions
{
    // The server binary; empty: $QUILLORY_BIN_DIR/quillory-server, then the fallback given to
    // the constructor, then the binary of this build tree.
    std::string binary;
    // The loopback port to listen on; 0: one the system picks. A fixed one is for a test that
    // runs in a network namespace of its own (the program's built-in address is 127.0.0.1:8484).
    int port = 0;
    // The loopback port of the Listen stream (gRPC); 0: one the system picks; -1: not served.
    int listenPort = 0;
    // Data folder to use (and keep); empty: a fresh folder removed with the server object.
    std::string dataDir;
    int tokenLifetimeSeconds = 3600;
    int pasteLimit = 20;
    std::int64_t planStorage = 100'000'000;
    std::int64_t bodyLimit = 48LL * 1024 * 1024;
    // Argon2 at its minimum cost, so accounts are cheap to make; false: the server's default
    // cost (a hash takes a noticeable time, which races between sign-ins and changes need).
    bool fastPasswordHashing = true;
    // Accounts one client address may create per hour; tests make many from loopback.
    int maxSignupsPerAddress = 1'000'000;
    // The development switch: the oobCodes endpoint, which oobCodes() and verifyEmail() need.
    bool dev = true;
    // Lines appended to the generated INI file, e.g. "[auth]\nmax_failed_signins_per_account = 3".
    // A key may appear only once per section, so do not repeat one the options above write.
    std::string extraConfig;
    // Where the server's log (stderr) goes; empty: inherited from this process.
    std::string logFile;
};

struct OobCode
{
    std::string email;
    std::string oobCode;
    std::string oobLink;
    std::string requestType; // "VERIFY_EMAIL" or "PASSWORD_RESET"
};

struct TestUser
{
    std::string email;
    std::string password;
    std::string localId;
    std::string idToken;
    std::string refreshToken;
};

class LocalServer
{
public:
    explicit LocalServer(LocalServerOptions options = {}, std::string fallbackBinary = {});
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    std::string origin() const; // "http://127.0.0.1:PORT"
    int port() const { return port_; }
    // The Listen stream's port (0 when it is not served), and "127.0.0.1:PORT" for a channel.
    int listenPort() const { return listenPort_; }
    std::string listenTarget() const;
    std::string dataDir() const { return dataDir_; }
    std::string configPath() const { return configPath_; }
    std::string apiKey() const { return "quillory-local-api-key"; }
    std::string projectId() const { return "demo-quillory"; }
    std::string bucket() const { return "demo-quillory.appspot.com"; }
    std::string region() const { return "us-central1"; }
    std::string functionsBase() const; // origin + "/demo-quillory/us-central1"
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Codes pending on the server, from its development endpoint.
    std::vector<OobCode> oobCodes() const;
    // Applies the newest pending VERIFY_EMAIL code of this address through accounts:update.
    void verifyEmail(const std::string &email) const;
    // As the reset mail's link does: a PASSWORD_RESET code sent and applied through
    // accounts:resetPassword, which ends every session of the account.
    void resetPassword(const std::string &email, const std::string &newPassword) const;

    // accounts:signUp; the account's address is not yet verified.
    TestUser signUp(const std::string &email, const std::string &password) const;
    // accounts:signUp, a verification code sent and applied, then a fresh sign-in so that the
    // ID token carries email_verified=true.
    TestUser createVerifiedUser(const std::string &email, const std::string &password) const;
    TestUser signIn(const std::string &email, const std::string &password) const;

    // POST to an identitytoolkit method ("accounts:signUp") with ?key=; the answer as it came.
    HttpResponse authCall(const std::string &method, const std::string &jsonBody) const;
    // POST to a function with "authorization: Bearer <idToken>".
    HttpResponse callFunction(const std::string &name, const std::string &idToken,
                              const std::string &jsonBody = "{}") const;

    // Lifecycle, for tests of crashes and restarts. start() runs the server again on the same
    // data folder and config (after it stopped or was killed); the port changes.
    void start();
    void kill(int signal); // sends the signal to the server's PID
    int waitForExit();     // reaps the server; its exit code, or 128 + signal
    int stop();            // closes its stdin (it exits cleanly) and reaps it

private:
    LocalServerOptions options_;
    std::string binary_;
    std::string tempRoot_; // removed in the destructor; empty when nothing to remove
    std::string dataDir_;
    std::string configPath_;
    pid_t pid_ = -1;
    int port_ = 0;
    int listenPort_ = 0;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
};

} // namespace quillory::testsupport

/*
 * Runs a quillory-server child process and drives it over HTTP. The constructor picks the binary,
 * writes an INI file into a new temporary folder and calls start(), which forks, executes the
 * server and learns its ports from the lines it prints. pid_ and the two pipe ends describe the
 * current process: start() sets them, and waitForExit() clears pid_ and closes stdin, so a restart
 * needs the old process reaped first. The account helpers post JSON through authCall() and pass
 * the answer to parseJson(), which throws unless it is a 200 with valid JSON; mail codes come from
 * oobCodes().
 */
#include "local_server.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include <thread>

#ifndef QUILLORY_DEFAULT_SERVER_BINARY
#define QUILLORY_DEFAULT_SERVER_BINARY ""
#endif

namespace quillory::testsupport {

namespace {

std::runtime_error sysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

bool isExecutable(const std::string &path)
{
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// A path given explicitly is returned unchecked, so a wrong one shows up as a failed start instead
// of another binary being run in its place. The later candidates are skipped when they are not
// executable.
std::string findBinary(const std::string &given, const std::string &fallback)
{
    if (!given.empty()) {
        return given;
    }
    if (const char *dir = std::getenv("QUILLORY_BIN_DIR"); dir && *dir) {
        std::string path = std::string(dir) + "/quillory-server";
        if (isExecutable(path)) {
            return path;
        }
    }
    if (isExecutable(fallback)) {
        return fallback;
    }
    if (isExecutable(QUILLORY_DEFAULT_SERVER_BINARY)) {
        return QUILLORY_DEFAULT_SERVER_BINARY;
    }
    throw std::runtime_error("quillory-server not found: set QUILLORY_BIN_DIR or pass its path");
}

std::string makeTempDir()
{
    // An empty TMPDIR counts as unset.
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillory-server-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder
    // name.
    if (!::mkdtemp(pattern.data())) {
        throw sysError("mkdtemp " + pattern);
    }
    return pattern;
}

nlohmann::json parseJson(const HttpResponse &response, const std::string &what)
{
    // With exceptions off, a body that is not JSON becomes a discarded value, and the error below
    // can still show the status and the raw text.
    auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status != 200 || json.is_discarded()) {
        throw std::runtime_error(what + " failed: " + std::to_string(response.status) + " " +
                                 response.body);
    }
    return json;
}

} // namespace

// binary_ is computed from options_, so options_ must stay declared before it in the class.
LocalServer::LocalServer(LocalServerOptions options, std::string fallbackBinary)
    : options_(std::move(options))
    , binary_(findBinary(options_.binary, fallbackBinary))
{
    tempRoot_ = makeTempDir();
    // A folder given by the caller lies outside what this object creates, and only tempRoot_ is
    // removed at the end. The config file lives in tempRoot_ either way.
    dataDir_ = options_.dataDir.empty() ? tempRoot_ + "/data" : options_.dataDir;
    configPath_ = tempRoot_ + "/server.ini";

    std::ofstream config(configPath_);
    // extraConfig comes last, so lines in it without a section header of their own fall under
    // [dev].
    config << "[plan]\n"
           << "paste_limit = " << options_.pasteLimit << "\n"
           << "storage_bytes = " << options_.planStorage << "\n"
           << "[http]\n"
           << "body_limit_bytes = " << options_.bodyLimit << "\n"
           << "[auth]\n"
           << "token_lifetime_seconds = " << options_.tokenLifetimeSeconds << "\n"
           << "max_signups_per_address = " << options_.maxSignupsPerAddress << "\n"
           << (options_.fastPasswordHashing ? "argon2_opslimit = min\nargon2_memlimit_bytes = min\n"
                                            : "")
           << "[dev]\n"
           << "enabled = " << (options_.dev ? "true" : "false") << "\n"
           << options_.extraConfig << "\n";
    // Closing flushes the buffered text, so the check below also sees a failed write, and the
    // server finds the complete file.
    config.close();
    if (!config) {
        throw std::runtime_error("cannot write " + configPath_);
    }
    // The destructor does not run when the constructor throws, so the temporary folder has to be
    // removed here.
    try {
        start();
    } catch (...) {
        std::filesystem::remove_all(tempRoot_);
        throw;
    }
}

LocalServer::~LocalServer()
{
    if (pid_ > 0) {
        // The server was started with --stop-on-stdin-eof, so closing the pipe is the request to
        // exit. The loop below then allows 500 steps of 10 ms, about 5 seconds.
        if (stdinFd_ >= 0) {
            ::close(stdinFd_);
            stdinFd_ = -1;
        }
        // Clean exit first, so its log ends properly; a server that hangs is killed.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Closed only after the process is gone: a server still printing to a pipe without a reader
    // would get SIGPIPE.
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
    if (!tempRoot_.empty()) {
        std::error_code ignored; // a leftover temp folder is not worth failing a test for
        std::filesystem::remove_all(tempRoot_, ignored);
    }
}

void LocalServer::start()
{
    // pid_ is cleared by reaping, not by the signal. After kill(SIGKILL), call waitForExit()
    // before start(), or this throws.
    if (pid_ > 0) {
        throw std::runtime_error("quillory-server is already running");
    }
    // waitForExit() leaves the previous run's stdout open, so it is closed here before the new
    // pipe replaces it.
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }

    // A port of 0 is passed on as it is; the port really in use is read from the server's output
    // below.
    std::vector<std::string> args = {binary_,
                                     "--data",
                                     dataDir_,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(options_.port),
                                     "--listen-stream",
                                     options_.listenPort < 0
                                         ? std::string("off")
                                         : "127.0.0.1:" + std::to_string(options_.listenPort),
                                     "--config",
                                     configPath_,
                                     "--stop-on-stdin-eof"};
    // The pointers refer to the strings in args, which must not change until exec. Both are built
    // before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char *> argv;
    for (auto &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Close-on-exec keeps the parent's ends out of the server and out of other children. A server
    // holding the write end of its own stdin would never see EOF there. The copies dup2 makes do
    // not carry the flag, so they survive the exec.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw sysError("pipe");
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw sysError("pipe");
    }
    int logFd = -1;
    if (!options_.logFile.empty()) {
        // Append mode keeps the log of earlier runs when the server is restarted.
        logFd = ::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            throw sysError("open " + options_.logFile);
        }
    }

    pid_t child = ::fork();
    if (child < 0) {
        throw sysError("fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec: the parent may have other threads.
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        if (logFd >= 0) {
            ::dup2(logFd, STDERR_FILENO);
        }
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. The parent then reads EOF from stdout and reports exit
        // code 127.
        const char msg[] = "local_server: exec of quillory-server failed\n";
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (logFd >= 0) {
        ::close(logFd);
    }
    // The parent has closed its copies of the child's ends by now, so reading stdout gives EOF as
    // soon as the server dies, not a wait until the deadline.
    pid_ = child;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];

    // The line the server prints once it listens, and the Listen stream's line after it. The
    // wait is a guard against a server that hangs at start, not a measure of its speed.
    std::string line;
    const size_t lines = options_.listenPort < 0 ? 1 : 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Newlines are counted because a read may bring half a line or both lines at once.
    while (static_cast<size_t>(std::count(line.begin(), line.end(), '\n')) < lines) {
        // Recomputed each round, so interruptions and partial output do not extend the 60 seconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{stdoutFd_, POLLIN, 0};
        int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        char buf[256];
        // -1 stands for a timeout or a failed poll, which the check below treats like a read
        // error.
        ssize_t n = ready > 0 ? ::read(stdoutFd_, buf, sizeof buf) : -1;
        if (n <= 0) {
            // On EOF the server is exiting by itself, and its own code is reported. Otherwise it
            // is killed first, since waitForExit() has no time limit; the code is then 128 + 9 =
            // 137. Reaping also resets pid_.
            int code = n == 0 ? waitForExit() : (kill(SIGKILL), waitForExit());
            throw std::runtime_error("quillory-server did not start (exit " + std::to_string(code) +
                                     "), output: " + line);
        }
        line.append(buf, static_cast<size_t>(n));
    }
    const std::string prefix = "quillory-server listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        kill(SIGKILL);
        waitForExit();
        throw std::runtime_error("unexpected first line from quillory-server: " + line);
    }
    // stoi stops at the line break, so "40123" followed by a second line gives 40123.
    port_ = std::stoi(line.substr(prefix.size()));
    listenPort_ = 0;
    if (lines == 2) {
        const std::string listenPrefix = "quillory-server listen stream on 127.0.0.1:";
        // The second line begins just after the first line break; the loop above made sure that
        // both lines are complete.
        size_t second = line.find('\n') + 1;
        if (line.compare(second, listenPrefix.size(), listenPrefix) != 0) {
            kill(SIGKILL);
            waitForExit();
            throw std::runtime_error("unexpected second line from quillory-server: " + line);
        }
        listenPort_ = std::stoi(line.substr(second + listenPrefix.size()));
    }
}

std::string LocalServer::listenTarget() const
{
    return "127.0.0.1:" + std::to_string(listenPort_);
}

void LocalServer::kill(int signal)
{
    // The guard matters: kill() with a PID of -1 would signal every process this user may signal.
    // Sending a signal does not change pid_, so running() stays true until waitForExit().
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

// Blocks until the server has ended, however long that takes, so something must already have made
// it exit: a signal, a closed stdin or a crash.
int LocalServer::waitForExit()
{
    if (pid_ <= 0) {
        throw std::runtime_error("quillory-server is not running");
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            throw sysError("waitpid");
        }
    }
    pid_ = -1;
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    // A server that returned 3 gives 3; one ended by SIGKILL gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Unlike the destructor, this never falls back to SIGKILL, so a server that ignores the EOF blocks
// the test here.
int LocalServer::stop()
{
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    return waitForExit();
}

std::string LocalServer::origin() const
{
    // Built from the current port_, so a string kept from before a restart may name the old port.
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LocalServer::functionsBase() const
{
    return origin() + "/" + projectId() + "/" + region();
}

std::vector<OobCode> LocalServer::oobCodes() const
{
    auto json =
        parseJson(httpRequest(port_, "GET", "/emulator/v1/projects/" + projectId() + "/oobCodes"),
                  "GET oobCodes");
    std::vector<OobCode> codes;
    // A missing list counts as empty and a missing field becomes an empty string, so callers see
    // an absent code as "no pending code".
    for (const auto &item : json.value("oobCodes", nlohmann::json::array())) {
        codes.push_back({item.value("email", ""), item.value("oobCode", ""),
                         item.value("oobLink", ""), item.value("requestType", "")});
    }
    return codes;
}

void LocalServer::verifyEmail(const std::string &email) const
{
    std::string code;
    // Addresses are compared without regard to case, since the server may list one in another
    // spelling than the test used.
    for (const auto &oob : oobCodes()) {
        if (oob.requestType == "VERIFY_EMAIL" &&
            ::strcasecmp(oob.email.c_str(), email.c_str()) == 0) {
            code = oob.oobCode; // the list is oldest first; the newest wins
        }
    }
    if (code.empty()) {
        throw std::runtime_error("no pending VERIFY_EMAIL code for " + email);
    }
    // The code alone identifies the account; no ID token is sent.
    parseJson(authCall("accounts:update", nlohmann::json{{"oobCode", code}}.dump()),
              "accounts:update");
}

void LocalServer::resetPassword(const std::string &email, const std::string &newPassword) const
{
    // The code must be requested before the list is read. A failed request throws here, so an
    // older pending code is not used by mistake.
    parseJson(authCall("accounts:sendOobCode",
                       nlohmann::json{{"requestType", "PASSWORD_RESET"}, {"email", email}}.dump()),
              "accounts:sendOobCode");
    std::string code;
    for (const auto &oob : oobCodes()) {
        if (oob.requestType == "PASSWORD_RESET" &&
            ::strcasecmp(oob.email.c_str(), email.c_str()) == 0) {
            code = oob.oobCode; // the list is oldest first; the newest wins
        }
    }
    if (code.empty()) {
        throw std::runtime_error("no pending PASSWORD_RESET code for " + email);
    }
    parseJson(authCall("accounts:resetPassword",
                       nlohmann::json{{"oobCode", code}, {"newPassword", newPassword}}.dump()),
              "accounts:resetPassword");
}

// The Google host name is only a path segment here; the request itself goes to 127.0.0.1. The
// status is not checked, so a test can examine an error answer, while the helpers in this class
// wrap the call in parseJson().
HttpResponse LocalServer::authCall(const std::string &method, const std::string &jsonBody) const
{
    return httpRequest(port_, "POST",
                       "/identitytoolkit.googleapis.com/v1/" + method + "?key=" + apiKey(),
                       {{"Content-Type", "application/json"}}, jsonBody);
}

HttpResponse LocalServer::callFunction(const std::string &name, const std::string &idToken,
                                       const std::string &jsonBody) const
{
    // For a function named "save" the path is /demo-quillory/us-central1/save. As in authCall(),
    // an error status is returned, not thrown.
    return httpRequest(port_, "POST", "/" + projectId() + "/" + region() + "/" + name,
                       {{"authorization", "Bearer " + idToken},
                        {"Content-Type", "application/json; charset=utf-8"}},
                       jsonBody);
}

TestUser LocalServer::signUp(const std::string &email, const std::string &password) const
{
    auto json = parseJson(authCall("accounts:signUp", nlohmann::json{{"email", email},
                                                                     {"password", password},
                                                                     {"returnSecureToken", true}}
                                                          .dump()),
                          "accounts:signUp");
    // at() throws when a field is missing, so a TestUser is never returned half filled.
    return {email, password, json.at("localId"), json.at("idToken"), json.at("refreshToken")};
}

TestUser LocalServer::signIn(const std::string &email, const std::string &password) const
{
    auto json = parseJson(
        authCall(
            "accounts:signInWithPassword",
            nlohmann::json{{"email", email}, {"password", password}, {"returnSecureToken", true}}
                .dump()),
        "accounts:signInWithPassword");
    return {email, password, json.at("localId"), json.at("idToken"), json.at("refreshToken")};
}

TestUser LocalServer::createVerifiedUser(const std::string &email,
                                         const std::string &password) const
{
    // The ID token from this sign-up is needed to request the verification mail. The user returned
    // at the end comes from the later signIn(), so its tokens are not these.
    TestUser user = signUp(email, password);
    parseJson(
        authCall("accounts:sendOobCode",
                 nlohmann::json{{"requestType", "VERIFY_EMAIL"}, {"idToken", user.idToken}}.dump()),
        "accounts:sendOobCode");
    verifyEmail(email);
    return signIn(email, password);
}

} // namespace quillory::testsupport

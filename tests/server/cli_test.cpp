// The command line as people and scripts meet it: --version, --help, mistakes, and what stops a
// server from starting.
#include "local_server.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using quillory::testsupport::LocalServer;
using quillory::testsupport::LocalServerOptions;
namespace fs = std::filesystem;

namespace {

// Runs the quillory-server program as a child process and checks its exit code and what it prints.
// Each run goes through the shell, with both output streams gathered into one text. Where a clash
// is needed, a LocalServer is started first and the second process is pointed at its port or data
// folder. In these tests a mistake in the arguments exits with 2 and a failed start with 1.
struct Outcome
{
    int code;
    std::string output; // stdout and stderr
};

Outcome run(const std::string &arguments)
{
    const char *dir = std::getenv("QUILLORY_BIN_DIR");
    // The shell splits the arguments, so a path in them must hold no spaces or special characters.
    // Stdin is at its end from the start.
    std::string command =
        std::string(dir ? dir : ".") + "/quillory-server " + arguments + " </dev/null 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    Outcome r{-1, {}};
    std::array<char, 4096> buffer;
    // Reads until the pipe is closed, so a command that starts a server and keeps running would
    // hold the test here.
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        r.output.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    // -1 means that the shell was ended by a signal and there is no exit code.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(CommandLine, VersionAndHelp)
{
    Outcome version = run("--version");
    EXPECT_EQ(version.code, 0);
    // rfind with position 0 matches only at the very start of the output.
    EXPECT_EQ(version.output.rfind("quillory-server ", 0), 0u) << version.output;
    Outcome help = run("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.output.find("Usage: quillory-server --data DIR"), std::string::npos);
    EXPECT_NE(help.output.find("paste_limit = 20"), std::string::npos);
}

TEST(CommandLine, MistakesExitWithAReason)
{
    struct Case
    {
        const char *arguments;
        int code;
        const char *says;
    } cases[] = {
        {"", 2, "--data DIR is required"},
        {"--data /tmp/x --frobnicate", 2, "unknown argument --frobnicate"},
        {"--data /tmp/x --listen 127.0.0.1", 2, "--listen takes HOST:PORT"},
        {"--data /tmp/x --listen 127.0.0.1:99999", 2, "not a port"},
        {"--data /tmp/x --config /nonexistent.ini", 2, "cannot read config file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome r = run(c.arguments);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

// A backup into the data folder itself would be lost at the server's next start: refused, and
// nothing written there.
TEST(CommandLine, BackupInsideTheDataFolderIsRefused)
{
    LocalServer server;
    // The last path resolves to the same folder as the first, with dots in the way.
    for (const char *inside : {"/backup", "/tmp/backup", "/./objects/../backup"}) {
        SCOPED_TRACE(inside);
        std::string to = server.dataDir() + inside;
        Outcome r = run("backup --data " + server.dataDir() + " --to " + to);
        EXPECT_NE(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("inside the data folder"), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(to));
    }
    // A sibling of the data folder, sharing its parent, is accepted, even while the server runs.
    fs::path outside = fs::path(server.dataDir()).parent_path() / "backup-outside";
    Outcome r = run("backup --data " + server.dataDir() + " --to " + outside.string());
    EXPECT_EQ(r.code, 0) << r.output;
    fs::remove_all(outside);
}

TEST(CommandLine, APortOrDataFolderInUseStopsTheStart)
{
    fs::path dir = fs::temp_directory_path() / ("quillory-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    LocalServerOptions options;
    options.dataDir = (dir / "data").string();
    LocalServer server(options);

    // A data folder of its own leaves the port as the only clash.
    Outcome samePort = run("--data " + (dir / "other").string() +
                           " --listen 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(samePort.code, 1);
    EXPECT_NE(samePort.output.find("cannot listen on 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos)
        << samePort.output;

    // Port 0 lets the system choose a free port, so only the data folder clashes.
    Outcome sameData = run("--data " + options.dataDir + " --listen 127.0.0.1:0");
    EXPECT_EQ(sameData.code, 1);
    EXPECT_NE(sameData.output.find("another quillory-server is using"), std::string::npos)
        << sameData.output;
    server.stop();
    fs::remove_all(dir);
}

} // namespace

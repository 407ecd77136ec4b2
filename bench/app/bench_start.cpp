// Start-up time of the program, from exec to its window mapped on the X server, against a bare Qt
// Quick window (bare_quick_window) measured in the same run.
//
//   bench/app/run_bench_start.sh [build dir] [rounds] [--trace] [--against DIR] [--shots DIR]
//
// The script gives this program what it needs: an Xvfb as DISPLAY, a D-Bus session with an
// unlocked keyring, and a network namespace of its own (the program talks to its built-in
// address, 127.0.0.1:8484, where this program starts quillory-server).
//
// Each round starts, one after the other, the bare window, the bare window held back until it has
// drawn its first frame (as the program's host holds its window back), the program signed out and
// the program signed in (a session kept in the keychain, which the program resumes against the
// server). The clock starts just before fork(); the round ends when the X server reports a
// MapNotify for a top-level window of at least 200x200 (the tray icon's window is smaller), heard
// through SubstructureNotify on the root window; no polling. There is no window manager, so Qt's
// top-level windows are children of the root. The process is then ended by its PID.
//
// --trace: prints each start's exec and map times on the steady clock (CLOCK_MONOTONIC), against
// which marks the program prints can be lined up.
// --against DIR: also starts DIR/quillory (another build of the program, e.g. an earlier commit's
// bin folder copied aside), signed out and signed in, in the same rounds.
// --shots DIR: after the last round of each kind the window is left for 3 s and the screen saved
// as DIR/<kind>.png (imagemagick's import), to check what the start shows.
#include "local_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quillory::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kService[] = "Quillory";
constexpr char kSessionKey[] = "session";

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double micros(Clock::time_point t)
{
    return double(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The keychain's entry of the kept sign-in session: read, written, removed, waiting for the job.
std::optional<QString> readSession()
{
    QKeychain::ReadPasswordJob job(kService);
    job.setAutoDelete(false);
    job.setKey(kSessionKey);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData();
}

bool writeSession(const std::optional<QString> &value)
{
    std::unique_ptr<QKeychain::Job> job;
    if (value) {
        auto *write = new QKeychain::WritePasswordJob(kService);
        write->setTextData(*value);
        job.reset(write);
    } else {
        job.reset(new QKeychain::DeletePasswordJob(kService));
    }
    job->setAutoDelete(false);
    job->setKey(kSessionKey);
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    return job->error() == QKeychain::NoError ||
           (!value && job->error() == QKeychain::EntryNotFound);
}

// Starts `program` and returns the milliseconds until its main window is mapped, or -1 when it
// ended (or 60 s passed) first. The process is left running; `pid` names it.
double timeToMap(Display *display, const std::string &program, const std::string &argument,
                 const std::string &home, const std::string &log, bool trace, pid_t *pid)
{
    const Window root = DefaultRootWindow(display);
    // Events from an earlier round are of no interest.
    XSync(display, True);
    // The child would write this process's buffered output again.
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    *pid = fork();
    if (*pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        std::freopen(log.c_str(), "a", stdout);
        std::freopen(log.c_str(), "a", stderr);
        execl(program.c_str(), program.c_str(), argument.empty() ? nullptr : argument.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const int fd = ConnectionNumber(display);
    while (Clock::now() - start < std::chrono::seconds(60)) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect)
                continue;
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, event.xmap.window, &attributes) &&
                attributes.width >= 200 && attributes.height >= 200) {
                const Clock::time_point mapped = Clock::now();
                if (trace)
                    std::printf("trace: exec at %.1f ms, mapped at %.1f ms (steady clock)\n",
                                micros(start) / 1e3, micros(mapped) / 1e3);
                return std::chrono::duration<double, std::milli>(mapped - start).count();
            }
        }
        int status = 0;
        if (waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = 0;
            return -1;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    return -1;
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 8;
    std::string shots;
    bool trace = false;
    std::string against;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--trace")
            trace = true;
        else if (arg == "--shots" && i + 1 < argc)
            shots = argv[++i];
        else if (arg == "--against" && i + 1 < argc)
            against = argv[++i];
    }
    const std::string bin = qEnvironmentVariable("QUILLORY_BIN_DIR").toStdString();
    const std::string benchBin = QCoreApplication::applicationDirPath().toStdString();
    const std::string logDir = qEnvironmentVariable("QUILLORY_BENCH_LOGS", "/tmp").toStdString();
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "No X display\n");
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    LocalServerOptions options;
    options.port = 8484;
    options.listenPort = 8485;
    options.logFile = logDir + "/bench_start_server.log";
    LocalServer server(options);
    const TestUser user = server.createVerifiedUser("start@example.com", "Secret-pass1");
    const QString session =
        QStringLiteral(R"({"refreshToken":"%1","uid":"%2","email":"%3"})")
            .arg(QString::fromStdString(user.refreshToken), QString::fromStdString(user.localId),
                 QString::fromStdString(user.email));
    if (!writeSession(session)) {
        std::fprintf(stderr, "The keychain cannot be written: is a keyring unlocked?\n");
        return 1;
    }
    // The kept session as the program leaves it, put back before each signed-in start.
    std::optional<QString> kept = session;

    struct Kind
    {
        std::string name;
        std::string program;
        bool signedIn;
        std::string argument;
    };
    std::vector<Kind> kinds{{"bare", benchBin + "/bare_quick_window", false},
                            {"bare-first-frame", benchBin + "/bare_quick_window", false,
                             "--after-first-frame"},
                            {"signed-out", bin + "/quillory", false},
                            {"signed-in", bin + "/quillory", true}};
    if (!against.empty()) {
        kinds.push_back({"against-signed-out", against + "/quillory", false});
        kinds.push_back({"against-signed-in", against + "/quillory", true});
    }
    // A home of its own for each kind; the signed-in ones have the signed-in flag set, as a
    // sign-in leaves it. The keychain is the session's one: the kept session is written or
    // removed before each start.
    const QString homes = qEnvironmentVariable("HOME");
    for (const Kind &kind : kinds) {
        const QString home = homes + "/" + QString::fromStdString(kind.name);
        QDir(home).mkpath(".config/Quillory");
        if (!kind.signedIn)
            continue;
        QFile flag(home + "/.config/Quillory/preferences.ini");
        if (!flag.open(QIODevice::WriteOnly) || flag.write("[General]\nloggedIn=true\n") < 0) {
            std::fprintf(stderr, "Cannot write %s\n", qPrintable(flag.fileName()));
            return 1;
        }
    }
    std::map<std::string, std::vector<double>> times;
    std::printf("load average before: %s\n", loadAverage().c_str());
    // One round of each first, not counted: caches warm, the program's files written.
    for (int round = -1; round < rounds; ++round) {
        for (const Kind &kind : kinds) {
            if (kind.program.find("quillory") != std::string::npos) {
                if (!writeSession(kind.signedIn ? kept : std::nullopt)) {
                    std::fprintf(stderr, "The keychain cannot be written\n");
                    return 1;
                }
            }
            pid_t pid = 0;
            const double ms =
                timeToMap(display, kind.program, kind.argument,
                          homes.toStdString() + "/" + kind.name,
                          logDir + "/bench_start_" + kind.name + ".log", trace, &pid);
            if (ms < 0) {
                std::fprintf(stderr, "%s: no window (see %s/bench_start_%s.log)\n",
                             kind.name.c_str(), logDir.c_str(), kind.name.c_str());
                stop(pid);
                return 1;
            }
            // Long enough for the launch sequence to end, so the next start is a normal one.
            const bool last = round == rounds - 1;
            usleep(last && !shots.empty() ? 3'000'000 : 1'500'000);
            if (last && !shots.empty())
                QProcess::execute(
                    "import",
                    {"-window", "root", QString::fromStdString(shots + "/" + kind.name + ".png")});
            stop(pid);
            if (kind.signedIn)
                if (const auto now = readSession())
                    kept = now;
            if (round >= 0) {
                times[kind.name].push_back(ms);
                std::printf("round %d %-18s %7.1f ms\n", round, kind.name.c_str(), ms);
                std::fflush(stdout);
            }
        }
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    const double bare = median(times["bare"]);
    const double bareFirstFrame = median(times["bare-first-frame"]);
    for (const Kind &kind : kinds)
        std::printf("%-18s median %7.1f ms  ratio to bare %.2f, to bare-first-frame %.2f\n",
                    kind.name.c_str(), median(times[kind.name]), median(times[kind.name]) / bare,
                    median(times[kind.name]) / bareFirstFrame);
    XCloseDisplay(display);
    return 0;
}

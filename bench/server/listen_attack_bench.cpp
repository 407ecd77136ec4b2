// What the attacks on the Listen port cost a real quillory-server: its resident memory (and CPU
// time) before and after each, on one connection each unless said otherwise:
//   reset     HEADERS + RST_STREAM in a loop for SECONDS (and whether GOAWAY came)
//   flood     a header block that never ends: CONTINUATION frames until 16 MiB are sent or the
//             server refuses; memory while the connection is held, and after it is closed
//   header    one 1 MiB header field in 1 KiB CONTINUATION frames: the server's CPU seconds
//   unread    10 listens that never read (window 0) on an account with 3 pastes of 600 kB,
//             then 30 targets added on each: memory held
//   idle      200 connections that send the preface and SETTINGS only: how many are still open
//             after the idle timeout (set to 2 s here)
//
//   bench_listen_attack [SECONDS]   (QUILLORY_BIN_DIR names the server's folder)
//
// On the 15-core machine (shared), gRPC 1.51's server before, libnghttp2 after:
//   reset   34,100 streams, no GOAWAY, +369 MB    ->  GOAWAY, +0.2 MB
//   flood   16 MiB taken, +98 MB, +123 MB closed  ->  GOAWAY after 8 frames, +4 kB
//   header  1 MiB taken, the call answered        ->  GOAWAY after 12 kB
//   unread  +523 MB held                          ->  +20 MB held (peak +25 MB)
//   idle    200 of 200 still open                 ->  0 of 200
#include "h2_wire.h"
#include "listen_stream.h"
#include "server_client.h"

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

using namespace quillory::servertest;
using quillory::testsupport::LocalServerOptions;

namespace {

const std::string kPath = "/google.firestore.v1.Firestore/Listen";

long statusKb(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

int listenPort(const LocalServer &server)
{
    return std::stoi(server.listenTarget().substr(10));
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    LocalServerOptions options;
    options.extraConfig = "[listen]\nlisten_idle_timeout_seconds = 2\n";
    LocalServer server(options);
    pid_t pid = server.pid();
    int port = listenPort(server);
    settle();
    std::cout << "server at start: " << statusKb(pid, "VmRSS") << " kB\n";

    { // reset
        long before = statusKb(pid, "VmRSS");
        h2::Client raw(port);
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint32_t id = 1;
        bool goaway = false, closed = false;
        while (std::chrono::steady_clock::now() < end && !goaway && !closed) {
            std::string batch;
            for (int i = 0; i < 100; ++i, id += 2) {
                batch += h2::frame(h2::kHeaders, h2::kEndHeaders, id, h2::requestBlock(kPath));
                batch += h2::frame(h2::kRstStream, 0, id, h2::u32(8));
            }
            closed = !raw.send(batch);
            while (raw.readable()) {
                auto f = raw.read();
                if (!f) {
                    closed = true;
                    break;
                }
                goaway = goaway || f->type == h2::kGoaway;
            }
        }
        settle();
        std::cout << "reset: " << id / 2 << " streams reset in " << seconds << " s; GOAWAY "
                  << (goaway ? "sent" : "never sent") << "; memory +"
                  << statusKb(pid, "VmRSS") - before << " kB\n";
    }
    settle();

    { // flood
        long before = statusKb(pid, "VmRSS");
        size_t sent = 0;
        {
            h2::Client raw(port);
            std::string block = h2::requestBlock(kPath);
            raw.send(h2::frame(h2::kHeaders, 0, 1, block));
            std::string pad;
            for (int i = 0; pad.size() < 15000; ++i) {
                pad += h2::literal("x-pad-" + std::to_string(i), std::string(900, 'p'));
            }
            std::string frame = h2::frame(h2::kContinuation, 0, 1, pad);
            while (sent < (16u << 20) && raw.send(frame)) {
                sent += pad.size();
            }
            settle();
            std::cout << "flood: " << sent / 1024 << " kB of header block sent; memory +"
                      << statusKb(pid, "VmRSS") - before << " kB while held, ";
        }
        settle();
        std::cout << "+" << statusKb(pid, "VmRSS") - before << " kB after the close\n";
    }

    { // header
        double before = cpuSeconds(pid);
        h2::Client raw(port);
        std::string block =
            h2::requestBlock(kPath) + h2::literal("x-large", std::string(1 << 20, 'v'));
        raw.send(h2::frame(h2::kHeaders, 0, 1, block.substr(0, 1024)));
        size_t at = 1024;
        for (; at < block.size(); at += 1024) {
            bool last = at + 1024 >= block.size();
            if (!raw.send(h2::frame(h2::kContinuation, last ? h2::kEndHeaders : 0, 1,
                                    block.substr(at, 1024)))) {
                break;
            }
        }
        auto answer = raw.readUntil([](const h2::Frame &f) {
            return f.type == h2::kGoaway ||
                   (f.stream == 1 && (f.type == h2::kRstStream || f.type == h2::kHeaders));
        });
        std::cout << "header: " << std::min(at, block.size()) / 1024 << " kB sent; answer "
                  << (!answer                          ? "none (closed)"
                      : answer->type == h2::kGoaway    ? "GOAWAY"
                      : answer->type == h2::kRstStream ? "RST_STREAM"
                                                       : "the call taken (HEADERS)")
                  << "; server CPU " << cpuSeconds(pid) - before << " s\n";
    }
    settle();

    { // unread
        Client c(server);
        TestUser user = c.readyUser();
        for (int i = 0; i < 3; ++i) {
            c.pasteText(user, std::string(600'000, 'A' + i));
        }
        settle();
        long before = statusKb(pid, "VmRSS");
        std::vector<std::unique_ptr<h2::Client>> clients;
        for (int n = 0; n < 10; ++n) {
            auto raw =
                std::make_unique<h2::Client>(port, h2::settings({{h2::kInitialWindowSize, 0}}));
            raw->send(
                h2::frame(h2::kHeaders, h2::kEndHeaders, 1,
                          h2::requestBlock(kPath, {{"authorization", "Bearer " + user.idToken}})));
            for (int t = 1; t <= 30; ++t) {
                v1::ListenRequest add;
                add.set_database(kDatabase);
                *add.mutable_add_target() = newestPastes(user.localId, t, 3);
                raw->send(h2::frame(h2::kData, 0, 1, h2::message(add.SerializeAsString())));
                v1::ListenRequest remove;
                remove.set_database(kDatabase);
                remove.set_remove_target(t);
                raw->send(h2::frame(h2::kData, 0, 1, h2::message(remove.SerializeAsString())));
            }
            clients.push_back(std::move(raw));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::cout << "unread: 10 listens x 30 add/remove on 1.8 MB of pastes: memory +"
                  << statusKb(pid, "VmRSS") - before << " kB while held\n";
    }
    settle();

    { // idle
        std::vector<std::unique_ptr<h2::Client>> clients;
        for (int n = 0; n < 200; ++n) {
            clients.push_back(std::make_unique<h2::Client>(port));
        }
        std::this_thread::sleep_for(std::chrono::seconds(4));
        int open = 0;
        for (auto &c : clients) {
            bool closed = false;
            while (c->readable()) {
                auto f = c->read();
                if (!f) {
                    closed = true;
                    break;
                }
            }
            open += closed ? 0 : 1;
        }
        std::cout << "idle: " << open << " of 200 connections without a stream still open after "
                  << "twice the idle timeout\n";
    }
    std::cout << "server at the end: " << statusKb(pid, "VmRSS") << " kB (peak "
              << statusKb(pid, "VmHWM") << " kB)\n";
    return 0;
}

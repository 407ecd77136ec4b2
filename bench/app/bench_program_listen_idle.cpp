// What an idle live listen costs the program: CPU time and context switches of this process
// (the plug-ins' thread, gRPC's threads) over a quiet period with a live listen, and with the
// same listen holding the account's settings document too, against the same period with the
// same plug-ins signed in and no listen, measured in the same run.
//
//   build/bin/bench_program_listen_idle [seconds=60]
//
// quillory-server runs on loopback (its default heartbeat every 30 s); nothing is written while
// measuring. Figures go in the issue note.
#include "firebase_plugins.h"
#include "local_server.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using namespace quillory;
using nlohmann::json;
namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;

namespace {

// CPU time, user and system together, and context switches, voluntary and involuntary together.
// now() fills it with totals since the process started, idleFor() with the difference of two such
// totals.
struct Usage
{
    double cpuMs = 0;
    long switches = 0;
};

Usage now()
{
    // RUSAGE_SELF takes in every thread of this process but no child process.
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    // Seconds and microseconds to milliseconds: 1 s and 250000 µs give 1250.0.
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(r.ru_utime) + ms(r.ru_stime), r.ru_nvcsw + r.ru_nivcsw};
}

// Runs the event loop for `ms` rather than sleeping, so that timers and queued calls on this
// thread are still handled meanwhile.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Tests `pred` before the first spin, so a condition that already holds costs no wait. Otherwise
// it tries again every 100 ms, 600 times at most, which is about 60 s, then throws "no <what>".
template <typename Pred> void waitUntil(Pred pred, const char *what)
{
    for (int i = 0; i < 600 && !pred(); ++i)
        spin(100);
    if (!pred())
        throw std::runtime_error(std::string("no ") + what);
}

// The totals only grow, so the cost of the period is the reading after it less the one before.
Usage idleFor(int seconds)
{
    const Usage before = now();
    spin(seconds * 1000);
    const Usage after = now();
    return {after.cpuMs - before.cpuMs, after.switches - before.switches};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    testsupport::LocalServer server;
    server.createVerifiedUser("idle@example.com", "idle-password");

    engine::Messenger messenger;
    firebase::registerFirebasePlugins(&messenger);
    int live = 0;
    messenger.setMethodHandler(
        firestore::kEventsChannel,
        [&](const std::string &method, const json &args, engine::MethodReply reply) {
            if (method == firestore::kListenState &&
                args.value(firestore::kState, "") == firestore::kLive)
                ++live;
            reply.success();
        });
    auto call = [&](const char *channel, const char *method, json args) {
        std::optional<engine::MethodResponse> answer;
        messenger.invokeMethod(channel, method, std::move(args),
                               [&](const engine::MethodResponse &r) { answer = r; });
        waitUntil([&] { return answer.has_value(); }, "answer");
        if (!answer->ok)
            throw std::runtime_error(method + (": " + answer->message));
        return answer->value;
    };
    call(core::kChannel, core::kInitializeApp,
         {{core::kApiKey, server.apiKey()},
          {core::kProjectId, server.projectId()},
          {core::kServiceOrigin, server.origin()},
          {core::kListenOrigin, "http://" + server.listenTarget()}});
    const json user =
        call(auth::kChannel, auth::kSignInWithEmailAndPassword,
             {{auth::kEmail, "idle@example.com"}, {auth::kPassword, "idle-password"}});
    const std::string uid = user[auth::kUser][auth::kUid];

    const Usage without = idleFor(seconds);
    call(firestore::kChannel, firestore::kListen,
         {{firestore::kCollectionPath, "users/" + uid + "/pastes"},
          {firestore::kOrderBy, "postDate"},
          {firestore::kDescending, true},
          {firestore::kLimit, 1}});
    waitUntil([&] { return live > 0; }, "live listen");
    const Usage with = idleFor(seconds);
    // The same listen with the account's settings document as a second target.
    call(firestore::kChannel, firestore::kListen,
         {{firestore::kCollectionPath, "users/" + uid + "/pastes"},
          {firestore::kOrderBy, "postDate"},
          {firestore::kDescending, true},
          {firestore::kLimit, 1},
          {firestore::kDocumentPath, "users/" + uid}});
    waitUntil([&] { return live > 1; }, "live listen of both targets");
    const Usage withSettings = idleFor(seconds);

    std::printf("idle %d s without a listen: %.1f ms CPU, %ld context switches\n", seconds,
                without.cpuMs, without.switches);
    std::printf("idle %d s with a live listen: %.1f ms CPU, %ld context switches\n", seconds,
                with.cpuMs, with.switches);
    std::printf("idle %d s with the settings document too: %.1f ms CPU, %ld context switches\n",
                seconds, withSettings.cpuMs, withSettings.switches);
    std::printf("the listen's share: %.1f ms CPU per minute (%.1f with the settings document)\n",
                (with.cpuMs - without.cpuMs) * 60.0 / seconds,
                (withSettings.cpuMs - without.cpuMs) * 60.0 / seconds);
    return 0;
}

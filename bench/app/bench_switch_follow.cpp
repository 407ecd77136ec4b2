// How long a switch moved on one computer takes to reach another one's live listen of the
// account's settings document: two sets of plug-ins in this process (two messengers, as two
// computers), signed in to one account of a quillory-server on loopback. A listens to the
// account's pastes and settings document; each round B writes autoPaste (alternating) with
// updateField, and the round ends when A's listen reports the document with that value. Timed
// from just before B's call, so the figure holds B's write too.
//
//   build/bin/bench_switch_follow [rounds=50]
//
// Figures go in the issue note, never into tests.
#include "firebase_plugins.h"
#include "local_server.h"
#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace quillory;
using nlohmann::json;
namespace core = contract::firebase_core;
namespace auth = contract::firebase_auth;
namespace firestore = contract::cloud_firestore;

namespace {

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Pred> void waitUntil(Pred pred, const char *what)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (!pred())
        throw std::runtime_error(std::string("no ") + what);
}

struct Computer
{
    engine::Messenger messenger;
    std::vector<json> documents;
    int live = 0;

    Computer()
    {
        firebase::registerFirebasePlugins(&messenger);
        messenger.setMethodHandler(
            firestore::kEventsChannel,
            [this](const std::string &method, const json &args, engine::MethodReply reply) {
                if (method == firestore::kListenDocument)
                    documents.push_back(args[firestore::kDocument]);
                else if (method == firestore::kListenState &&
                         args.value(firestore::kState, "") == firestore::kLive)
                    ++live;
                reply.success();
            });
    }

    json call(const char *channel, const char *method, json args)
    {
        std::optional<engine::MethodResponse> answer;
        messenger.invokeMethod(channel, method, std::move(args),
                               [&](const engine::MethodResponse &r) { answer = r; });
        waitUntil([&] { return answer.has_value(); }, "answer");
        if (!answer->ok)
            throw std::runtime_error(method + (": " + answer->message));
        return answer->value;
    }
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    testsupport::LocalServer server;
    server.createVerifiedUser("switch@example.com", "switch-password");

    Computer a;
    Computer b;
    std::string uid;
    for (Computer *c : {&a, &b}) {
        c->call(core::kChannel, core::kInitializeApp,
                {{core::kApiKey, server.apiKey()},
                 {core::kProjectId, server.projectId()},
                 {core::kServiceOrigin, server.origin()},
                 {core::kListenOrigin, "http://" + server.listenTarget()}});
        const json user =
            c->call(auth::kChannel, auth::kSignInWithEmailAndPassword,
                    {{auth::kEmail, "switch@example.com"}, {auth::kPassword, "switch-password"}});
        uid = user[auth::kUser][auth::kUid];
    }
    const std::string path = "users/" + uid;
    b.call(firestore::kChannel, firestore::kSetDocument,
           {{firestore::kPath, path},
            {firestore::kFields,
             {{"storageUsed", 0}, {"autoPaste", false}, {"autoDeleteWhenFull", true}}}});
    a.call(firestore::kChannel, firestore::kListen,
           {{firestore::kCollectionPath, path + "/pastes"},
            {firestore::kOrderBy, "postDate"},
            {firestore::kDescending, true},
            {firestore::kLimit, 1},
            {firestore::kDocumentPath, path}});
    waitUntil([&] { return a.live > 0 && !a.documents.empty(); }, "live listen");

    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const bool value = i % 2 == 0;
        const std::size_t before = a.documents.size();
        QElapsedTimer t;
        t.start();
        b.call(firestore::kChannel, firestore::kUpdateField,
               {{firestore::kPath, path},
                {firestore::kField, "autoPaste"},
                {firestore::kValue, value}});
        waitUntil(
            [&] {
                return a.documents.size() > before &&
                       a.documents.back()[firestore::kFields].value("autoPaste", !value) == value;
            },
            "document");
        ms.push_back(t.nsecsElapsed() / 1e6);
        spin(50);
    }
    std::printf(
        "switch moved on B until A's listen told it, %d rounds: median %.1f ms, p90 %.1f ms, "
        "max %.1f ms\n",
        rounds, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 1.0));
    return 0;
}

// One busy account against another's changes: starts a real quillory-server, gives account A 19
// large pastes (976 kB of Base64 each by default, about the most one may hold) and 10 listens of
// its newest 100, and lets A paste 100 small texts in about 3 s (each deleting its oldest when
// full). Meanwhile account B, with one listen, pastes every 300 ms; the figures are how long B's
// own change takes to reach B's listen, and how much of the server's CPU the burst took.
//
//   bench_listen_fairness [PASTE_KB]
//   (QUILLORY_BIN_DIR names the server's folder)
#include "firestore_listen.grpc.pb.h"
#include "http_client.h"
#include "local_server.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace v1 = google::firestore::v1;
using quillory::testsupport::LocalServer;
using quillory::testsupport::TestUser;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// User plus system CPU time the process has used since it started, in seconds. It is a running
// total, so main takes one reading before the burst and one after and subtracts. The process must
// still exist: with an empty text, substr would throw.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field, the command name in parentheses, may itself hold spaces or brackets.
    // Parsing therefore starts two characters past the last ')', and the first word read is field
    // 3, which is why the loop counts from 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) { // utime, stime
            ticks += std::stol(field);
        }
    }
    // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks give 2.5 s.
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends a JSON body and returns the answer's "pasteId", or an empty string when the answer is not
// a JSON object or has no such member. The path picks the verb: document paths under /v1/ are
// patched, function paths are posted.
std::string post(const LocalServer &server, const std::string &path, const std::string &token,
                 const json &body)
{
    static const bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
    auto r = quillory::testsupport::httpRequest(
        server.port(), path.rfind("/v1/", 0) == 0 ? "PATCH" : "POST", path,
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, body.dump());
    if (verbose && r.status != 200) {
        std::fprintf(stderr, "%d %s\n", r.status, r.body.c_str());
    }
    // The false turns exceptions off: a malformed body gives a discarded value, which is_object()
    // rejects.
    json answer = json::parse(r.body, nullptr, false);
    return answer.is_object() ? answer.value("pasteId", "") : "";
}

std::string pasteText(const LocalServer &server, const TestUser &user, const std::string &text)
{
    return post(server, "/" + server.projectId() + "/" + server.region() + "/pasteText",
                user.idToken, {{"textContent", text}, {"expireDate", 1900000000000.0}});
}

// Turns on autoDeleteWhenFull, so that a full account drops old pastes during the burst instead of
// refusing new ones. The answer is not checked.
void settings(const LocalServer &server, const TestUser &user)
{
    post(server,
         "/v1/projects/" + server.projectId() + "/databases/(default)/documents/users/" +
             user.localId,
         user.idToken,
         {{"fields",
           {{"storageUsed", {{"doubleValue", 0.0}}},
            {"autoPaste", {{"booleanValue", false}}},
            {"autoDeleteWhenFull", {{"booleanValue", true}}}}}});
}

// A listen that reads on its own thread and notes when each paste first arrives.
class Listen
{
public:
    // Sends the one add-target request and returns without waiting for an answer. The reader
    // thread starts only after that write and captures this, so the object must stay at its
    // address.
    Listen(const LocalServer &server, const TestUser &user, int limit)
    {
        channel_ = grpc::CreateChannel(server.listenTarget(), grpc::InsecureChannelCredentials());
        stub_ = v1::Firestore::NewStub(channel_);
        context_.AddMetadata("authorization", "Bearer " + user.idToken);
        stream_ = stub_->Listen(&context_);
        v1::ListenRequest request;
        request.set_database("projects/" + server.projectId() + "/databases/(default)");
        auto *target = request.mutable_add_target();
        target->set_target_id(1);
        auto *query = target->mutable_query();
        query->set_parent(request.database() + "/documents/users/" + user.localId);
        auto *q = query->mutable_structured_query();
        q->add_from()->set_collection_id("pastes");
        auto *order = q->add_order_by();
        order->mutable_field()->set_field_path("postDate");
        order->set_direction(v1::StructuredQuery::DESCENDING);
        q->mutable_limit()->set_value(limit);
        stream_->Write(request);
        reader_ = std::thread([this] {
            v1::ListenResponse r;
            while (stream_->Read(&r)) {
                if (r.has_document_change()) {
                    const std::string &name = r.document_change().document().name();
                    std::lock_guard lock(mutex_);
                    // The key is the last segment of the document name, the id that pasteText
                    // returns: ".../pastes/abc" is stored as "abc". emplace leaves an existing
                    // entry alone, so a later change to the same paste doesn't move its first
                    // arrival time.
                    arrived_.emplace(name.substr(name.rfind('/') + 1), Clock::now());
                }
            }
        });
    }
    ~Listen()
    {
        // Cancelling makes the blocked Read return false, which ends the reader's loop. Without
        // it, join could wait forever on an open stream.
        context_.TryCancel();
        reader_.join();
    }
    // Empty until the reader thread has seen the paste; main polls it.
    std::optional<Clock::time_point> arrival(const std::string &id)
    {
        std::lock_guard lock(mutex_);
        auto found = arrived_.find(id);
        return found == arrived_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<v1::Firestore::Stub> stub_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<v1::ListenRequest, v1::ListenResponse>> stream_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrived_;
    std::thread reader_;
};

} // namespace

int main(int argc, char **argv)
{
    const size_t pasteBytes = (argc > 1 ? std::stoul(argv[1]) : 976) * 1024;
    LocalServer server;
    TestUser a = server.createVerifiedUser("busy@example.com", "bench-password");
    TestUser b = server.createVerifiedUser("quiet@example.com", "bench-password");
    settings(server, a);
    settings(server, b);
    for (int i = 0; i < 19; ++i) {
        // Each paste repeats one letter, 'A' to 'S', which keeps it within the Base64 alphabet and
        // makes the 19 texts differ.
        std::string text(pasteBytes, static_cast<char>('A' + i));
        if (pasteText(server, a, text).empty()) {
            std::fprintf(stderr, "paste %d refused\n", i);
            return 1;
        }
    }
    // The listens are declared after the server, so they are destroyed first and cancel their
    // streams while it still exists.
    std::vector<std::unique_ptr<Listen>> busy;
    for (int i = 0; i < 10; ++i) {
        busy.push_back(std::make_unique<Listen>(server, a, 100));
    }
    Listen quiet(server, b, 1);
    // The constructors don't wait for a first snapshot; this pause gives the large initial results
    // time to go out before the CPU reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    double cpuBefore = cpuSeconds(server.pid());
    auto start = Clock::now();
    std::thread burst([&] {
        for (int i = 0; i < 100; ++i) {
            pasteText(server, a, "c21hbGw=");
            // Deadlines count from the common start, so a slow paste doesn't shift the later ones:
            // after a 50 ms request the next follows at once.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(30 * (i + 1)));
        }
    });
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    for (int i = 0; i < 10; ++i) {
        // B pastes at 150, 450, and so on up to 2850 ms, inside A's 3 s schedule and midway
        // between multiples of 300 ms.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(300 * i + 150));
        // Taken before the request, so the wait includes the paste call itself.
        auto at = Clock::now();
        sent.emplace_back(pasteText(server, b, "cXVpZXQ="), at);
    }
    burst.join();
    std::vector<double> waits;
    for (const auto &[id, at] : sent) {
        std::optional<Clock::time_point> arrived;
        while (!(arrived = quiet.arrival(id))) {
            // The polling step doesn't blur the result, because the reader thread recorded the
            // arrival time.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waits.push_back(std::chrono::duration<double, std::milli>(*arrived - at).count());
    }
    double cpu = cpuSeconds(server.pid()) - cpuBefore;
    std::sort(waits.begin(), waits.end());
    std::printf("B's change to B's listen, paste sent to change read (10 pastes): median %.1f ms, "
                "max %.1f ms\n",
                waits[waits.size() / 2], waits.back());
    std::printf("server CPU during the burst and until B's last change: %.2f s\n", cpu);
    return 0;
}

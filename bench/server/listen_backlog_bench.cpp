// A client that never reads: starts a real quillory-server, gives an account 19 large pastes
// (976 kB of Base64 each), opens one Listen stream and sends PAIRS add/remove pairs of the
// newest-100 query on it without reading a single answer, then reports what the server's
// resident memory grew by after a few seconds. Every added target asks for the whole 18.5 MB
// result again.
//
//   bench_listen_backlog [PAIRS]
//   (PAIRS: 30 by default; QUILLORY_BIN_DIR names the server's folder)
#include "firestore_listen.grpc.pb.h"
#include "http_client.h"
#include "local_server.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace v1 = google::firestore::v1;
using quillory::testsupport::LocalServer;
using quillory::testsupport::TestUser;
using json = nlohmann::json;

namespace {

long residentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

bool pasteText(const LocalServer &server, const TestUser &user, const std::string &text)
{
    auto r = quillory::testsupport::httpRequest(
        server.port(), "POST", "/" + server.projectId() + "/" + server.region() + "/pasteText",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + user.idToken}},
        json{{"textContent", text}, {"expireDate", 1900000000000.0}}.dump());
    return r.status == 200;
}

} // namespace

int main(int argc, char **argv)
{
    const int pairs = argc > 1 ? std::stoi(argv[1]) : 30;
    LocalServer server;
    TestUser user = server.createVerifiedUser("backlog@example.com", "bench-password");
    for (int i = 0; i < 19; ++i) {
        if (!pasteText(server, user, std::string(976 * 1024, static_cast<char>('A' + i)))) {
            std::fprintf(stderr, "paste %d refused\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long before = residentKb(server.pid());

    auto channel = grpc::CreateChannel(server.listenTarget(), grpc::InsecureChannelCredentials());
    auto stub = v1::Firestore::NewStub(channel);
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + user.idToken);
    auto stream = stub->Listen(&context);
    const std::string database = "projects/" + server.projectId() + "/databases/(default)";
    // Writes until the server stops taking requests (then Write waits) or all are sent.
    std::thread writer([&] {
        for (int i = 0; i < pairs; ++i) {
            v1::ListenRequest add;
            add.set_database(database);
            auto *target = add.mutable_add_target();
            target->set_target_id(1);
            auto *query = target->mutable_query();
            query->set_parent(database + "/documents/users/" + user.localId);
            auto *q = query->mutable_structured_query();
            q->add_from()->set_collection_id("pastes");
            auto *order = q->add_order_by();
            order->mutable_field()->set_field_path("postDate");
            order->set_direction(v1::StructuredQuery::DESCENDING);
            q->mutable_limit()->set_value(100);
            v1::ListenRequest remove;
            remove.set_database(database);
            remove.set_remove_target(1);
            if (!stream->Write(add) || !stream->Write(remove)) {
                return;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long after = residentKb(server.pid());
    std::printf("%d add/remove pairs, no answer read: the server's resident memory grew by "
                "%.1f MB in 5 s\n",
                pairs, static_cast<double>(after - before) / 1024.0);
    context.TryCancel();
    writer.join();
    return 0;
}

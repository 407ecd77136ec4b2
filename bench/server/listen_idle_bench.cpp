// Memory of idle Listen streams: starts a real quillory-server, opens N listens of one account
// (each on a connection of its own, as N devices would), waits for each first snapshot, and
// reports the server's resident memory and threads before and after, per listen. The baseline,
// measured in the same run: N idle HTTP keep-alive connections to the REST port (one request
// answered on each, then silence), what the same devices cost when they poll.
//
//   bench_listen_idle [LISTENS] [shared]
//   (LISTENS: 1000 by default; QUILLORY_BIN_DIR names the server's folder)
#include "firestore_listen.grpc.pb.h"
#include "local_server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace v1 = google::firestore::v1;
using quillory::testsupport::LocalServer;
using quillory::testsupport::LocalServerOptions;

namespace {

long statusField(pid_t pid, const std::string &name)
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

struct Listen
{
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<v1::Firestore::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<v1::ListenRequest, v1::ListenResponse>> stream;
};

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? std::stoi(argv[1]) : 1000;
    // "shared": every listen on one connection, which leaves the cost of the calls alone.
    bool shared = argc > 2 && std::string(argv[2]) == "shared";
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    LocalServerOptions options;
    options.extraConfig = "[listen]\nlisten_max_per_account = " + std::to_string(count + 1) + "\n";
    LocalServer server(options);
    auto user = server.createVerifiedUser("bench@example.com", "bench-password");
    server.callFunction("pasteText", user.idToken,
                        R"({"textContent":"aGVsbG8=","expireDate":1900000000000})");

    const std::string database = "projects/demo-quillory/databases/(default)";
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
    q->mutable_limit()->set_value(1);

    auto open = [&](Listen &l) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, shared ? 0 : 1);
        l.channel = grpc::CreateCustomChannel(server.listenTarget(),
                                              grpc::InsecureChannelCredentials(), args);
        l.stub = v1::Firestore::NewStub(l.channel);
        l.context.AddMetadata("authorization", "Bearer " + user.idToken);
        l.stream = l.stub->Listen(&l.context);
        l.stream->Write(add);
        v1::ListenResponse r;
        for (int i = 0; i < 4; ++i) { // ADD, the paste, CURRENT, the snapshot marker
            if (!l.stream->Read(&r)) {
                std::cerr << "listen ended: " << l.stream->Finish().error_message() << "\n";
                std::exit(1);
            }
        }
    };

    // One listen first, so the server's one-off costs (gRPC's threads, the first connection)
    // are in the baseline.
    std::vector<Listen> listens(static_cast<size_t>(count) + 1);
    open(listens[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long rssBefore = statusField(server.pid(), "VmRSS");
    long threadsBefore = statusField(server.pid(), "Threads");
    for (int i = 1; i <= count; ++i) {
        open(listens[static_cast<size_t>(i)]);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rssAfter = statusField(server.pid(), "VmRSS");
    long threadsAfter = statusField(server.pid(), "Threads");
    std::printf("listens: %d\nserver RSS: %ld kB with 1 listen, %ld kB with %d (+%ld kB)\n"
                "per idle listen: %.1f kB\nserver threads: %ld, then %ld\n",
                count, rssBefore, rssAfter, count + 1, rssAfter - rssBefore,
                double(rssAfter - rssBefore) / count, threadsBefore, threadsAfter);

    // The baseline: as many idle keep-alive connections on the REST port.
    long restBefore = statusField(server.pid(), "VmRSS");
    std::vector<int> sockets;
    const std::string get = "GET /v1/projects/demo-quillory/databases/(default)/documents/users/x "
                            "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) {
            std::cerr << "cannot open connection " << i << "\n";
            return 1;
        }
        char answer[4096];
        if (::read(fd, answer, sizeof answer) <= 0) { // the 403's head and body: one read
            std::cerr << "no answer on connection " << i << "\n";
            return 1;
        }
        sockets.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long restAfter = statusField(server.pid(), "VmRSS");
    double perConnection = double(restAfter - restBefore) / count;
    std::printf("baseline, per idle HTTP keep-alive connection: %.1f kB (+%ld kB for %d)\n"
                "ratio, idle listen / idle HTTP connection: %.2f\n",
                perConnection, restAfter - restBefore, count,
                double(rssAfter - rssBefore) / count / perConnection);
    for (int fd : sockets) {
        ::close(fd);
    }
    for (auto &l : listens) {
        l.context.TryCancel();
    }
    return 0;
}

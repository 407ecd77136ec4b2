// Whole-process memory and speed of FirebaseManager::submitNewFile.
//
// Two roles, so that the measured process has no server among its children (a reaped child's
// peak would count in the figures of /usr/bin/time):
//
//   bench_submit_file serve
//       starts quillory-server with the body limit and plan raised, creates a verified user,
//       prints "<origin> <email> <password>" and runs until its standard input closes;
//   bench_submit_file sink
//       a loopback HTTP endpoint that reads each request body, throws it away and answers
//       {"pasteId":"sink"}; prints its address and runs until its standard input closes;
//   bench_submit_file upload <origin> <email> <password> <MiB> [functions base]
//       signs in, writes a file of that size, sends it once and prints the figures. A functions
//       base address (a sink that only reads the body) measures the client without the server's
//       own work.
//
// run_bench_submit_file.sh runs the upload for 0 (the baseline), 1, 16 and 100 MiB under
// /usr/bin/time -v, against the server and against the sink.
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "firebase_plugins.h"
#include "local_server.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace quillory;

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int serve()
{
    testsupport::LocalServerOptions options;
    options.bodyLimit = 512LL * 1024 * 1024;
    options.planStorage = 4LL * 1024 * 1024 * 1024;
    options.pasteLimit = 1000;
    options.logFile = "/dev/null";
    testsupport::LocalServer server(options);
    const auto user = server.createVerifiedUser("bench@example.com", "bench-password");
    std::cout << server.origin() << ' ' << user.email << ' ' << user.password << std::endl;
    // Until the driver closes our input.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

// One request at a time, which is all the upload role sends.
void answerOne(int client)
{
    std::string head;
    std::vector<char> buffer(1 << 20);
    long long length = 0;
    for (;;) {
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        head.append(buffer.data(), static_cast<size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        std::string lower = head.substr(0, end);
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = lower.find("content-length:"); at != std::string::npos)
            length = std::stoll(lower.substr(at + 15));
        length -= static_cast<long long>(head.size() - end - 4);
        break;
    }
    while (length > 0) {
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        length -= n;
    }
    const std::string body = R"({"pasteId":"sink"})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
}

int sink()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("sink");
        return 1;
    }
    std::cout << "http://127.0.0.1:" << ntohs(address.sin_port) << std::endl;
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            return 1;
        if (fds[1].revents) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0)
                return 0;
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) {
                answerOne(client);
                ::close(client);
            }
        }
    }
}

bool writeFile(const QString &path, qint64 mib)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < mib; ++i) {
        for (char &c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

int upload(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString origin = QString::fromLocal8Bit(argv[2]);
    const QString email = QString::fromLocal8Bit(argv[3]);
    const QString password = QString::fromLocal8Bit(argv[4]);
    const qint64 mib = QByteArray(argv[5]).toLongLong();

    QTemporaryDir temp;
    const QString path = temp.filePath("payload.bin");
    if (!writeFile(path, mib)) {
        std::cerr << "cannot write " << path.toStdString() << std::endl;
        return 1;
    }

    engine::Messenger messenger;
    firebase::registerFirebasePlugins(&messenger);
    FirebaseServices::setMessenger(&messenger);
    FirebaseOptions options;
    options.apiKey = "quillory-local-api-key";
    options.appId = "1:000000000000:desktop:0000000000000000";
    options.projectId = "demo-quillory";
    options.storageBucket = "demo-quillory.appspot.com";
    options.serviceOrigin = origin;
    Encrypt::configure({"TestFi11A1phabet0123456789abcdef", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"});

    FirebaseManagerSettings settings;
    settings.functionsBaseUrl =
        argc > 6 ? QString::fromLocal8Bit(argv[6]) : origin + "/demo-quillory/us-central1";
    settings.documentsDirectory = temp.filePath("Documents");

    int status = 0;
    FirebaseApp::initializeApp(options, [&](std::optional<FirebaseError> error) {
        if (error) {
            std::cerr << error->what() << std::endl;
            return app.exit(1);
        }
        FirebaseAuth::instance().signInWithEmailAndPassword(
            email, password, [&](Result<AuthUser, AuthError> user) {
                if (!user.ok()) {
                    std::cerr << user.error().what() << std::endl;
                    return app.exit(1);
                }
                // Files go sealed, under the key a sign-in makes.
                Encrypt::setFileKeyForTesting(
                    contract::file_crypto::deriveFileKey(password, user.value().uid));
                if (mib == 0)
                    return app.exit(0); // the baseline: everything but the upload
                auto *gateway = new FirebaseManager(settings, &app);
                const long before = peakRssKiB();
                auto timer = std::make_shared<QElapsedTimer>();
                timer->start();
                gateway->submitNewFile(
                    LocalFile{path}, [&, timer, before](const PasteValue &value, bool error) {
                        const double seconds = timer->nsecsElapsed() / 1e9;
                        if (error) {
                            std::cerr << "upload failed: " << std::get<QString>(value).toStdString()
                                      << std::endl;
                            status = 1;
                        } else {
                            std::printf("size_mib=%lld seconds=%.3f mib_per_s=%.1f "
                                        "peak_rss_before_kib=%ld peak_rss_after_kib=%ld\n",
                                        static_cast<long long>(mib), seconds, mib / seconds, before,
                                        peakRssKiB());
                        }
                        app.exit(status);
                    });
            });
    });
    const int code = app.exec();
    FirebaseServices::setMessenger(nullptr);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "serve")
        return serve();
    if (argc >= 2 && std::string(argv[1]) == "sink")
        return sink();
    if ((argc == 6 || argc == 7) && std::string(argv[1]) == "upload")
        return upload(argc, argv);
    std::cerr
        << "usage: bench_submit_file serve | sink\n"
           "       bench_submit_file upload <origin> <email> <password> <MiB> [functions base]\n";
    return 2;
}

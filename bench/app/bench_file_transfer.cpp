// Whole-road figures of file pastes through a local quillory-server: upload and download of the
// same file sealed (the program's path) and in the clear (the path before file encryption), and a
// plain curl GET of the same objects, in alternating rounds in one process so that every ratio
// compares figures taken under the same load.
//
//   bench_file_transfer serve
//       as bench_submit_file serve: a server with the limits raised and a verified user; prints
//       "<origin> <email> <password>" and runs until its standard input closes;
//   bench_file_transfer run <origin> <email> <password> <MiB> <rounds> [phase]
//       signs in, writes a file of that size, and runs the rounds. Without a phase every round
//       does, in turn: clear upload, sealed upload, clear download, sealed download, curl of the
//       clear object, curl of the sealed object; medians and ratios at the end, and the CPU time
//       each upload took on the UI thread and in the whole process. With a phase
//       (up-clear, up-sealed, down-clear, down-sealed) only that transfer, once, with the growth
//       of the peak resident memory it caused (run_bench_file_transfer.sh runs each in a fresh
//       process).
//   bench_file_transfer body <MiB> <rounds>
//       no server: the upload body alone, read 16 KiB at a time as the network stack reads it,
//       sealed and clear in turn; the time the reading thread spends on it.
#include "cloud/encrypt.h"
#include "cloud/expire.h"
#include "cloud/firebase_manager.h"
#include "cloud/firebase_services.h"
#include "cloud/rest_cloud_functions.h"
#include "cloud/upload_body.h"
#include "firebase_plugins.h"
#include "local_server.h"
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace quillory;
using nlohmann::json;

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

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
    options.planStorage = 64LL * 1024 * 1024 * 1024;
    options.pasteLimit = 100000;
    options.logFile = "/dev/null";
    testsupport::LocalServer server(options);
    const auto user = server.createVerifiedUser("bench@example.com", "bench-password");
    std::cout << server.origin() << ' ' << user.email << ' ' << user.password << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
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

// Runs the event loop until `done` has been called.
template <typename Start> void await(Start start)
{
    QEventLoop loop;
    bool finished = false;
    start([&] {
        finished = true;
        loop.quit();
    });
    if (!finished)
        loop.exec();
}

struct Bench
{
    QString origin;
    QString functionsBase;
    QString path;
    qint64 fileSize = 0;
    QTemporaryDir temp;
    int downloads = 0;
    // The CPU time of the last upload: on the UI thread, which feeds the network stack (what it
    // spends there the transfer waits for), and in the whole process.
    double uploadUiCpu = 0;
    double uploadCpu = 0;

    // The paste's storage path, from its document.
    QString storagePathOf(const QString &pasteId)
    {
        QString path;
        await([&](auto finished) {
            const QString uid = FirebaseAuth::instance().currentUser()->uid;
            FirebaseFirestore::instance().getDocument(
                "users/" + uid + "/pastes/" + pasteId, [&, finished](Result<DocumentSnapshot> d) {
                    if (d.ok())
                        path = QString::fromStdString(
                            d.value().fields.value("textContent", std::string()));
                    finished();
                });
        });
        return path;
    }

    // One upload, as submitNewFile sends it (sealed) or as it was sent before (clear).
    // Gives the seconds and the new paste's storage path.
    std::pair<double, QString> upload(bool sealed)
    {
        auto file = std::make_unique<QFile>(path);
        file->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const auto key = Encrypt::fileKey();
        const std::string name = sealed ? "encrypted.bin" : "payload.bin";
        std::string head =
            "{\"fileName\":\"" + name + "\",\"contentType\":" +
            (sealed ? "\"application/octet-stream\",\"encryptedName\":" +
                          json(contract::file_crypto::sealName(*key, "payload.bin").toStdString())
                              .dump()
                    : std::string("null")) +
            ",\"fileBase64\":\"";
        const std::string tail = "\",\"expireDate\":" + json(Expire::getExpireTime()).dump() + "}";
        auto body = std::make_unique<UploadBody>(QByteArray::fromStdString(head), std::move(file),
                                                 fileSize, QByteArray::fromStdString(tail),
                                                 sealed ? key : std::nullopt);
        body->open(QIODevice::ReadOnly);
        const qint64 size = body->size();
        QString pasteId;
        QElapsedTimer timer;
        timer.start();
        const double uiCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        await([&](auto finished) {
            RestCloudFunctions(functionsBase)
                .callFunction("pasteFile", std::move(body), size,
                              [&, finished](const RestCloudFunctions::FunctionResult &result) {
                                  if (!result.ok() || !result.value())
                                      std::cerr << "upload failed\n";
                                  else
                                      pasteId = QString::fromStdString(
                                          result.value()->value("pasteId", std::string()));
                                  finished();
                              });
        });
        const double seconds = timer.nsecsElapsed() / 1e9;
        uploadUiCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - uiCpu;
        uploadCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu;
        return {seconds, storagePathOf(pasteId)};
    }

    // One download through the storage plug-in, as the program fetches a paste.
    double download(const QString &storagePath, bool sealed)
    {
        const QString target = temp.filePath(QStringLiteral("down-%1.bin").arg(++downloads));
        FileDecryption decryption;
        decryption.key = Encrypt::fileKey();
        decryption.encrypted = sealed;
        QElapsedTimer timer;
        timer.start();
        await([&](auto finished) {
            FirebaseStorage::instance().downloadToFile(
                storagePath, target,
                [finished](std::optional<FirebaseError> error) {
                    if (error)
                        std::cerr << "download failed: " << error->what() << "\n";
                    finished();
                },
                decryption);
        });
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (QFileInfo(target).size() != fileSize)
            std::cerr << "download gave " << QFileInfo(target).size() << " bytes\n";
        QFile::remove(target);
        return seconds;
    }

    double curl(const QString &storagePath)
    {
        QString token;
        await([&](auto finished) {
            FirebaseAuth::instance().getIdToken([&, finished](Result<QString, AuthError> t) {
                if (t.ok())
                    token = t.value();
                finished();
            });
        });
        const QString url = origin + "/v0/b/demo-quillory.appspot.com/o/" +
                            QString::fromLatin1(QUrl::toPercentEncoding(storagePath)) +
                            "?alt=media";
        QProcess process;
        QElapsedTimer timer;
        timer.start();
        process.start("curl",
                      {"-sS", "-o", "/dev/null", "-H", "Authorization: Firebase " + token, url});
        process.waitForFinished(-1);
        return timer.nsecsElapsed() / 1e9;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bench bench;
    bench.origin = QString::fromLocal8Bit(argv[2]);
    const QString email = QString::fromLocal8Bit(argv[3]);
    const QString password = QString::fromLocal8Bit(argv[4]);
    const qint64 mib = QByteArray(argv[5]).toLongLong();
    const int rounds = QByteArray(argv[6]).toInt();
    const std::string phase = argc > 7 ? argv[7] : "";
    bench.functionsBase = bench.origin + "/demo-quillory/us-central1";
    bench.path = bench.temp.filePath("payload.bin");
    bench.fileSize = mib * 1024 * 1024;
    if (!writeFile(bench.path, mib))
        return 1;

    engine::Messenger messenger;
    firebase::registerFirebasePlugins(&messenger);
    FirebaseServices::setMessenger(&messenger);
    FirebaseOptions options;
    options.apiKey = "quillory-local-api-key";
    options.appId = "1:000000000000:desktop:0000000000000000";
    options.projectId = "demo-quillory";
    options.storageBucket = "demo-quillory.appspot.com";
    options.serviceOrigin = bench.origin;
    bool ok = false;
    await([&](auto finished) {
        FirebaseApp::initializeApp(options, [&, finished](std::optional<FirebaseError> error) {
            if (error)
                return finished();
            FirebaseAuth::instance().signInWithEmailAndPassword(
                email, password, [&, finished](Result<AuthUser, AuthError> user) {
                    ok = user.ok();
                    // A fixed key: deriving one takes 64 MiB at its peak, which would hide the
                    // growth the transfers cause.
                    contract::file_crypto::Key key{};
                    key.fill(0x42);
                    Encrypt::setFileKeyForTesting(key);
                    finished();
                });
        });
    });
    if (!ok) {
        std::cerr << "cannot sign in\n";
        return 1;
    }

    // A window on Xvfb draws on the UI thread: QUILLORY_BENCH_FRAME_MS=N keeps the UI thread busy
    // for N ms of every 16 ms, as drawing a frame does, so that what a download loses to it shows.
    const int frameMs = qEnvironmentVariableIntValue("QUILLORY_BENCH_FRAME_MS");
    QTimer frames;
    if (frameMs > 0) {
        QObject::connect(&frames, &QTimer::timeout, [frameMs] {
            QElapsedTimer busy;
            busy.start();
            while (busy.elapsed() < frameMs) {
            }
        });
        frames.start(16);
        std::printf("UI thread busy %d ms of every 16 ms\n", frameMs);
    }

    if (!phase.empty()) {
        const bool sealed = phase.ends_with("sealed");
        // Downloads need an object: uploaded before the peak is read.
        QString stored;
        if (phase.starts_with("down"))
            stored = bench.upload(sealed).second;
        const long before = peakRssKiB();
        const double seconds =
            phase.starts_with("up") ? bench.upload(sealed).first : bench.download(stored, sealed);
        std::printf("phase=%s MiB=%lld seconds=%.3f peak_growth_kib=%ld\n", phase.c_str(),
                    static_cast<long long>(mib), seconds, peakRssKiB() - before);
        FirebaseServices::setMessenger(nullptr);
        return 0;
    }

    std::map<std::string, std::vector<double>> t;
    for (int r = 0; r < rounds; ++r) {
        const auto [upClear, clearPath] = bench.upload(false);
        t["cpu-ui-up-clear"].push_back(bench.uploadUiCpu);
        t["cpu-all-up-clear"].push_back(bench.uploadCpu);
        const auto [upSealed, sealedPath] = bench.upload(true);
        t["cpu-ui-up-sealed"].push_back(bench.uploadUiCpu);
        t["cpu-all-up-sealed"].push_back(bench.uploadCpu);
        t["up-clear"].push_back(upClear);
        t["up-sealed"].push_back(upSealed);
        // Alternate the order of each pair from round to round.
        if (r % 2) {
            t["down-sealed"].push_back(bench.download(sealedPath, true));
            t["down-clear"].push_back(bench.download(clearPath, false));
            t["curl-sealed"].push_back(bench.curl(sealedPath));
            t["curl-clear"].push_back(bench.curl(clearPath));
        } else {
            t["down-clear"].push_back(bench.download(clearPath, false));
            t["down-sealed"].push_back(bench.download(sealedPath, true));
            t["curl-clear"].push_back(bench.curl(clearPath));
            t["curl-sealed"].push_back(bench.curl(sealedPath));
        }
        std::printf("round %d:", r + 1);
        for (const auto &[name, v] : t)
            std::printf(" %s=%.3f", name.c_str(), v.back());
        std::printf("\n");
        std::fflush(stdout);
    }
    std::map<std::string, double> m;
    for (const auto &[name, v] : t)
        m[name] = median(v);
    std::printf("median seconds, %lld MiB, %d rounds:", static_cast<long long>(mib), rounds);
    for (const auto &[name, v] : m)
        std::printf(" %s=%.3f", name.c_str(), v);
    std::printf("\nrates (higher is better, 1.0 = as fast as the baseline):\n");
    std::printf("  sealed upload / clear upload      %.2f\n", m["up-clear"] / m["up-sealed"]);
    std::printf("  sealed download / clear download  %.2f\n", m["down-clear"] / m["down-sealed"]);
    std::printf("  clear download / curl (clear)     %.2f\n", m["curl-clear"] / m["down-clear"]);
    std::printf("  sealed download / curl (sealed)   %.2f\n", m["curl-sealed"] / m["down-sealed"]);
    std::printf("CPU seconds of an upload (median), UI thread / whole process:\n");
    std::printf("  clear   %.3f / %.3f\n", m["cpu-ui-up-clear"], m["cpu-all-up-clear"]);
    std::printf("  sealed  %.3f / %.3f\n", m["cpu-ui-up-sealed"], m["cpu-all-up-sealed"]);
    FirebaseServices::setMessenger(nullptr);
    return 0;
}

// The body alone, read as the network stack reads it (16 KiB at a time) on this thread: the time
// that thread spends producing it, sealed and clear in alternating rounds.
int body(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = QByteArray(argv[2]).toLongLong();
    const int rounds = QByteArray(argv[3]).toInt();
    QTemporaryDir temp;
    const QString path = temp.filePath("payload.bin");
    if (!writeFile(path, mib))
        return 1;
    contract::file_crypto::Key key{};
    key.fill(0x42);
    auto drain = [&](bool sealed) {
        auto file = std::make_unique<QFile>(path);
        file->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        UploadBody body("{\"fileBase64\":\"", std::move(file), mib * 1024 * 1024, "\"}",
                        sealed ? std::optional(key) : std::nullopt);
        body.open(QIODevice::ReadOnly);
        std::vector<char> buffer(16 * 1024);
        QElapsedTimer timer;
        timer.start();
        const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        qint64 total = 0;
        for (qint64 n = 0; (n = body.read(buffer.data(), qint64(buffer.size()))) > 0;)
            total += n;
        if (total != body.size())
            std::cerr << "the body broke off\n";
        return std::pair{timer.nsecsElapsed() / 1e9, cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu};
    };
    std::map<std::string, std::vector<double>> t;
    for (int r = 0; r < rounds; ++r) {
        for (const bool sealed : {r % 2 == 1, r % 2 == 0}) {
            const auto [seconds, cpu] = drain(sealed);
            t[sealed ? "sealed" : "clear"].push_back(seconds);
            t[sealed ? "sealed-cpu" : "clear-cpu"].push_back(cpu);
        }
    }
    std::printf("reading the body of %lld MiB (median seconds, %d rounds), wall / reader's CPU:\n",
                static_cast<long long>(mib), rounds);
    std::printf("  clear   %.3f / %.3f\n", median(t["clear"]), median(t["clear-cpu"]));
    std::printf("  sealed  %.3f / %.3f\n", median(t["sealed"]), median(t["sealed-cpu"]));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "serve")
        return serve();
    if ((argc == 7 || argc == 8) && std::string(argv[1]) == "run")
        return run(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "body")
        return body(argc, argv);
    std::cerr << "usage: bench_file_transfer serve\n"
                 "       bench_file_transfer run <origin> <email> <password> <MiB> <rounds> "
                 "[up-clear|up-sealed|down-clear|down-sealed]\n"
                 "       bench_file_transfer body <MiB> <rounds>\n";
    return 2;
}

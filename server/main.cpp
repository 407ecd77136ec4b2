// quillory-server: entry point. Reads the command line and the config file, opens the data
// folder, listens, and runs until SIGTERM/SIGINT (or the end of stdin when asked to).
#include "app.h"
#include "net/fair_pool.h"
#include "net/grpc_h2_server.h"
#include "net/http_server.h"
#include "services/listen_service.h"
#include "shared/config.h"
#include "shared/log.h"
#include "storage/backup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <sodium.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef QUILLORY_SERVER_VERSION
// Must be a string literal, because the start-up log line joins it with its neighbours at compile
// time.
#define QUILLORY_SERVER_VERSION "unknown"
#endif

namespace net = boost::asio;
using namespace quillory::server;

namespace {

// The command line as given, before the config file is read. An empty dataDir means the option was
// missing, which parseArguments() refuses.
struct Arguments
{
    std::string dataDir;
    std::string listen = "127.0.0.1:8484";
    std::string configFile;
    // Stays nullopt when the option is absent, so that main() can tell "not given" from an empty
    // value, which turns the stream off.
    std::optional<std::string> listenStream;
    bool stopOnStdinEof = false;
};

// Ends the process with status 2, which sets a wrong command line apart from a failure at run time
// (status 1).
[[noreturn]] void usageError(const std::string &message)
{
    std::cerr << "quillory-server: " << message << "\n"
              << "Try quillory-server --help\n";
    std::exit(2);
}

// Takes each value either as the next argument or after an equals sign. When an option is
// repeated, the last one wins.
Arguments parseArguments(int argc, char **argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits, so a value may contain more of them: "--data=/a=b" becomes
        // the option "--data" with the value "/a=b". The rfind at position 0 is a test for the
        // "--" prefix.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            hasValue = true;
        }
        // Fetches the current option's value. Without an inline one it advances i, so that the
        // loop does not take the value for an option; it must therefore be called once per option
        // at most.
        auto next = [&]() -> std::string {
            if (hasValue) {
                return value;
            }
            if (i + 1 >= argc) {
                usageError(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usageText();
            std::exit(0);
        } else if (arg == "--version") {
            std::cout << "quillory-server " << QUILLORY_SERVER_VERSION << "\n";
            std::exit(0);
        } else if (arg == "--data") {
            args.dataDir = next();
        } else if (arg == "--listen") {
            args.listen = next();
        } else if (arg == "--listen-stream") {
            args.listenStream = next();
        } else if (arg == "--config") {
            args.configFile = next();
        } else if (arg == "--stop-on-stdin-eof") {
            args.stopOnStdinEof = true;
        } else {
            usageError("unknown argument " + arg);
        }
    }
    // Also catches "--data=", whose inline value is empty.
    if (args.dataDir.empty()) {
        usageError("--data DIR is required");
    }
    return args;
}

// Splits HOST:PORT and ends the process through usageError() when it cannot. The option name and
// the example only serve the message, so that --listen and --listen-stream share the checks.
std::pair<std::string, std::uint16_t> parseListen(const std::string &listen,
                                                  const std::string &option = "--listen",
                                                  const std::string &example = "127.0.0.1:8484")
{
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8484"
    // gives the host "::1" once the brackets are off, and the port 8484.
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        usageError(option + " takes HOST:PORT, e.g. " + example);
    }
    std::string host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    std::string portText = listen.substr(colon + 1);
    // The whole text must be consumed, so "80x" is refused although 80 parses. An empty text and
    // "-1" fail in from_chars for an unsigned type, and 70000 fails the range test; 0 passes.
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
        usageError("not a port: " + portText);
    }
    return {host, static_cast<std::uint16_t>(port)};
}

// quillory-server backup --data DIR --to DIR2
int runBackup(int argc, char **argv)
{
    std::string dataDir, to;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that comes last without a value fails this test too and ends in the usage
        // error. Unlike the server's own options, these take their value only as a separate
        // argument.
        if ((arg == "--data" || arg == "--to") && i + 1 < argc) {
            (arg == "--data" ? dataDir : to) = argv[++i];
        } else {
            usageError("backup takes --data DIR --to NEW_DIR, not " + arg);
        }
    }
    if (dataDir.empty() || to.empty()) {
        usageError("backup needs --data DIR --to NEW_DIR");
    }
    try {
        BackupSummary summary = backupDataFolder(dataDir, to);
        std::cout << "quillory-server: backup of " << dataDir << " written to " << to << " ("
                  << summary.objects << " stored files)" << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "quillory-server: backup failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// Process-wide settings come first, before a folder is opened or a thread started. The command
// line, libsodium and the config follow, then the servers, which run until something calls
// stopAll. Returns 0 after an orderly stop, 1 for a failure and 2 for bad usage or a bad config
// file. Ignoring SIGPIPE makes a write to a connection the client has closed fail with an error,
// where the default action would end the process.
int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
    // Request bodies are counted against their memory budget while held, and the count goes
    // back when they are freed; the memory must go back too. By default glibc raises its mmap
    // threshold each time a large block is freed, after which the next bodies' buffers (up to
    // 32 MiB each) come from the threads' heaps, which keep freed memory and fragment: 32
    // refused uploads left the server up to 1.3 times the budget above where it started. A
    // fixed threshold maps every large buffer on its own and unmaps it when freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    // Password hashes, token hashes and the signing secret live in the data folder: nothing in
    // it is for other users.
    ::umask(077);
    // Every connection is a descriptor; the soft limit (often 1024) would cap idle keep-alive
    // connections long before memory does.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. If the call
        // fails, the old limit simply stays in force.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Comes after the umask so that the copy is private as well, and before parseArguments(),
    // which would refuse the word "backup".
    if (argc > 1 && std::string(argv[1]) == "backup") {
        return runBackup(argc, argv);
    }
    Arguments args = parseArguments(argc, argv);
    auto [host, port] = parseListen(args.listen);
    // Returns 1 when the library is already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::cerr << "quillory-server: libsodium failed to initialise\n";
        return 1;
    }
    Config config;
    try {
        if (!args.configFile.empty()) {
            loadConfigFile(args.configFile, config);
        }
    } catch (const std::exception &e) {
        std::cerr << "quillory-server: " << e.what() << "\n";
        return 2;
    }

    // Applied after the file is loaded, so the command line wins.
    if (args.listenStream) {
        config.listenStream = *args.listenStream;
    }
    bool serveListen = !config.listenStream.empty() && config.listenStream != "off";
    if (serveListen) {
        parseListen(config.listenStream, "--listen-stream",
                    "127.0.0.1:8485"); // refuses a malformed address before anything starts
    }

    // hardware_concurrency() may return 0 when the count is unknown; that counts as one core.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int ioThreads = config.ioThreads;
    // A setting of 0 or less means automatic: one worker per core but at least two, so a
    // single-core machine gets 2 and an eight-core one 8.
    int workerThreads =
        config.workerThreads > 0 ? config.workerThreads : static_cast<int>(std::max(2u, cores));
    try {
        // The order of these declarations is the lifetime rule: locals are destroyed in reverse,
        // so app outlives the pools and servers below, whose callbacks hold references to it.
        App app(config, args.dataDir);
        net::io_context io(ioThreads);
        net::thread_pool workers(static_cast<std::size_t>(workerThreads));
        FairPool hashers(cores, static_cast<std::size_t>(config.maxPasswordChecksPerAddress));

        HttpServer::Options options;
        options.host = host;
        options.port = port;
        options.headerLimit = static_cast<std::uint64_t>(config.headerLimit);
        // The larger of the two configured limits; the bodyLimit callback below gives the limit
        // for a particular target.
        options.maxBodyLimit =
            static_cast<std::uint64_t>(std::max(config.bodyLimit, config.smallBodyLimit));
        options.bodyLimit = [&app](std::string_view target) { return app.bodyLimitFor(target); };
        options.refuseEarly = [&app](std::string_view target, std::string_view authorization,
                                     std::uint64_t bodyBytes) {
            return app.refuseEarly(target, authorization, bodyBytes);
        };
        options.streamBody = [&app](std::string_view target, std::uint64_t contentLength) {
            return app.bodySinkFor(target, contentLength);
        };
        options.idleTimeoutSeconds = config.idleTimeoutSeconds;
        options.ioTimeoutSeconds = config.ioTimeoutSeconds;
        options.requestTimeoutSeconds = config.requestTimeoutSeconds;
        options.bodyMemoryBudget = static_cast<std::uint64_t>(config.bodyMemoryBudget);
        options.tlsCert = config.tlsCert;
        options.tlsKey = config.tlsKey;

        HttpServer server(io, options, [&](Request request, HttpServer::Reply reply) {
            // Requests are handled on a pool, so that a slow one does not hold up the threads that
            // serve the sockets. The reply is then called from a pool thread.
            if (!App::hashesPasswords(request.target)) {
                net::post(workers, [&app, request = std::move(request), reply = std::move(reply)] {
                    reply(app.handle(request));
                });
                return;
            }
            // Hashing takes turns among client addresses: a flood of sign-ups or wrong
            // passwords from one address waits behind its own requests only.
            auto shared = std::make_shared<Request>(std::move(request));
            // The request is shared because two places need it: the queued task, and the refusal
            // below when the pool does not take the task. Moving it into the task would leave
            // nothing to build the refusal from.
            if (!hashers.tryPost(shared->remoteAddress,
                                 [&app, shared, reply] { reply(app.handle(*shared)); })) {
                reply(Accounts::tooManyWaiting(*shared));
            }
        });

        std::string publicUrl = config.publicUrl;
        if (publicUrl.empty()) {
            // Uses the endpoint of the server built above, so this has to follow its construction;
            // it also precedes start(), so that the address is set before requests are served.
            publicUrl = (server.tls() ? "https://" : "http://") + server.endpoint();
        }
        // Mail links are built on this base, so every trailing slash is dropped, not just one.
        while (!publicUrl.empty() && publicUrl.back() == '/') {
            publicUrl.pop_back();
        }
        app.setPublicUrl(publicUrl);

        net::signal_set signals(io, SIGTERM, SIGINT);
        net::posix::stream_descriptor input(io);
        // Firestore's Listen stream: HTTP/2 on a port of its own, on the same threads.
        std::unique_ptr<ListenService> listenService;
        // Declared after the service, and so destroyed before it, because its callback keeps a
        // plain pointer to the service.
        std::unique_ptr<GrpcH2Server> listenServer;
        if (serveListen) {
            listenService = std::make_unique<ListenService>(
                app.config(), app.accounts(), app.store(), app.documents(), app.listenHub());
            auto [listenHost, listenPort] =
                parseListen(config.listenStream, "--listen-stream", "127.0.0.1:8485");
            GrpcH2Server::Options listenOptions;
            listenOptions.host = listenHost;
            listenOptions.port = listenPort;
            listenOptions.tlsCert = config.tlsCert;
            listenOptions.tlsKey = config.tlsKey;
            listenOptions.maxConcurrentStreams =
                static_cast<std::uint32_t>(config.listenStreamsPerConnection);
            listenOptions.maxHeaderListBytes =
                static_cast<std::uint32_t>(config.listenHeaderListBytes);
            listenOptions.maxMessageBytes = static_cast<std::uint32_t>(config.listenMessageBytes);
            listenOptions.initialWindowBytes = static_cast<std::uint32_t>(config.listenWindowBytes);
            listenOptions.outboxCapBytes = static_cast<std::size_t>(config.listenOutboxBytes);
            listenOptions.idleTimeoutSeconds = config.listenIdleTimeoutSeconds;
            listenOptions.writeTimeoutSeconds = config.ioTimeoutSeconds;
            listenServer = std::make_unique<GrpcH2Server>(
                io, listenOptions,
                [service = listenService.get()](const RpcContext &context,
                                                std::shared_ptr<RpcStream> stream) {
                    return service->open(context, std::move(stream));
                });
        }

        // Ends whatever keeps the io_context busy: both servers, the wait for a signal and the
        // read of standard input. If one of them stayed pending, io.run() would not return.
        auto stopAll = [&] {
            server.stop();
            if (listenServer) {
                // Open listens end at once (UNAVAILABLE); their clients listen again elsewhere.
                listenServer->stop();
            }
            signals.cancel();
            boost::system::error_code ignored;
            input.close(ignored);
        };
        // stopAll cancels this wait, which then completes with an error; the test keeps that from
        // starting a second stop.
        signals.async_wait([&](const boost::system::error_code &ec, int signal) {
            if (!ec) {
                Log::info("signal " + std::to_string(signal) +
                          ": finishing the requests under way, then stopping");
                stopAll();
            }
        });
        std::array<char, 256> scratch{};
        // A std::function, since the handler has to start the next read through a name it can
        // capture. It is a local of this block and outlives io.run(), so the captured reference
        // stays valid.
        std::function<void()> watchInput = [&] {
            // The bytes read are thrown away; only the end of the input matters.
            input.async_read_some(net::buffer(scratch),
                                  [&](const boost::system::error_code &ec, std::size_t) {
                                      // This is stopAll closing the descriptor, not the input
                                      // ending, so there is nothing more to do.
                                      if (ec == net::error::operation_aborted) {
                                          return;
                                      }
                                      if (ec) {
                                          Log::info("standard input ended: stopping");
                                          return stopAll();
                                      }
                                      watchInput();
                                  });
        };
        if (args.stopOnStdinEof) {
            boost::system::error_code ec;
            // Works on a duplicate, so that closing the stream leaves the process's own standard
            // input open.
            input.assign(::dup(STDIN_FILENO), ec);
            if (ec) {
                // Not a pipe or terminal (a file, /dev/null): it has as good as ended.
                Log::info("standard input cannot be watched (" + ec.message() + "): stopping");
                // Posted and not called directly: it runs once io.run() does, after the servers
                // have started, where a direct call would come before start().
                net::post(io, stopAll);
            } else {
                watchInput();
            }
        }

        server.start();
        std::string mail = config.mailDelivery == MailDelivery::Log      ? "the log"
                           : config.mailDelivery == MailDelivery::Folder ? config.mailFolder
                                                                         : "SMTP";
        Log::info("quillory-server " QUILLORY_SERVER_VERSION " serving project " +
                  config.projectId + " from " + args.dataDir + "; links in mails go to " + mail +
                  (config.dev ? "; development switch ON" : ""));
        // Written after start(), and flushed by endl, so that a parent process reading a pipe sees
        // the line at once.
        std::cout << "quillory-server listening on " << server.endpoint() << std::endl;

        if (listenServer) {
            listenServer->start();
            std::cout << "quillory-server listen stream on " << listenServer->endpoint()
                      << std::endl;
        }

        std::vector<std::thread> threads;
        // Counts from 1 because the main thread is one of the ioThreads: with 4 configured, three
        // are started here and the fourth is the io.run() below.
        for (int i = 1; i < ioThreads; ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
        io.run();
        for (auto &t : threads) {
            t.join();
        }
        // The pools are joined after the io threads, when no further request can be posted to
        // them, and while app still exists for the tasks that remain.
        workers.join();
        hashers.join();
        Log::info("stopped");
    } catch (const std::exception &e) {
        // Reached when opening the data folder or setting up a server throws; the reason goes to
        // standard error.
        std::cerr << "quillory-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

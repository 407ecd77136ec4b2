// The network side: an asynchronous HTTP/1.1 server on Boost.Beast. A connection waiting for
// its next request holds no thread; every read and write runs under a timeout; request heads
// and bodies are bounded before they are read whole. Handlers run elsewhere (the caller's thread
// pools) and hand their answer back.
#pragma once

#include "net/http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace quillory::server {

class HttpServer
{
public:
    struct Options
    {
        std::string host = "127.0.0.1";
        std::uint16_t port = 8484;
        std::uint64_t headerLimit = 16 * 1024;
        std::function<std::uint64_t(std::string_view target)> bodyLimit;
        std::uint64_t maxBodyLimit = 48 * 1024 * 1024; // the largest bodyLimit() can give
        // Looks at a request's head before its body is read; an answer given here is sent
        // at once and the body is never buffered (a 48 MiB upload without a valid token).
        std::function<std::optional<Response>(
            std::string_view target, std::string_view authorization, std::uint64_t bodyBytes)>
            refuseEarly;
        // A request head must arrive within idleTimeoutSeconds of the connection's last answer;
        // each read and write of a request under way within ioTimeoutSeconds; and its whole body
        // within requestTimeoutSeconds of its head, so that a trickle cannot hold a connection.
        // Routes whose bodies are taken piece by piece as they arrive instead of being held
        // whole: a sink for the target (nullptr: read the body whole as usual). The handler
        // then gets the request with an empty body and the sink in Request::bodySink.
        std::function<std::shared_ptr<BodySink>(std::string_view target,
                                                std::uint64_t contentLength)>
            streamBody;
        int idleTimeoutSeconds = 120;
        int ioTimeoutSeconds = 30;
        int requestTimeoutSeconds = 600;
        // Bytes of request bodies held in memory at once over all connections (0: no bound). A
        // request that would pass it is answered 503 with Retry-After from its head.
        std::uint64_t bodyMemoryBudget = 0;
        std::string tlsCert; // both set: TLS on every connection
        std::string tlsKey;
    };
    using Reply = std::function<void(Response)>;
    using Handler = std::function<void(Request, Reply)>;

    // Binds and listens at once; throws std::runtime_error (address in use, bad certificate...).
    HttpServer(boost::asio::io_context &io, Options options, Handler handler);
    ~HttpServer();

    std::uint16_t port() const;
    // "127.0.0.1:8484" or "[::1]:8484"
    std::string endpoint() const;
    bool tls() const;

    void start();
    // Stops accepting, closes connections that wait for a request, and lets the requests under
    // way finish (their answers close the connection). Thread-safe; io.run() then returns once
    // the last connection has ended.
    void stop();

    struct Impl; // public only so that the connection classes in the .cpp can name it

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quillory::server

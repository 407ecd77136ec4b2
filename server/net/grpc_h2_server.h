// The RPC port: gRPC's wire protocol (length-prefixed messages in HTTP/2 DATA frames, the status
// in trailers) on libnghttp2 and Boost.Asio. HTTP/2 itself (HPACK, flow control, SETTINGS and
// PING, the limits on resets and CONTINUATION frames) is libnghttp2's; this file keeps each
// connection and call within the bounds of its Options and hands whole messages to an RpcOpen.
#pragma once

#include "services/rpc_call.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace quillory::server {

class GrpcH2Server
{
public:
    struct Options
    {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        std::string tlsCert; // both set: TLS with ALPN "h2" on every connection
        std::string tlsKey;
        // Calls open at once on one connection (advertised; more are refused).
        std::uint32_t maxConcurrentStreams = 100;
        // Request header fields of one call (names, values and 32 bytes each, as HTTP/2 counts).
        std::uint32_t maxHeaderListBytes = 8 * 1024;
        // One request message; a larger one ends its call with RESOURCE_EXHAUSTED.
        std::uint32_t maxMessageBytes = 1024 * 1024;
        // What a client may send on one call before the service has taken it.
        std::uint32_t initialWindowBytes = 64 * 1024;
        // Response bytes one call may have queued; a call that stays over it is ended
        // (UNAVAILABLE) and its queue dropped.
        std::size_t outboxCapBytes = 32 * 1024 * 1024;
        // RpcCall::onDrained once a call's pending bytes fall back under this.
        std::size_t lowWaterBytes = 256 * 1024;
        // A connection with no call open (and a TLS handshake) is closed after this.
        int idleTimeoutSeconds = 120;
        // A write the peer does not take within this ends the connection; so does a stopping
        // server's last GOAWAY.
        int writeTimeoutSeconds = 30;
    };

    // Binds and listens at once; throws std::runtime_error (address in use, bad certificate...).
    GrpcH2Server(boost::asio::io_context &io, Options options, RpcOpen open);
    ~GrpcH2Server();

    std::uint16_t port() const;
    std::string endpoint() const; // "127.0.0.1:8485" or "[::1]:8485"
    bool tls() const;

    void start();
    // Stops accepting; open calls are cancelled (the client sees UNAVAILABLE) and every
    // connection is sent GOAWAY and closed. Thread-safe; io.run() then returns once the last
    // connection has ended.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace quillory::server

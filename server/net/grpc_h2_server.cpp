/*
 * Serves gRPC over HTTP/2: Boost.Asio moves the bytes, nghttp2 does the protocol, and the service
 * sees only its RpcCall and the CallHandle it answers through. An accepted socket becomes a
 * Connection, and its session, calls and timers are touched only on that connection's strand.
 * Received bytes go through nghttp2, whose callbacks fill Call entries and note them as dirty;
 * pump() then cuts out whole messages and posts them to the service. Answers travel back from
 * CallHandle by a post to the strand, wait in the call's outbox, and are pulled out by nghttp2
 * when flush() asks it for bytes. nghttp2 only queues what is submitted to it, so a submission
 * must be followed by flush() or made where one is sure to come. The constructor binds and
 * listens, start() begins accepting, and stop() ends the open calls with a status.
 */
#include "net/grpc_h2_server.h"

#include "shared/log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quillory::server {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kPrefix = 5; // compressed flag, then the length (big-endian)
// Size of one read, both for the thread's shared buffer and for the one a TLS connection keeps.
constexpr std::size_t kReadChunk = 16 * 1024;
// A soft limit: flush() stops collecting once it is reached, so the last piece may carry the
// buffer somewhat past it.
constexpr std::size_t kWriteChunk = 64 * 1024;
// The whole connection's receive window. Each call's own window bounds what it holds; this only
// has to let several calls send at once.
constexpr std::int32_t kConnectionWindow = 1 << 20;

// Makes a status message fit for a header by escaping control bytes, bytes above 0x7e and '%'
// itself. It works byte by byte, so "50%" becomes "50%25" and the two UTF-8 bytes C3 A9 become
// "%C3%A9".
std::string percentEncode(const std::string &text)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would give `c >> 4` a negative index into `hex`.
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "<digits><unit>" as grpc-timeout writes it; nullopt when malformed.
std::optional<std::chrono::nanoseconds> parseTimeout(const std::string &text)
{
    // One to eight digits and the unit, so a lone unit or a ninth digit is malformed.
    if (text.size() < 2 || text.size() > 9) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // Stops before the last character, which is the unit: "250m" gives 250 here and 250
    // milliseconds below.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    using namespace std::chrono;
    switch (text.back()) {
    case 'H':
        return duration_cast<nanoseconds>(hours(value));
    case 'M':
        return duration_cast<nanoseconds>(minutes(value));
    case 'S':
        return duration_cast<nanoseconds>(seconds(value));
    case 'm':
        return duration_cast<nanoseconds>(milliseconds(value));
    case 'u':
        return duration_cast<nanoseconds>(microseconds(value));
    case 'n':
        return nanoseconds(value);
    default:
        return std::nullopt;
    }
}

// Names are literals; values must outlive the submit call that copies them.
nghttp2_nv header(std::string_view name, const std::string &value)
{
    // nghttp2 declares these pointers non-const but does not write through them. With no flags set
    // it copies name and value during the submit call, so locals of the caller will do.
    return {reinterpret_cast<uint8_t *>(const_cast<char *>(name.data())),
            reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Connection;

// What the service holds of a call. Everything it does is carried to the connection's strand.
class CallHandle final : public RpcStream
{
public:
    // Holds the connection weakly, so a service that keeps its handle for long does not keep a
    // closed connection alive.
    CallHandle(std::weak_ptr<Connection> connection, std::int32_t id)
        : connection_(std::move(connection))
        , id_(id)
    {}
    void send(std::string message) override;
    // Counts bytes with their 5-byte prefixes, from send() until they are given to nghttp2 or
    // dropped, so messages still on their way to the strand are included.
    std::size_t pending() const override { return pending_.load(); }
    void requestNext() override;
    void finish(RpcStatus status) override;

    std::weak_ptr<Connection> connection_;
    const std::int32_t id_;
    std::atomic<std::size_t> pending_{0};
    // Once set, send() and requestNext() do nothing and finish() sends no status. It is set by
    // finish() itself on the service's side and by the connection when the call ends there.
    std::atomic<bool> ended_{false};
    // Set once the service has finished or has been told onCancel: no handler runs after it.
    std::atomic<bool> silenced_{false};
};

// One call on its connection's strand.
struct Call
{
    std::int32_t id = 0;
    std::shared_ptr<CallHandle> handle;
    std::shared_ptr<RpcCall> rpc;
    RpcContext context;
    // Left empty for POST; anything else makes openCall() refuse the call with 405.
    std::string method;
    std::string contentType;
    std::string encoding;
    std::string timeout;
    // Running size of the header fields, trailers included, held against maxHeaderListBytes.
    std::size_t headerBytes = 0;
    // Set when the request's header block is complete; header fields that come later are trailers.
    bool opened = false;

    std::string in;             // received, not yet handed over
    std::size_t unconsumed = 0; // received and not yet given back to the call's window
    // Requests of the service not yet met. A delivered message or the half-close uses up one.
    int wanted = 0;
    // The client has ended its side, so what is in `in` is all there will be.
    bool remoteEnded = false;
    bool halfCloseDelivered = false;

    std::deque<std::string> out; // framed messages
    // How much of out.front() nghttp2 has already taken; `queued` no longer counts those bytes.
    std::size_t outOffset = 0;
    std::size_t queued = 0; // bytes in `out`
    // The response HEADERS may be submitted only once; after that the status has to go as
    // trailers.
    bool responseSubmitted = false;
    // readData() had nothing to give and nghttp2 has stopped asking. It asks again only after
    // nghttp2_session_resume_data.
    bool deferred = false;
    // No more messages will be added: readData() ends with the trailers once `out` is empty,
    // instead of deferring.
    bool finishing = false;
    bool trailersSubmitted = false;
    bool done = false; // finished or cancelled: the service hears nothing more
    RpcCode code = kRpcOk;
    std::string message;
    // Present only when the client sent a grpc-timeout.
    std::unique_ptr<net::steady_timer> deadline;
};

} // namespace

// Shared by the server object, the pending accept and the connections, so the options and the TLS
// context outlive whoever still uses them.
struct GrpcH2Server::Impl : std::enable_shared_from_this<GrpcH2Server::Impl>
{
    Impl(net::io_context &io, Options options, RpcOpen open)
        : io(io)
        , options(std::move(options))
        , open(std::move(open))
        , acceptor(net::make_strand(io))
        , sslContext(ssl::context::tls_server)
    {}

    net::io_context &io;
    Options options;
    RpcOpen open;
    // Has a strand of its own, on which the accept handlers, the retry timer and the body of
    // stop() run one at a time.
    tcp::acceptor acceptor;
    ssl::context sslContext;
    bool useTls = false;
    std::atomic<bool> stopping{false};
    // Guards `connections` and `sweepAt`.
    std::mutex mutex;
    // Weak, so that the list does not keep ended connections alive; stop() uses it to reach those
    // still open.
    std::vector<std::weak_ptr<Connection>> connections;
    std::size_t sweepAt = 64; // the list is swept of ended connections when it reaches this

    void accept();
};

namespace {

// One client's connection. Its pending handlers hold it by shared_ptr, so it lives until the last
// of them has run, and the session is freed only then. A reference to a Call must not be used
// after flush() or close(), as both can remove calls.
class Connection final : public std::enable_shared_from_this<Connection>
{
public:
    Connection(std::shared_ptr<GrpcH2Server::Impl> server, tcp::socket socket)
        : server_(std::move(server))
        , o_(server_->options)
        , socket_(std::move(socket))
        , idle_(socket_.get_executor())
        , writeTimer_(socket_.get_executor())
    {
        if (server_->useTls) {
            tls_ = std::make_unique<ssl::stream<tcp::socket &>>(socket_, server_->sslContext);
        }
        error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            peer_ = (remote.address().is_v6() ? "[" + remote.address().to_string() + "]"
                                              : remote.address().to_string()) +
                    ":" + std::to_string(remote.port());
        }
    }

    ~Connection()
    {
        // Still null when the connection ended before begin(), for example during the TLS
        // handshake.
        if (session_) {
            nghttp2_session_del(session_);
        }
    }

    net::any_io_executor executor() { return socket_.get_executor(); }

    // Must run on the strand and after construction, because shared_from_this() does not work
    // inside the constructor.
    void start()
    {
        // Armed before the handshake, so a client that connects and then says nothing is dropped
        // too.
        armIdle();
        if (!tls_) {
            error_code ignored;
            // read() waits for readiness and then reads synchronously. On a blocking socket a
            // false wake-up would hold the thread.
            socket_.non_blocking(true, ignored);
            return begin();
        }
        tls_->async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
            // The idle timer or shutdown() may have closed the connection while the handshake ran.
            if (ec || self->closed_) {
                return self->close();
            }
            self->begin();
        });
    }

    // Ends open calls and sends GOAWAY; the connection closes when they are written.
    void shutdown()
    {
        if (closed_) {
            return;
        }
        stopping_ = true;
        // Without a session there are no calls to end and no way to send GOAWAY.
        if (!session_) {
            return close();
        }
        // cancelCall() only submits frames and posts to the service. Calls leave calls_ in
        // onStreamClose, which runs later inside flush(), so the loop's iterator stays valid.
        for (auto &[id, call] : calls_) {
            if (!call.done) {
                cancelCall(call, kRpcUnavailable, "The server is stopping.");
            }
        }
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
        // A client that does not take its last frames does not hold the server's stop.
        ++idleGeneration_;
        // Reuses the idle timer. Setting a new time cancels the old wait, and the generation
        // raised above stops an idle handler that was already due to run.
        idle_.expires_after(std::chrono::seconds(o_.writeTimeoutSeconds));
        idle_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) {
                self->close();
            }
        });
        flush();
    }

    // From CallHandle, on the strand.
    void queue(std::int32_t id, std::string framed)
    {
        // The call may have ended or gone between send() on the service's thread and this handler.
        Call *call = find(id);
        if (!call || call->done || call->finishing) {
            if (call) {
                // The message is dropped, so its bytes leave the count too. The min keeps the
                // unsigned counter from wrapping below zero.
                call->handle->pending_ -= std::min(call->handle->pending_.load(), framed.size());
            }
            return;
        }
        // The first test lets one message larger than the cap through when nothing else waits.
        // With a cap of 100 and an empty outbox, 150 bytes are taken; 10 more make 160 and end the
        // call.
        if (call->queued > 0 && call->queued + framed.size() > o_.outboxCapBytes) {
            // Too far behind: what it has not read is dropped, and it listens again from where
            // its last complete answer left it.
            call->handle->pending_ -= framed.size();
            dropOutbox(*call);
            cancelCall(*call, kRpcUnavailable, "The client reads too slowly; the call was ended.");
            return flush();
        }
        call->queued += framed.size();
        call->out.push_back(std::move(framed));
        submitOrResume(*call);
        flush();
    }

    // Carries out requestNext(): a message that is already buffered goes out at once, otherwise
    // the request is remembered. The flush sends the window update that pump() may have caused.
    void next(std::int32_t id)
    {
        if (Call *call = find(id); call && !call->done) {
            ++call->wanted;
            pump(*call);
            flush();
        }
    }

    // Carries out finish(). Unlike cancelCall() it leaves the outbox alone, so queued messages
    // reach the client before the status.
    void finishCall(std::int32_t id, RpcCode code, std::string message)
    {
        if (Call *call = find(id); call && !call->done) {
            endCall(*call, code, std::move(message));
            // Lets go of the service's object without onCancel; a later tellCancel() finds it
            // empty and does nothing.
            call->rpc.reset();
            flush();
        }
    }

private:
    // Builds the nghttp2 session once the transport is ready. The callbacks get this Connection as
    // their user pointer, which is valid because the session is freed in the destructor.
    void begin()
    {
        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                                &Connection::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::onData);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::onFrameSend);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                               &Connection::onStreamClose);
        nghttp2_option *option = nullptr;
        nghttp2_option_new(&option);
        // Each call's window is given back only as the service takes its requests.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_server_new2(&session_, callbacks, this, option);
        // The session does not refer to the option or callback objects after it is created, so
        // both can go here.
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        std::array<nghttp2_settings_entry, 3> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.maxConcurrentStreams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o_.maxHeaderListBytes},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o_.initialWindowBytes},
        }};
        // Only queued here. The flush() at the end sends it, and HTTP/2 requires SETTINGS to be
        // the server's first frame.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        // INITIAL_WINDOW_SIZE covers only the streams. The connection's window, stream 0, has to
        // be raised separately.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        if (stopping_) {
            return shutdown();
        }
        read();
        flush();
    }

    // Writes the whole of writeBuffer_, which must not change until the handler has run; writing_
    // sees to that.
    template <class F> void writeAll(F &&handler)
    {
        if (tls_) {
            net::async_write(*tls_, net::buffer(writeBuffer_), std::forward<F>(handler));
        } else {
            net::async_write(socket_, net::buffer(writeBuffer_), std::forward<F>(handler));
        }
    }

    // A quiet plain connection holds no read buffer: it waits until the socket is readable and
    // reads into the thread's. TLS keeps one of its own (OpenSSL's records need it anyway).
    void read()
    {
        // Keeps one read pending at a time, since two could hand bytes to nghttp2 out of order.
        if (reading_ || closed_) {
            return;
        }
        reading_ = true;
        if (tls_) {
            // Made at the first read and then kept, because async_read_some needs the buffer for
            // as long as it is pending.
            if (!tlsBuffer_) {
                tlsBuffer_ = std::make_unique<std::array<char, kReadChunk>>();
            }
            tls_->async_read_some(net::buffer(*tlsBuffer_),
                                  [self = shared_from_this()](error_code ec, std::size_t n) {
                                      self->reading_ = false;
                                      if (ec || self->closed_) {
                                          return self->close();
                                      }
                                      self->received(self->tlsBuffer_->data(), n);
                                  });
            return;
        }
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            self->reading_ = false;
            if (ec || self->closed_) {
                return self->close();
            }
            // Sharing one buffer per thread works because received() has used up the bytes before
            // this handler returns. Nothing may keep a pointer into it.
            thread_local std::array<char, kReadChunk> buffer;
            std::size_t n = self->socket_.read_some(net::buffer(buffer), ec);
            // The socket was reported readable but had nothing to read, so wait again.
            if (ec == net::error::would_block || ec == net::error::try_again) {
                return self->read();
            }
            if (ec) {
                return self->close();
            }
            self->received(buffer.data(), n);
        });
    }

    void received(const char *data, std::size_t n)
    {
        // Runs the receive callbacks before it returns. They mostly record what came in; the
        // messages are cut out afterwards in afterReceive().
        ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t *>(data), n);
        if (used < 0) {
            // A protocol error, a flood or a misbehaving peer: GOAWAY (when the session can
            // still send one), then the connection ends.
            broken_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        } else {
            afterReceive();
        }
        // Needed even when no call has anything to say: SETTINGS and PING acknowledgements, window
        // updates and GOAWAY are waiting in the session.
        flush();
        // nghttp2 stops wanting input once the session has been terminated; reading then ends and
        // flush() closes the connection.
        if (!broken_ && !closed_ && nghttp2_session_want_read(session_)) {
            read();
        }
    }

    void afterReceive()
    {
        // The connection's window is given back at once, whatever the calls have taken. Otherwise
        // one call whose service is slow could block the others.
        if (connectionUnconsumed_ > 0) {
            nghttp2_session_consume_connection(session_, connectionUnconsumed_);
            connectionUnconsumed_ = 0;
        }
        std::vector<std::int32_t> dirty;
        // Holds ids and not pointers, as a call can be closed by a later frame of the same read;
        // find() then returns null. An id may be in the list twice, which is harmless because
        // pump() acts only on what is still there.
        dirty.swap(dirty_);
        for (std::int32_t id : dirty) {
            if (Call *call = find(id)) {
                pump(*call);
            }
        }
    }

    // Moves what nghttp2 has to send into one buffer and writes it. Called while a write is
    // running it does nothing, since that write's handler calls it again.
    void flush()
    {
        if (writing_ || closed_ || !session_) {
            return;
        }
        writeBuffer_.clear();
        while (writeBuffer_.size() < kWriteChunk) {
            const uint8_t *data = nullptr;
            // Runs readData, onFrameSend and onStreamClose, so calls can disappear here. The
            // returned bytes are valid only until the next call, hence the copy.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                return close();
            }
            if (n == 0) {
                break;
            }
            writeBuffer_.append(reinterpret_cast<const char *>(data), static_cast<size_t>(n));
        }
        if (writeBuffer_.empty()) {
            if (writeBuffer_.capacity() > 4096) {
                std::string().swap(writeBuffer_); // an idle connection keeps no large buffer
            }
            // Nothing is left to write. The connection closes after a broken session, after a
            // GOAWAY with no calls left, or when a stopping server's last call is gone.
            bool finished =
                broken_ || !nghttp2_session_want_read(session_) || (stopping_ && calls_.empty());
            if (finished && !nghttp2_session_want_write(session_)) {
                close();
            }
            return;
        }
        writing_ = true;
        // A peer that stops reading altogether (its TCP window shut) loses the connection.
        writeTimer_.expires_after(std::chrono::seconds(o_.writeTimeoutSeconds));
        // The time limit is for one buffer and not for a whole answer: a slow client that takes
        // each buffer in time stays connected.
        writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec && self->writing_) {
                self->close();
            }
        });
        writeAll([self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            self->writeTimer_.cancel();
            if (ec) {
                return self->close();
            }
            self->flush();
        });
    }

    // Ends the connection for good. Failing handlers all come here, so only the first call does
    // anything. The session is left for the destructor, as callers may still hold it.
    void close()
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        error_code ignored;
        // A waiting timer's handler owns a shared_ptr to this connection and would keep it alive
        // until the timer ran out.
        idle_.cancel();
        writeTimer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // tellCancel() posts and does not call the service from here, so no service code runs
        // while calls_ is being walked and cleared.
        for (auto &[id, call] : calls_) {
            if (call.deadline) {
                call.deadline->cancel();
            }
            call.handle->ended_ = true;
            if (!call.done) {
                call.done = true;
                tellCancel(call);
            }
        }
        calls_.clear();
    }

    // Starts the wait for a quiet connection, at the start and whenever the last call has gone.
    void armIdle()
    {
        ++idleGeneration_;
        idle_.expires_after(std::chrono::seconds(o_.idleTimeoutSeconds));
        // Cancelling does not reach a handler that is already queued with success. If it was armed
        // as generation 3 and a new call has raised the count to 4, it sees the difference and
        // returns.
        idle_.async_wait([self = shared_from_this(), generation = idleGeneration_](error_code ec) {
            if (ec || self->closed_ || generation != self->idleGeneration_ ||
                !self->calls_.empty()) {
                return;
            }
            if (!self->session_) {
                return self->close(); // the TLS handshake never ended
            }
            // Queues a GOAWAY. Once flush() has written it the session wants neither to read nor
            // to write, and flush() closes the connection.
            nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
            self->flush();
        });
    }

    // The pointer stays valid while other calls come and go, as std::map does not move its
    // entries, but not once this call is removed.
    Call *find(std::int32_t id)
    {
        auto it = calls_.find(id);
        return it == calls_.end() ? nullptr : &it->second;
    }

    // Hands over what the service asked for, and opens the call's window while it waits for more.
    void pump(Call &call)
    {
        // One turn for each message the service has asked for. Messages beyond that stay in `in`,
        // and their bytes stay charged to the call's window.
        while (!call.done && call.wanted > 0) {
            if (call.in.size() >= kPrefix) {
                auto byte = [&](size_t i) {
                    return static_cast<std::uint32_t>(static_cast<unsigned char>(call.in[i]));
                };
                // The four length bytes are big-endian: 00 00 01 2C is 1 << 8 | 44 = 300, and the
                // message is complete when `in` holds 305 bytes.
                std::uint32_t length = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
                if (byte(0) != 0) {
                    return cancelCall(call, kRpcUnimplemented,
                                      "Compressed messages are not accepted.");
                }
                // Checked as soon as the prefix is there, so a message that is too large is
                // refused before its body is collected.
                if (length > o_.maxMessageBytes) {
                    return cancelCall(call, kRpcResourceExhausted,
                                      "Received message larger than max (" +
                                          std::to_string(length) + " vs. " +
                                          std::to_string(o_.maxMessageBytes) + ")");
                }
                if (call.in.size() >= kPrefix + length) {
                    std::string message = call.in.substr(kPrefix, length);
                    call.in.erase(0, kPrefix + length);
                    --call.wanted;
                    post(call, [message = std::move(message)](RpcCall &rpc) mutable {
                        rpc.onMessage(std::move(message));
                    });
                    continue;
                }
            }
            if (call.remoteEnded) {
                // Whole messages were taken out above, so what remains after the client's end is
                // part of one that can no longer be completed.
                if (!call.in.empty()) {
                    return cancelCall(call, kRpcInternal, "The last message was cut short.");
                }
                // The half-close comes after the last message and uses up a request as a message
                // does, so the service hears of it only when it asks for more.
                if (!call.halfCloseDelivered) {
                    call.halfCloseDelivered = true;
                    --call.wanted;
                    post(call, [](RpcCall &rpc) { rpc.onHalfClose(); });
                }
            }
            break;
        }
        // A client may send up to its window ahead of what the service has asked for, no more.
        if (!call.done && call.wanted > 0 && call.unconsumed > 0 && session_) {
            // This also lets a message larger than the window arrive. With a 64 KiB window and a
            // 200 KiB message the request stays unmet, so each part is given back as it comes and
            // the client can send the rest.
            nghttp2_session_consume_stream(session_, call.id, call.unconsumed);
            call.unconsumed = 0;
        }
    }

    // Calls the service later from the strand, because callers may be inside an nghttp2 callback.
    // Posts from one strand keep their order, so messages, drain notices and the half-close arrive
    // as they were queued.
    template <class F> void post(Call &call, F &&f)
    {
        if (!call.rpc) {
            return;
        }
        net::post(executor(),
                  [rpc = call.rpc, handle = call.handle, f = std::forward<F>(f)]() mutable {
                      // Tested when the handler runs and not when it is posted: the service may
                      // have finished in between.
                      if (!handle->silenced_) {
                          f(*rpc);
                      }
                  });
    }

    // The last the service hears of the call; the transport lets go of it.
    void tellCancel(Call &call)
    {
        // Empty when the call was never opened, has finished, or has been told before. The move
        // below empties it, so the service is told at most once.
        if (!call.rpc) {
            return;
        }
        net::post(executor(), [rpc = std::move(call.rpc), handle = call.handle] {
            // finish() may have set the flag from another thread; the exchange then returns true
            // and onCancel is not called.
            if (!handle->silenced_.exchange(true)) {
                rpc->onCancel();
            }
        });
    }

    // Forgets the messages not yet given to nghttp2. Those still on their way from send() stay in
    // pending_ until queue() meets them.
    void dropOutbox(Call &call)
    {
        call.out.clear();
        call.outOffset = 0;
        call.handle->pending_ -= std::min(call.handle->pending_.load(), call.queued);
        call.queued = 0;
    }

    // Ends the call for the service too (it is told onCancel), with a status for the client.
    // The status goes at once, whatever the client's window: a call ended for not reading
    // must not wait for it to read.
    void cancelCall(Call &call, RpcCode code, std::string message)
    {
        dropOutbox(call);
        // Read before endCall(), which sets `done`.
        bool direct = call.responseSubmitted && !call.done;
        endCall(call, code, std::move(message));
        // Trailers are a HEADERS frame, to which flow control does not apply, so they go out even
        // when the client's window is shut. The flag keeps readData() from submitting them again.
        // When no response had begun, endCall() has already sent the status.
        if (direct && !call.trailersSubmitted) {
            call.trailersSubmitted = true;
            submitTrailers(call);
        }
        tellCancel(call);
    }

    // The trailers carry END_STREAM and so end the response. Both strings must live until the
    // submit call returns.
    void submitTrailers(Call &call)
    {
        std::string status = std::to_string(static_cast<int>(call.code));
        std::string encoded = percentEncode(call.message);
        std::vector<nghttp2_nv> nva{header("grpc-status", status)};
        if (!encoded.empty()) {
            nva.push_back(header("grpc-message", encoded));
        }
        nghttp2_submit_trailer(session_, call.id, nva.data(), nva.size());
    }

    // Settles the call's status and picks its way out: trailers after the data if a response has
    // begun, else one HEADERS frame that holds everything. The entry stays in calls_ until nghttp2
    // closes the stream.
    void endCall(Call &call, RpcCode code, std::string message)
    {
        // The first ending wins: a deadline that fires after finishCall() does not change the
        // status.
        if (call.done) {
            return;
        }
        call.done = true;
        call.handle->ended_ = true;
        call.code = code;
        call.message = std::move(message);
        call.finishing = true;
        if (call.deadline) {
            call.deadline->cancel();
        }
        if (call.responseSubmitted) {
            // With an empty outbox nghttp2 is not asking for data, so it must be woken to let
            // readData() send the trailers.
            if (call.deferred) {
                call.deferred = false;
                nghttp2_session_resume_data(session_, call.id);
            }
            return;
        }
        if (!call.out.empty()) {
            return submitOrResume(call);
        }
        // Trailers only: the status in the one HEADERS frame.
        call.responseSubmitted = true;
        std::string status = std::to_string(static_cast<int>(code));
        std::string encoded = percentEncode(call.message);
        std::vector<nghttp2_nv> nva{header(":status", kOk), header("content-type", kGrpc),
                                    header("grpc-status", status)};
        if (!encoded.empty()) {
            nva.push_back(header("grpc-message", encoded));
        }
        // Without a data provider the HEADERS frame also ends the stream.
        nghttp2_submit_response(session_, call.id, nva.data(), nva.size(), nullptr);
    }

    // Gets queued data moving: the first message brings the response headers and the data source,
    // later ones wake the source if it was deferred. In the remaining case nghttp2 is still asking
    // by itself and needs nothing.
    void submitOrResume(Call &call)
    {
        if (!call.responseSubmitted) {
            call.responseSubmitted = true;
            std::array<nghttp2_nv, 2> nva{header(":status", kOk), header("content-type", kGrpc)};
            nghttp2_data_provider provider{};
            provider.read_callback = &Connection::readData;
            nghttp2_submit_response(session_, call.id, nva.data(), nva.size(), &provider);
        } else if (call.deferred) {
            call.deferred = false;
            nghttp2_session_resume_data(session_, call.id);
        }
    }

    // Answers with a bare HTTP status and no grpc-status, for requests that are not gRPC. The
    // service has not been told of the call and never is.
    void refuse(Call &call, const char *httpStatus)
    {
        call.done = true;
        call.responseSubmitted = true;
        std::int32_t id = call.id;
        std::string status = httpStatus;
        std::array<nghttp2_nv, 1> nva{header(":status", status)};
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    }

    // Runs once the request's headers are complete. It checks them, starts the deadline and asks
    // the service for its RpcCall, ending the call itself when any of that fails.
    void openCall(Call &call)
    {
        call.opened = true;
        if (!call.method.empty()) {
            return refuse(call, "405");
        }
        // Tests the beginning only, so "application/grpc+proto" is accepted as well.
        if (call.contentType.rfind("application/grpc", 0) != 0) {
            return refuse(call, "415");
        }
        if (!call.timeout.empty()) {
            auto timeout = parseTimeout(call.timeout);
            if (!timeout) {
                return endCall(call, kRpcInternal, "Malformed grpc-timeout.");
            }
            call.deadline = std::make_unique<net::steady_timer>(
                executor(),
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout));
            // Weak, so that a distant deadline does not keep a closed connection alive. The call
            // is looked up by id because it may be gone by then.
            std::weak_ptr<Connection> weak = shared_from_this();
            call.deadline->async_wait([weak, id = call.id](error_code ec) {
                auto self = weak.lock();
                if (ec || !self) {
                    return;
                }
                if (Call *c = self->find(id); c && !c->done) {
                    self->cancelCall(*c, kRpcDeadlineExceeded, "Deadline Exceeded");
                    self->flush();
                }
            });
        }
        call.context.peer = peer_;
        // This runs inside an nghttp2 callback, and an exception must not pass through its C code.
        // A std::exception is logged and leaves `rpc` null, which ends the call below just as a
        // null result does.
        try {
            call.rpc = server_->open(call.context, call.handle);
        } catch (const std::exception &e) {
            Log::error(std::string("RPC call could not be opened: ") + e.what());
        }
        // onFrameRecv marks the call dirty after this, so pump() serves the request. A
        // requestNext() made while opening is posted and adds to this count later.
        call.wanted = 1; // the first request is the service's without asking
        if (!call.rpc) {
            return endCall(call, kRpcUnimplemented, "Method not found: " + call.context.method);
        }
    }

    // nghttp2's callbacks, on the strand inside mem_recv and mem_send.

    static Connection &self(void *user) { return *static_cast<Connection *>(user); }

    // Creates the Call for a new stream. Trailers also begin with HEADERS but are of another
    // category and are passed over.
    static int onBeginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *user)
    {
        Connection &c = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        // REFUSED_STREAM tells the client that nothing was processed, so it may retry elsewhere.
        // No Call is made, and the later callbacks for this stream find none.
        if (c.stopping_) {
            nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        Call &call = c.calls_[frame->hd.stream_id];
        call.id = frame->hd.stream_id;
        // Made before the service is asked, so an entry in calls_ has a handle in all later
        // callbacks, and close() and onStreamClose() use it without a test.
        call.handle = std::make_shared<CallHandle>(c.weak_from_this(), call.id);
        ++c.idleGeneration_; // not idle while a call is open
        c.idle_.cancel();
        return 0;
    }

    static int onHeader(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name,
                        size_t namelen, const uint8_t *value, size_t valuelen, uint8_t, void *user)
    {
        Connection &c = self(user);
        Call *call = c.find(frame->hd.stream_id);
        if (!call) {
            return 0;
        }
        // Counted as HTTP/2 defines header list size, with 32 bytes per field: ":path" with a
        // 20-byte value counts as 57.
        call->headerBytes += namelen + valuelen + 32;
        if (call->headerBytes > c.o_.maxHeaderListBytes) {
            // The stream is reset (the rest of the block is still decoded, and forgotten).
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (call->opened) {
            return 0; // trailers: nothing in them is used
        }
        std::string n(reinterpret_cast<const char *>(name), namelen);
        std::string v(reinterpret_cast<const char *>(value), valuelen);
        if (n == ":path") {
            call->context.method = v;
        } else if (n == ":method") {
            call->method = v == "POST" ? "" : v;
        } else if (n == "content-type") {
            call->contentType = v;
        } else if (n == "grpc-timeout") {
            call->timeout = v;
        } else if (n == "grpc-encoding") {
            call->encoding = v;
        }
        // Pseudo-headers such as ":path" are kept out of the metadata; content-type and the grpc-
        // fields are passed on as well as read here.
        if (n.empty() || n[0] != ':') {
            call->context.metadata.emplace(std::move(n), std::move(v));
        }
        return 0;
    }

    // Called after a frame is complete: for HEADERS when the whole block has been decoded, for
    // DATA after its chunks went through onData. Frames of stream 0, such as SETTINGS, find no
    // call.
    static int onFrameRecv(nghttp2_session *, const nghttp2_frame *frame, void *user)
    {
        Connection &c = self(user);
        Call *call = c.find(frame->hd.stream_id);
        if (!call || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
            return 0;
        }
        if (frame->hd.type == NGHTTP2_HEADERS && !call->opened) {
            c.openCall(*call);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            // Recorded after openCall(), and the call is marked dirty even without data, so pump()
            // can deliver the half-close of an empty request.
            call->remoteEnded = true;
        }
        c.dirty_.push_back(call->id);
        return 0;
    }

    static int onData(nghttp2_session *, uint8_t, int32_t id, const uint8_t *data, size_t len,
                      void *user)
    {
        Connection &c = self(user);
        // Counted for data of unknown or ended calls too, since it used up the connection's window
        // all the same.
        c.connectionUnconsumed_ += len;
        Call *call = c.find(id);
        // No one will take these bytes, so the stream's share is given back at once instead of
        // waiting for pump().
        if (!call || call->done || !call->rpc) {
            nghttp2_session_consume_stream(c.session_, id, len);
            return 0;
        }
        call->in.append(reinterpret_cast<const char *>(data), len);
        call->unconsumed += len;
        c.dirty_.push_back(id);
        return 0;
    }

    static int onFrameSend(nghttp2_session *session, const nghttp2_frame *frame, void *user)
    {
        Connection &c = self(user);
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // The status is out: the call is over also for a client that has not ended its side.
            Call *call = c.find(frame->hd.stream_id);
            // Asks the client to stop sending, without marking the call as failed. Otherwise the
            // stream would stay half open and its Call would remain until the client ended its
            // side.
            if (call && !call->remoteEnded) {
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                          NGHTTP2_NO_ERROR);
            }
        }
        return 0;
    }

    // Takes a single call out of calls_; close() clears whatever remains. A call that is not
    // `done` here was cut off, for instance by the client's reset, and the service is told.
    static int onStreamClose(nghttp2_session *, int32_t id, uint32_t, void *user)
    {
        Connection &c = self(user);
        auto it = c.calls_.find(id);
        if (it == c.calls_.end()) {
            return 0;
        }
        Call &call = it->second;
        if (call.deadline) {
            call.deadline->cancel();
        }
        call.handle->ended_ = true;
        if (!call.done) {
            call.done = true;
            c.tellCancel(call);
        }
        c.calls_.erase(it);
        // While stopping, idle_ holds the time limit set by shutdown(), which must not be
        // replaced.
        if (c.calls_.empty() && !c.stopping_) {
            c.armIdle();
        }
        return 0;
    }

    // nghttp2 calls this when it can send data for the call and the windows allow it. It returns
    // bytes, defers when there are none yet, or ends the data and submits the status.
    static ssize_t readData(nghttp2_session *, int32_t id, uint8_t *buf, size_t length,
                            uint32_t *flags, nghttp2_data_source *, void *user)
    {
        Connection &c = self(user);
        Call *call = c.find(id);
        if (!call) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        size_t copied = 0;
        // Packs across message borders. With messages of 10 and 20 bytes and room for 25, the
        // first goes out whole and 15 bytes of the second follow, leaving outOffset at 15.
        while (copied < length && !call->out.empty()) {
            const std::string &front = call->out.front();
            size_t n = std::min(length - copied, front.size() - call->outOffset);
            std::copy_n(front.data() + call->outOffset, n, buf + copied);
            copied += n;
            call->outOffset += n;
            if (call->outOffset == front.size()) {
                call->outOffset = 0;
                call->out.pop_front();
            }
        }
        // onDrained is posted only on crossing the mark: with a mark of 100, going from 120 to 90
        // posts it and going on from 90 to 50 does not.
        bool wasHigh = call->handle->pending_ >= c.o_.lowWaterBytes;
        call->queued -= copied;
        call->handle->pending_ -= std::min(call->handle->pending_.load(), copied);
        if (wasHigh && call->handle->pending_ < c.o_.lowWaterBytes && !call->done) {
            c.post(*call, [](RpcCall &rpc) { rpc.onDrained(); });
        }
        // Even the last bytes are returned without the end flag; the next call finds the outbox
        // empty and ends the data.
        if (copied > 0) {
            return static_cast<ssize_t>(copied);
        }
        if (!call->finishing) {
            call->deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // NO_END_STREAM above leaves the stream open for the trailers, which end it. cancelCall()
        // may have submitted them already.
        if (!call->trailersSubmitted) {
            call->trailersSubmitted = true;
            c.submitTrailers(*call);
        }
        return 0;
    }

    // Strings with static lifetime, because header() takes a reference and keeps only the pointer.
    static inline const std::string kOk = "200";
    static inline const std::string kGrpc = "application/grpc";

    // Keeps the options alive for o_, and must be declared before it because o_ is initialised
    // from it.
    std::shared_ptr<GrpcH2Server::Impl> server_;
    const GrpcH2Server::Options &o_;
    // Declared before tls_, which refers to it, and before the timers, which are built from its
    // executor.
    tcp::socket socket_;
    std::unique_ptr<ssl::stream<tcp::socket &>> tls_;
    std::string peer_;
    net::steady_timer idle_;
    net::steady_timer writeTimer_;
    // Raised whenever an earlier idle wait must no longer count.
    std::uint64_t idleGeneration_ = 0;
    nghttp2_session *session_ = nullptr;
    std::unique_ptr<std::array<char, kReadChunk>> tlsBuffer_;
    std::string writeBuffer_;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    // The input could not be processed: reading stops, and the connection closes when the GOAWAY
    // has been written.
    bool broken_ = false;
    bool stopping_ = false;
    std::size_t connectionUnconsumed_ = 0;
    // Calls that got data or an end during the current read, for afterReceive().
    std::vector<std::int32_t> dirty_;
    std::map<std::int32_t, Call> calls_;
};

// May be called from the service's own threads. The message is framed here and queued on the
// strand, so calls made one after another keep their order.
void CallHandle::send(std::string message)
{
    if (ended_) {
        return;
    }
    auto connection = connection_.lock();
    if (!connection) {
        return;
    }
    std::string framed(kPrefix, '\0');
    std::uint32_t n = static_cast<std::uint32_t>(message.size());
    // Big-endian length after a zero flag for "not compressed": 300 bytes gives 0, 0, 0, 1, 44.
    framed[1] = static_cast<char>(n >> 24);
    framed[2] = static_cast<char>(n >> 16);
    framed[3] = static_cast<char>(n >> 8);
    framed[4] = static_cast<char>(n);
    framed += message;
    // Counted before the post, so a fast producer sees its own backlog at once and not only when
    // the strand gets to it.
    pending_ += framed.size();
    net::post(connection->executor(), [connection, id = id_, framed = std::move(framed)]() mutable {
        connection->queue(id, std::move(framed));
    });
}

void CallHandle::requestNext()
{
    if (auto connection = connection_.lock(); connection && !ended_) {
        net::post(connection->executor(), [connection, id = id_] { connection->next(id); });
    }
}

void CallHandle::finish(RpcStatus status)
{
    // Set first, so that messages already posted to the service are not delivered after it has
    // finished.
    silenced_ = true;
    if (auto connection = connection_.lock(); connection && !ended_) {
        // Refuses later sends at once. Messages sent before were posted earlier to the same
        // strand, so queue() sees them before finishCall() and they precede the status.
        ended_ = true;
        net::post(connection->executor(),
                  [connection, id = id_, status = std::move(status)]() mutable {
                      connection->finishCall(id, static_cast<RpcCode>(status.code),
                                             std::move(status.message));
                  });
    }
}

} // namespace

// Takes one connection and then calls itself again. The pending accept holds Impl, so it goes on
// until stop() closes the acceptor.
void GrpcH2Server::Impl::accept()
{
    acceptor.async_accept(
        net::make_strand(io), [self = shared_from_this()](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || self->stopping) {
                return;
            }
            if (!ec) {
                auto connection = std::make_shared<Connection>(self, std::move(socket));
                {
                    std::lock_guard lock(self->mutex);
                    auto &list = self->connections;
                    // Sweeping only at a growing mark keeps the cost per connection small. If 40
                    // of 64 entries are alive the next sweep comes at 80; with 10 alive it comes
                    // at 64 again.
                    if (list.size() >= self->sweepAt) {
                        list.erase(std::remove_if(list.begin(), list.end(),
                                                  [](const auto &w) { return w.expired(); }),
                                   list.end());
                        self->sweepAt = std::max<std::size_t>(64, 2 * list.size());
                    }
                    list.push_back(connection);
                }
                // Posted, as this handler runs on the acceptor's strand and not on the
                // connection's.
                net::post(connection->executor(), [connection] { connection->start(); });
            } else {
                // Out of descriptors, most likely: try again shortly rather than at once.
                auto retry = std::make_shared<net::steady_timer>(self->acceptor.get_executor(),
                                                                 std::chrono::milliseconds(100));
                // The handler holds the timer, which would otherwise be destroyed, and its wait
                // cancelled, on return.
                retry->async_wait([self, retry](error_code) {
                    if (!self->stopping) {
                        self->accept();
                    }
                });
                return;
            }
            self->accept();
        });
}

// Loads the TLS files, binds and listens, throwing std::runtime_error when one of these fails.
// Clients are accepted only from start() on, but port() already answers.
GrpcH2Server::GrpcH2Server(net::io_context &io, Options options, RpcOpen open)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(open)))
{
    Impl &s = *impl_;
    // TLS needs both files; otherwise the server speaks plain HTTP/2.
    if (!s.options.tlsCert.empty() && !s.options.tlsKey.empty()) {
        s.useTls = true;
        s.sslContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                 ssl::context::no_tlsv1_1);
        error_code ec;
        s.sslContext.use_certificate_chain_file(s.options.tlsCert, ec);
        if (ec) {
            throw std::runtime_error("cannot read the certificate " + s.options.tlsCert + ": " +
                                     ec.message());
        }
        s.sslContext.use_private_key_file(s.options.tlsKey, ssl::context::pem, ec);
        if (ec) {
            throw std::runtime_error("cannot read the key " + s.options.tlsKey + ": " +
                                     ec.message());
        }
        // HTTP/2 only: a client that offers other protocols and not "h2" is refused.
        SSL_CTX_set_alpn_select_cb(
            s.sslContext.native_handle(),
            [](SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
               unsigned int inlen, void *) -> int {
                // The client's list is a run of names, each behind its length byte. For 8
                // "http/1.1" 2 "h2" the index goes from 0 to 9, where the length is 2 and the name
                // matches.
                for (unsigned i = 0; i + 1 <= inlen;) {
                    unsigned len = in[i];
                    // A length that points past the end makes the list malformed, and the search
                    // stops before reading there.
                    if (i + 1 + len > inlen) {
                        break;
                    }
                    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
                        *out = in + i + 1;
                        *outlen = 2;
                        return SSL_TLSEXT_ERR_OK;
                    }
                    i += 1 + len;
                }
                return SSL_TLSEXT_ERR_ALERT_FATAL;
            },
            nullptr);
    }
    error_code ec;
    // Takes a numeric address only; a host name is not resolved and throws.
    auto address = net::ip::make_address(s.options.host, ec);
    if (ec) {
        throw std::runtime_error("not an address: " + s.options.host);
    }
    tcp::endpoint endpoint(address, s.options.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        s.acceptor.bind(endpoint, ec);
    }
    // A failed open or bind leaves its error in `ec`, so the later steps are skipped and the one
    // report below covers them all.
    if (!ec) {
        s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error("cannot listen on " + s.options.host + ":" +
                                 std::to_string(s.options.port) + ": " + ec.message());
    }
}

// Does not end the server: a pending accept and open connections hold Impl themselves. stop() is
// what ends them.
GrpcH2Server::~GrpcH2Server() = default;

// The port really bound, which matters when the options ask for port 0 and the system picks one.
// It is 0 after the acceptor has closed.
std::uint16_t GrpcH2Server::port() const
{
    error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

std::string GrpcH2Server::endpoint() const
{
    error_code ec;
    auto local = impl_->acceptor.local_endpoint(ec);
    std::string host = local.address().to_string();
    // An IPv6 address is put in brackets so that the port can be told apart, as in "[::1]:5000".
    if (local.address().is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(local.port());
}

bool GrpcH2Server::tls() const
{
    return impl_->useTls;
}

// To be called once, as each call would start an accept loop of its own.
void GrpcH2Server::start()
{
    impl_->accept();
}

// Returns at once; the stopping happens on the strands, so the io_context must keep running until
// the connections have closed.
void GrpcH2Server::stop()
{
    // The posted handler holds its own reference, so the server object may be destroyed before it
    // runs.
    auto impl = impl_;
    net::post(impl->acceptor.get_executor(), [impl] {
        impl->stopping = true;
        error_code ignored;
        // Makes the pending accept complete with operation_aborted, which ends the loop in
        // accept().
        impl->acceptor.close(ignored);
        // Strong references are collected under the lock and used after it is released. No
        // connection can be added meanwhile, as accept handlers share this strand.
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(impl->mutex);
            for (auto &weak : impl->connections) {
                if (auto c = weak.lock()) {
                    open.push_back(std::move(c));
                }
            }
            impl->connections.clear();
        }
        for (auto &c : open) {
            // A connection's start() was posted to its strand earlier than this, so shutdown()
            // comes after it.
            net::post(c->executor(), [c] { c->shutdown(); });
        }
    });
}

} // namespace quillory::server

/*
 * Serves HTTP over plain TCP or TLS on Asio. An acceptor on its own strand makes one session per
 * connection, and each session loops on a strand of its own: read a head, check it, read the body
 * into memory or a BodySink, call the handler, write the answer, then read again or close. A
 * session lives as long as a pending callback holds it; the server keeps only weak references, for
 * stop(). The stopping flag and the count of body bytes held are atomic, and the session table is
 * under the mutex.
 */
#include "net/http_server.h"

#include "shared/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace quillory::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The most Beast reads from the socket at once, and what a body is read in.
constexpr std::size_t kBodyRead = 64 * 1024;
// What a connection's read buffer may keep between requests (a request head fits).
constexpr std::size_t kHeadRoom = 16 * 1024;

// Lets the server keep plain and TLS sessions in one table, though their Session<> bases are
// unrelated types.
class SessionBase
{
public:
    virtual ~SessionBase() = default;
    virtual void closeIfIdle() = 0;
};

// Codes from Beast's HTTP parser share one category, while timeouts and socket errors belong to
// others. The category includes end_of_stream and partial_message, which onReadError() has to
// exclude itself.
bool isHttpParseError(const beast::error_code &ec)
{
    return ec.category() == beast::error_code(http::error::bad_method).category();
}

std::string formatEndpoint(const tcp::endpoint &ep)
{
    auto address = ep.address();
    std::string host = address.to_string();
    if (address.is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(ep.port());
}

} // namespace

// State that may outlive HttpServer: sessions and a pending accept hold a shared_ptr to it, so
// options, handler and sslContext stay valid until the last of them ends. The acceptor and
// retryTimer share one strand, so their callbacks do not overlap.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl>
{
    Impl(net::io_context &io, Options o, Handler h)
        : io(io)
        , options(std::move(o))
        , handler(std::move(h))
        , acceptor(net::make_strand(io))
        , retryTimer(acceptor.get_executor())
        , sslContext(ssl::context::tls_server)
    {}

    void listen();
    void accept();
    void onAccept(beast::error_code ec, tcp::socket socket);
    void registerSession(std::uint64_t id, std::weak_ptr<SessionBase> session)
    {
        std::lock_guard lock(mutex);
        sessions.emplace(id, std::move(session));
    }
    void unregisterSession(std::uint64_t id)
    {
        std::lock_guard lock(mutex);
        sessions.erase(id);
    }

    net::io_context &io;
    Options options;
    Handler handler;
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    ssl::context sslContext;
    bool useTls = false;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> bodyBytesHeld{0};
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::atomic<std::uint64_t> nextId{1};
};

namespace {

// One connection. Derived supplies stream(), start() and close() for plain TCP or TLS.
template <class Derived> class Session : public SessionBase
{
public:
    Session(std::shared_ptr<HttpServer::Impl> server, std::string remote)
        : server_(std::move(server))
        , id_(server_->nextId++)
        , remote_(std::move(remote))
    {}
    // A connection lost in mid-upload never reaches sendResponse(), so its reservation is given
    // back here. derived() must not be used: the derived part is already destroyed.
    ~Session() override
    {
        releaseBudget();
        server_->unregisterSession(id_);
    }
    std::uint64_t id() const { return id_; }

    // stop() may call this from another thread, so idle_ is read on the session's strand.
    // Cancelling fails the waiting header read, which leads through onHeader() and onReadError()
    // to close(). A busy session is left to finish; sendResponse() then sees stopping and does not
    // keep the connection.
    void closeIfIdle() override
    {
        net::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
            if (self->idle_) {
                beast::get_lowest_layer(self->stream()).cancel();
            }
        });
    }

protected:
    Derived &derived() { return static_cast<Derived &>(*this); }

    std::chrono::seconds idleTimeout() const
    {
        return std::chrono::seconds(server_->options.idleTimeoutSeconds);
    }
    std::chrono::seconds ioTimeout() const
    {
        return std::chrono::seconds(server_->options.ioTimeoutSeconds);
    }

    void readRequest()
    {
        if (server_->stopping) {
            return derived().close();
        }
        // A parser serves one message only, so each request gets a fresh one. buffer_ stays, since
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->options.headerLimit));
        // The largest any route allows; the route's own limit is set once the head is known.
        parser_->body_limit(server_->options.maxBodyLimit);
        // Leftover bytes mean that a request has already begun: it gets the I/O timeout, and
        // stop() lets it finish.
        idle_ = buffer_.size() == 0;
        line_ = {};
        line_.remote = remote_;
        beast::get_lowest_layer(derived().stream())
            .expires_after(idle_ ? idleTimeout() : ioTimeout());
        http::async_read_header(derived().stream(), buffer_, *parser_,
                                [self = derived().shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec)
    {
        idle_ = false;
        started_ = Clock::now();
        if (ec) {
            return onReadError(ec);
        }
        auto &head = parser_->get();
        line_.method = std::string(head.method_string());
        isHead_ = head.method() == http::verb::head;
        deadline_ = Clock::now() + std::chrono::seconds(server_->options.requestTimeoutSeconds);
        std::string_view target(head.target().data(), head.target().size());
        line_.path = std::string(target.substr(0, target.find('?')));
        std::uint64_t limit = server_->options.bodyLimit(target);
        // A chunked body declares no length and passes here; the parser's own limit then stops it,
        // and onReadError() answers 413.
        if (parser_->content_length() && *parser_->content_length() > limit) {
            // Refused from the head alone; the body is never read.
            return sendError(413, "The request body is larger than this server accepts (" +
                                      std::to_string(limit) + " bytes).");
        }
        parser_->body_limit(limit);
        // Asked only while a body is still to come, with its declared length or, failing that, the
        // limit as the worst case. The body stays unread, so the connection cannot serve another
        // request: the next bytes would be body, not a head.
        if (server_->options.refuseEarly && !parser_->is_done()) {
            auto authorization = head[http::field::authorization];
            if (auto refusal = server_->options.refuseEarly(
                    target, std::string_view(authorization.data(), authorization.size()),
                    parser_->content_length().value_or(limit))) {
                keepAlive_ = false;
                unreadBody_ = true;
                return sendResponse(std::move(*refusal));
            }
        }
        if (server_->options.streamBody && !parser_->is_done()) {
            sink_ = server_->options.streamBody(target, parser_->content_length().value_or(limit));
        }
        // The parser can change its body type only before it has parsed any of the body. head and
        // target refer to the old parser and must not be used after the move.
        if (sink_) {
            // Its body goes to the sink piece by piece: nothing to count against the budget.
            streamParser_.emplace(std::move(*parser_));
            streamParser_->body_limit(limit);
            parser_.reset();
        } else if (!parser_->is_done() &&
                   !reserveBudget(parser_->content_length().value_or(limit))) {
            Response busy = googleError(503, "UNAVAILABLE",
                                        "The server is busy receiving other uploads. Try again "
                                        "in a few seconds.");
            busy.setHeader("Retry-After", "5");
            keepAlive_ = false;
            unreadBody_ = true;
            return sendResponse(std::move(busy));
        }
        auto &fields = sink_ ? streamParser_->get().base() : parser_->get().base();
        auto expect = fields[http::field::expect];
        // The client holds its body back until told to go on. The size, refuseEarly and the budget
        // have been checked by now, so a refused client is never told to send it.
        if (beast::iequals(expect, "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           fields.version());
            beast::get_lowest_layer(derived().stream()).expires_after(ioTimeout());
            http::async_write(
                derived().stream(), *cont,
                [self = derived().shared_from_this(), cont](beast::error_code ec, std::size_t) {
                    if (ec) {
                        return self->derived().close();
                    }
                    self->readBody();
                });
            return;
        }
        readBody();
    }

    void readBody()
    {
        // Beast reads no more at once than the buffer has room for (at least 512 bytes), and the
        // buffer is as small as the request head: a large body would come in thousands of reads
        // of a kilobyte, each with its timer and wake-up. Room for full reads while it lasts;
        // onRequest() gives it back.
        std::uint64_t length = sink_ ? streamParser_->content_length().value_or(kBodyRead)
                                     : parser_->content_length().value_or(0);
        // A declared 1048576 bytes gets the 65536-byte buffer, 2000 bytes does not. This runs
        // again after each read, and the reserve does nothing once the room is there.
        if (length >= kBodyRead) {
            buffer_.reserve(kBodyRead);
        }
        if (sink_) {
            return readStreamedBody();
        }
        if (parser_->is_done()) {
            return onRequest();
        }
        // A timeout per read, so that a stalled upload is dropped, within the deadline of the
        // whole request, so that one kept alive by a byte now and then is dropped too.
        beast::get_lowest_layer(derived().stream())
            .expires_at(std::min(Clock::now() + ioTimeout(), deadline_));
        http::async_read_some(
            derived().stream(), buffer_, *parser_,
            [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    return self->onReadError(ec);
                }
                self->readBody();
            });
    }

    // Hands the body on in pieces of at most 65536 bytes. The next read starts only after write()
    // has returned, so a slow sink holds back the peer.
    void readStreamedBody()
    {
        if (streamParser_->is_done()) {
            return onRequest();
        }
        chunk_.resize(kBodyRead);
        // The parser moves data and size on as it fills chunk_, so both are set afresh for each
        // read.
        streamParser_->get().body().data = chunk_.data();
        streamParser_->get().body().size = chunk_.size();
        beast::get_lowest_layer(derived().stream())
            .expires_at(std::min(Clock::now() + ioTimeout(), deadline_));
        http::async_read_some(
            derived().stream(), buffer_, *streamParser_,
            [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                // need_buffer says only that chunk_ is full, not that reading failed.
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
                if (ec) {
                    return self->onReadError(ec);
                }
                // size now counts the room left: with 50000 of 65536 left, 15536 bytes arrived.
                std::size_t got = self->chunk_.size() - self->streamParser_->get().body().size;
                self->streamedBytes_ += got;
                self->sink_->write(std::string_view(self->chunk_.data(), got));
                self->readStreamedBody();
            });
    }

    // The two limits are tested first because they are parser errors as well and would otherwise
    // be answered with 400. end_of_stream and partial_message mean that the peer closed the
    // connection, between requests or within one.
    void onReadError(beast::error_code ec)
    {
        if (ec == http::error::header_limit) {
            return sendError(431, "The request head is larger than this server accepts.");
        }
        if (ec == http::error::body_limit) {
            return sendError(413, "The request body is larger than this server accepts.");
        }
        if (isHttpParseError(ec) && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            return sendError(400, "Malformed HTTP request: " + ec.message() + ".");
        }
        // The peer left, timed out, or the server is stopping: nothing to answer.
        derived().close();
    }

    void sendError(int status, const std::string &message)
    {
        // at() throws for a status not listed, so a further status needs an entry here.
        static const std::unordered_map<int, const char *> kinds = {
            {400, "INVALID_ARGUMENT"}, {413, "FAILED_PRECONDITION"}, {431, "FAILED_PRECONDITION"}};
        Response r = googleError(status, kinds.at(status), message);
        keepAlive_ = false; // the rest of what the peer sent cannot be trusted to frame a request
        unreadBody_ = true;
        if (line_.method.empty()) {
            line_.method = "-";
        }
        sendResponse(std::move(r));
    }

    void onRequest()
    {
        if (buffer_.capacity() > kHeadRoom) {
            buffer_.shrink_to_fit(); // idle connections stay small
        }
        if (sink_) {
            auto message = streamParser_->release();
            streamParser_.reset();
            chunk_ = {};
            // Moving sink_ out leaves it null. onHeader() sets it only for a request with a body,
            // so a stale one would send the next bodyless request down the streaming path.
            return dispatch(message, std::string(), std::move(sink_));
        }
        auto message = parser_->release();
        std::string body = std::move(message.body());
        dispatch(message, std::move(body), nullptr);
    }

    // Serves both kinds of body, whose Message types differ. Nothing more is read until the answer
    // is written, so a connection has at most one request with the handler.
    template <class Message>
    void dispatch(Message &message, std::string body, std::shared_ptr<BodySink> sink)
    {
        keepAlive_ = message.keep_alive();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // "/a?b=1" gives the path "/a" and the query "b=1"; without a '?' the path is the whole
        // target.
        size_t q = request.target.find('?');
        request.path = request.target.substr(0, q);
        request.query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
        for (const auto &field : message) {
            std::string name(field.name_string());
            // Request::header() compares exactly, so names are lowered here. The cast to unsigned
            // char is needed because tolower() is undefined for most negative values.
            for (auto &c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        request.body = std::move(body);
        request.bodySink = std::move(sink);
        request.remoteAddress = remote_;
        line_.bytesIn = request.bodySink ? streamedBytes_ : request.body.size();
        streamedBytes_ = 0;

        beast::get_lowest_layer(derived().stream()).expires_never();
        // Keeps io.run() alive while the handler works on another thread.
        auto work = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
            server_->io.get_executor());
        auto self = derived().shared_from_this();
        // The handler may answer from another thread, while the session's state belongs to its
        // strand, so the answer is posted there. Until then self and work keep the connection and
        // the io_context going.
        server_->handler(std::move(request), [self, work](Response response) {
            net::post(self->stream().get_executor(),
                      [self, work, response = std::move(response)]() mutable {
                          self->sendResponse(std::move(response));
                      });
        });
    }

    // Counts a body against the server's memory budget; false (nothing counted) when it would
    // pass it.
    bool reserveBudget(std::uint64_t bytes)
    {
        // 0 means no limit. Otherwise a body may fill the budget exactly: with 100 allowed and 70
        // held, 30 passes and 31 does not.
        std::uint64_t budget = server_->options.bodyMemoryBudget;
        if (budget == 0) {
            return true;
        }
        // When another session changes the count first, the failed exchange reloads held and the
        // test is repeated, so two uploads cannot both take the last room.
        std::uint64_t held = server_->bodyBytesHeld.load();
        do {
            if (held + bytes > budget) {
                return false;
            }
        } while (!server_->bodyBytesHeld.compare_exchange_weak(held, held + bytes));
        reserved_ = bytes;
        return true;
    }

    // Zeroing reserved_ lets this run again, from ~Session(), without subtracting the same bytes
    // twice.
    void releaseBudget()
    {
        server_->bodyBytesHeld -= reserved_;
        reserved_ = 0;
    }

    // Final answers pass through here, from the handler and from refusals alike. Keeping the
    // connection also depends on stopping, so a busy session ends after its current answer.
    void sendResponse(Response response)
    {
        releaseBudget(); // the body has been handled by now
        bool keep = keepAlive_ && !server_->stopping;
        line_.status = response.status;
        line_.uid = response.logUid;
        line_.error = response.logError;
        if (isHead_) {
            // The head of what GET would send, without its body.
            auto message = std::make_shared<http::response<http::empty_body>>();
            std::uint64_t length = response.file ? response.file->size() : response.body.size();
            fill(*message, response, keep);
            // Set after fill(), whose prepare_payload() would otherwise replace it with the length
            // of the empty body.
            message->content_length(length);
            write(message);
        } else if (response.file) {
            auto message = std::make_shared<http::response<http::file_body>>();
            beast::file file;
            // release() makes beast::file the only owner of the descriptor, so OpenFile will not
            // close it as well.
            file.native_handle(response.file->release());
            beast::error_code ec;
            message->body().reset(std::move(file), ec);
            if (ec) {
                Log::error("cannot send file: " + ec.message());
                return derived().close();
            }
            fill(*message, response, keep);
            write(message);
        } else {
            auto message = std::make_shared<http::response<http::string_body>>();
            message->body() = std::move(response.body);
            fill(*message, response, keep);
            write(message);
        }
    }

    // The order counts. set() replaces an earlier header of the same name, so the last one wins;
    // keep_alive() writes the Connection header to suit the version set before it;
    // prepare_payload() then settles Content-Length from the body, over whatever the headers said.
    template <class Body>
    void fill(http::response<Body> &message, const Response &response, bool keep)
    {
        message.version(11);
        message.result(static_cast<unsigned>(response.status));
        for (const auto &[name, value] : response.headers) {
            message.set(name, value);
        }
        message.keep_alive(keep);
        message.prepare_payload();
    }

    // The serializer refers to the message without owning it, so both travel together through the
    // callbacks of writeSome().
    template <class Body> void write(std::shared_ptr<http::response<Body>> message)
    {
        auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
        writeSome(std::move(message), std::move(serializer));
    }

    template <class Body>
    void writeSome(std::shared_ptr<http::response<Body>> message,
                   std::shared_ptr<http::response_serializer<Body>> serializer)
    {
        // The timeout starts anew for each piece, so a long download may go on while the peer
        // keeps taking data, and a stalled one is dropped.
        beast::get_lowest_layer(derived().stream()).expires_after(ioTimeout());
        http::async_write_some(derived().stream(), *serializer,
                               [self = derived().shared_from_this(), message,
                                serializer](beast::error_code ec, std::size_t n) {
                                   self->line_.bytesOut += n;
                                   if (!ec && !serializer->is_done()) {
                                       return self->writeSome(message, serializer);
                                   }
                                   self->onWritten(ec, message->keep_alive());
                               });
    }

    // Logs first, since readRequest() clears line_; a failed write is logged too, with the bytes
    // sent so far.
    void onWritten(beast::error_code ec, bool keepAlive)
    {
        logLine();
        if (ec) {
            return derived().close();
        }
        if (!keepAlive) {
            return unreadBody_ ? derived().lingeringClose() : derived().close();
        }
        readRequest();
    }

    void logLine()
    {
        line_.millis = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        Log::request(line_);
    }

    std::shared_ptr<HttpServer::Impl> server_;
    std::uint64_t id_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::request_parser<http::buffer_body>> streamParser_;
    std::shared_ptr<BodySink> sink_;
    std::uint64_t streamedBytes_ = 0;
    std::vector<char> chunk_; // allocated for a streamed body only: idle connections stay small
    bool idle_ = false;
    bool keepAlive_ = false;
    bool unreadBody_ = false;
    bool isHead_ = false;
    std::uint64_t reserved_ = 0;
    Clock::time_point deadline_;
    RequestLine line_;
    Clock::time_point started_;
};

class PlainSession : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession>
{
public:
    PlainSession(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string remote)
        : Session(std::move(server), std::move(remote))
        , stream_(std::move(socket))
    {}
    beast::tcp_stream &stream() { return stream_; }
    void start()
    {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }
    void close()
    {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }
    // After refusing a request whose body is still arriving: closing at once would reset the
    // connection and the peer could lose the answer, so read and drop what it still sends for
    // a short while (as web servers' "lingering close" does).
    void lingeringClose()
    {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        // Set once for the whole drain, not per read, so a peer that keeps sending is cut off
        // after two seconds.
        stream_.expires_after(std::chrono::seconds(2));
        drain(0);
    }

private:
    void drain(std::size_t total)
    {
        stream_.async_read_some(net::buffer(discard_), [self = shared_from_this(), total](
                                                           beast::error_code ec, std::size_t n) {
            // Ends when the peer closes, the time is up, or more than 4194304 bytes have come in
            // all.
            if (ec || total + n > kMaxDrain) {
                return self->close();
            }
            self->drain(total + n);
        });
    }

    static constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
    beast::tcp_stream stream_;
    std::array<char, 16384> discard_{};
};

// Runs the same loop through an ssl_stream. The context it refers to belongs to Impl, which
// server_ keeps alive until after stream_ is destroyed.
class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession>
{
public:
    TlsSession(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, ssl::context &context,
               std::string remote)
        : Session(std::move(server), std::move(remote))
        , stream_(std::move(socket), context)
    {}
    beast::ssl_stream<beast::tcp_stream> &stream() { return stream_; }
    void start()
    {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            beast::get_lowest_layer(self->stream_).expires_after(self->ioTimeout());
            self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (ec) {
                    return self->closeSocket();
                }
                self->readRequest();
            });
        });
    }
    void lingeringClose() { close(); }
    void close()
    {
        // A second async_shutdown() must not start while one is running.
        if (closing_) {
            return;
        }
        closing_ = true;
        // The shutdown waits for the peer's closing message; a peer that never sends it holds the
        // socket for five seconds at most.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
        stream_.async_shutdown(
            [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    }

private:
    void closeSocket()
    {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    bool closing_ = false;
};

} // namespace

// Runs in the constructor, so a bad address, a port in use or an unreadable certificate is thrown
// to the caller before a connection is accepted. The host must be a numeric address:
// make_address() looks up no names.
void HttpServer::Impl::listen()
{
    beast::error_code ec;
    auto address = net::ip::make_address(options.host, ec);
    if (ec) {
        throw std::runtime_error("not an IP address: " + options.host);
    }
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if those before it worked, so ec keeps the first failure. reuse_address
    // has to be set before bind() to have an effect on it.
    if (!ec) {
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error("cannot listen on " + formatEndpoint(endpoint) + ": " +
                                 ec.message());
    }
    if (!options.tlsCert.empty()) {
        useTls = true;
        sslContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        sslContext.use_certificate_chain_file(options.tlsCert, ec);
        if (ec) {
            throw std::runtime_error("cannot load TLS certificate " + options.tlsCert + ": " +
                                     ec.message());
        }
        sslContext.use_private_key_file(options.tlsKey, ssl::context::pem, ec);
        if (ec) {
            throw std::runtime_error("cannot load TLS key " + options.tlsKey + ": " + ec.message());
        }
    }
}

// Each connection gets its own strand: its callbacks never overlap, while several connections can
// run on several threads. onAccept() starts the next accept, so one is pending at a time.
void HttpServer::Impl::accept()
{
    acceptor.async_accept(net::make_strand(io),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                              self->onAccept(ec, std::move(socket));
                          });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket)
{
    // Returning without another accept() ends the loop; a socket accepted in the meantime is
    // closed as it goes out of scope.
    if (stopping) {
        return;
    }
    if (ec) {
        // Out of descriptors and the like: pause instead of spinning, then go on.
        Log::error("accept failed: " + ec.message());
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([self = shared_from_this()](beast::error_code) {
            if (!self->stopping) {
                self->accept();
            }
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remoteEndpoint = socket.remote_endpoint(ignored);
    std::string remote = remoteEndpoint.address().to_string();
    if (useTls) {
        auto session =
            std::make_shared<TlsSession>(shared_from_this(), std::move(socket), sslContext, remote);
        registerSession(session->id(), session);
        session->start();
    } else {
        auto session =
            std::make_shared<PlainSession>(shared_from_this(), std::move(socket), remote);
        registerSession(session->id(), session);
        session->start();
    }
    accept();
}

HttpServer::HttpServer(net::io_context &io, Options options, Handler handler)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(handler)))
{
    impl_->listen();
}

// Lets go of impl_ without calling stop(); a pending accept and live sessions hold references of
// their own.
HttpServer::~HttpServer() = default;

// Asks the socket, so with port 0 in the options it gives the port the system chose. Throws once
// the acceptor is closed.
std::uint16_t HttpServer::port() const
{
    return impl_->acceptor.local_endpoint().port();
}

std::string HttpServer::endpoint() const
{
    return formatEndpoint(impl_->acceptor.local_endpoint());
}

bool HttpServer::tls() const
{
    return impl_->useTls;
}

void HttpServer::start()
{
    net::dispatch(impl_->acceptor.get_executor(), [impl = impl_] { impl->accept(); });
}

// stopping is set first, so that busy sessions see it after their answer; then the acceptor is
// closed on its strand and idle sessions are woken. Nothing here waits for the sessions to end,
// and a second call returns at once.
void HttpServer::stop()
{
    if (impl_->stopping.exchange(true)) {
        return;
    }
    net::post(impl_->acceptor.get_executor(), [impl = impl_] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->retryTimer.cancel();
    });
    // These references must be dropped after the lock is released: if one is the last, ~Session()
    // takes the same mutex and would deadlock.
    std::vector<std::shared_ptr<SessionBase>> live;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto &[id, weak] : impl_->sessions) {
            if (auto session = weak.lock()) {
                live.push_back(std::move(session));
            }
        }
    }
    for (auto &session : live) {
        session->closeIfIdle();
    }
}

} // namespace quillory::server

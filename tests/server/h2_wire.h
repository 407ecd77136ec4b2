// A raw HTTP/2 client for the RPC port's tests: writes frames as a misbehaving client would
// (floods, resets, header blocks that never end, a window that never opens) and reads back the
// server's frames one by one. Headers go out as HPACK literals, never indexed, so that a test
// controls every byte.
#pragma once

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillory::servertest::h2 {

enum FrameType : std::uint8_t
{
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9,
};
enum Flags : std::uint8_t
{
    kEndStream = 1,
    kAck = 1,
    kEndHeaders = 4,
};
enum Setting : std::uint16_t
{
    kHeaderTableSize = 1,
    kMaxConcurrentStreams = 3,
    kInitialWindowSize = 4,
    kMaxHeaderListSize = 6,
};

struct Frame
{
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    // HEADERS: the decoded fields (a block the server sends is never split).
    std::map<std::string, std::string> headers;

    std::string header(const std::string &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }

    std::uint32_t u32(size_t at) const
    {
        auto b = [&](size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(payload.at(at + i)));
        };
        return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    }
    // SETTINGS: the value of `id`, if the frame has it.
    std::optional<std::uint32_t> setting(std::uint16_t id) const
    {
        for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
            std::uint16_t got =
                static_cast<std::uint16_t>(static_cast<unsigned char>(payload[i]) << 8 |
                                           static_cast<unsigned char>(payload[i + 1]));
            if (got == id) {
                return u32(i + 2);
            }
        }
        return std::nullopt;
    }
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string &payload)
{
    std::string out;
    auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>(stream >> 16);
    out += static_cast<char>(stream >> 8);
    out += static_cast<char>(stream);
    return out + payload;
}

inline std::string u32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>> &entries)
{
    std::string payload;
    for (auto [id, value] : entries) {
        payload += static_cast<char>(id >> 8);
        payload += static_cast<char>(id);
        payload += u32(value);
    }
    return frame(kSettings, 0, 0, payload);
}

// HPACK's integer with an n-bit prefix.
inline std::string hpackInt(std::uint64_t value, int bits, std::uint8_t first = 0)
{
    std::string out;
    std::uint64_t max = (1u << bits) - 1;
    if (value < max) {
        out += static_cast<char>(first | value);
        return out;
    }
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>((value & 127) | 128);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// A literal header field, never indexed, with a literal name.
inline std::string literal(const std::string &name, const std::string &value)
{
    return std::string(1, '\x10') + hpackInt(name.size(), 7) + name + hpackInt(value.size(), 7) +
           value;
}

// The header block of a gRPC request for `path`.
inline std::string requestBlock(const std::string &path,
                                const std::vector<std::pair<std::string, std::string>> &extra = {})
{
    std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                        literal(":path", path) + literal(":authority", "127.0.0.1") +
                        literal("content-type", "application/grpc") + literal("te", "trailers");
    for (const auto &[name, value] : extra) {
        block += literal(name, value);
    }
    return block;
}

// A gRPC message: the 5-byte prefix, then the bytes.
inline std::string message(const std::string &bytes)
{
    return std::string(1, '\0') + u32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Client
{
public:
    // Connects to 127.0.0.1:port and sends the preface (unless told not to) and `firstSettings`.
    explicit Client(int port, const std::string &firstSettings = settings({}),
                    bool sendPreface = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A guard against a server that never answers, not a measure of its speed.
        timeval guard{90, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        nghttp2_hd_inflate_new(&inflater_);
        send((sendPreface ? kPreface : std::string()) + firstSettings);
    }
    ~Client()
    {
        ::close(fd_);
        nghttp2_hd_inflate_del(inflater_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // False once the server has closed or reset the connection.
    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next frame; nullopt at the end of the connection (or when the guard runs out).
    std::optional<Frame> read()
    {
        std::string head;
        if (!readExactly(9, head)) {
            return std::nullopt;
        }
        auto b = [&](size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
        };
        Frame f;
        std::uint32_t length = b(0) << 16 | b(1) << 8 | b(2);
        f.type = static_cast<std::uint8_t>(b(3));
        f.flags = static_cast<std::uint8_t>(b(4));
        f.stream = (b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8);
        if (!readExactly(length, f.payload)) {
            return std::nullopt;
        }
        if (f.type == kHeaders) {
            decode(f);
        }
        // SETTINGS are acknowledged as a client must, so the server's own go into force.
        if (f.type == kSettings && !(f.flags & kAck)) {
            send(frame(kSettings, kAck, 0, ""));
        }
        return f;
    }

    // True when the server has something to read at once (no waiting).
    bool readable()
    {
        if (!buffer_.empty()) {
            return true;
        }
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Reads until a frame that `stop` accepts, which it returns; nullopt at the end of the
    // connection. Every frame read is kept in seen().
    template <class F> std::optional<Frame> readUntil(F &&stop)
    {
        while (auto f = read()) {
            seen_.push_back(*f);
            if (stop(*f)) {
                return f;
            }
        }
        return std::nullopt;
    }
    const std::vector<Frame> &seen() const { return seen_; }

    // Sends PING and reads until its ACK: everything the server sent in answer to what came
    // before is then in seen().
    bool roundTrip()
    {
        static std::uint64_t counter = 0;
        std::string opaque = u32(0) + u32(static_cast<std::uint32_t>(++counter));
        send(frame(kPing, 0, 0, opaque));
        return readUntil([&](const Frame &f) {
                   return f.type == kPing && (f.flags & kAck) && f.payload == opaque;
               })
            .has_value();
    }

private:
    void decode(Frame &f)
    {
        size_t at = 0, end = f.payload.size();
        if (f.flags & 0x8) { // PADDED
            end -= static_cast<unsigned char>(f.payload[0]);
            at = 1;
        }
        if (f.flags & 0x20) { // PRIORITY
            at += 5;
        }
        auto *in = reinterpret_cast<const uint8_t *>(f.payload.data()) + at;
        size_t left = end - at;
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (used < 0) {
                throw std::runtime_error("the server's header block cannot be decoded");
            }
            in += used;
            left -= static_cast<size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                f.headers[std::string(reinterpret_cast<char *>(nv.name), nv.namelen)] =
                    std::string(reinterpret_cast<char *>(nv.value), nv.valuelen);
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
                break;
            }
        }
    }

    bool readExactly(size_t n, std::string &out)
    {
        while (buffer_.size() < n) {
            char chunk[65536];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) {
                return false;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
        out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return true;
    }

    int fd_ = -1;
    nghttp2_hd_inflater *inflater_ = nullptr;
    std::string buffer_;
    std::vector<Frame> seen_;
};

} // namespace quillory::servertest::h2

/*
 * Runs blocking HTTP/1.1 exchanges with a server on 127.0.0.1. A connection opens its socket in
 * the constructor, request() composes the head and hands head and body to sendRaw(), and
 * readResponse() parses the answer. Received bytes collect in buffer_, and what lies past one
 * answer stays there for the next, so answers must be read in the order their requests were sent.
 * headOnly_ carries from request() to readResponse() the one fact the answer cannot tell: that no
 * body follows.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace quillory::testsupport {

namespace {

std::runtime_error sysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The sizes are compared first because a string_view need not end in a null byte; the bound then
// keeps strncasecmp inside both views.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::string HttpResponse::header(std::string_view name) const
{
    for (const auto &[key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return {};
}

namespace {
// A connect that a signal interrupts (EINTR) goes on by itself; calling it again would fail with
// EALREADY. Waits for it to finish; false with errno set when it did not connect.
bool connectedAfterInterruption(int fd)
{
    if (errno != EINTR)
        return false;
    // A socket becomes writable when its connect ends, whether it succeeded or failed, so the
    // outcome has to be asked for separately.
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    // Handing the result over in errno lets the caller's sysError() name the real cause, such as a
    // refused connection.
    errno = error;
    return error == 0;
}
} // namespace

HttpConnection::HttpConnection(int port, int timeoutSeconds, const std::string &sourceAddress)
    : port_(port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw sysError("socket");
    }
    // When the timeout passes, recv or send fails with an errno other than EINTR, which surfaces
    // as an exception. The limit holds for each call, not for a whole answer.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Head and body go out in separate sends; without this a small body could be held back until
    // the server acknowledges the head.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!sourceAddress.empty()) {
        // The port stays 0, so the system picks a free source port on the given address.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, sourceAddress.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            // The message is built before close(), which may overwrite errno. The destructor does
            // not run when a constructor throws, so the socket is closed here.
            auto error = sysError("bind to " + sourceAddress);
            ::close(fd_);
            throw error;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
        !connectedAfterInterruption(fd_)) {
        auto error = sysError("connect to 127.0.0.1:" + std::to_string(port));
        ::close(fd_);
        throw error;
    }
}

HttpConnection::~HttpConnection()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void HttpConnection::sendRaw(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw sysError("send");
        }
        // send() may take only part of the bytes; the rest goes out in the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target,
                                     const HttpHeaders &headers, std::string_view body)
{
    headOnly_ = method == "HEAD";
    std::string head;
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    head.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
    bool hasLength = false;
    for (const auto &[key, value] : headers) {
        head.append(key).append(": ").append(value).append("\r\n");
        hasLength = hasLength || iequals(key, "content-length");
    }
    // A Content-Length from the caller wins, even a wrong one. An empty POST or PATCH still
    // announces 0, while an empty GET announces nothing.
    if (!hasLength && (!body.empty() || method == "POST" || method == "PATCH")) {
        head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    head.append("\r\n");
    sendRaw(head);
    sendRaw(body);
    return readResponse();
}

HttpResponse HttpConnection::readResponse()
{
    // Appends whatever has arrived to buffer_; false means the peer has closed its side.
    auto fill = [this]() {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw sysError("recv");
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            return n > 0;
        }
    };

    for (;;) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                throw std::runtime_error("connection closed before a complete answer");
            }
        }
        HttpResponse response;
        // The head is cut before the blank line, so its last line has no line break and the header
        // loop ends on npos.
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);

        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200" is exactly 12 characters: the version takes 8, then a space, and the
        // status sits at offset 9.
        if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
            throw std::runtime_error("malformed status line: " + statusLine);
        }
        response.status = std::stoi(statusLine.substr(9, 3));
        while (lineEnd != std::string::npos) {
            size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                               : lineEnd - start);
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        // headOnly_ is left alone here, because it belongs to the final answer that follows.
        if (response.status >= 100 && response.status < 200) {
            continue; // interim answer such as 100 Continue
        }

        std::string length = response.header("content-length");
        if (headOnly_) {
            headOnly_ = false; // the answer to HEAD has no body, whatever its length says
        } else if (iequals(response.header("transfer-encoding"), "chunked")) {
            for (;;) {
                size_t lineEndPos;
                while ((lineEndPos = buffer_.find("\r\n")) == std::string::npos) {
                    if (!fill()) {
                        throw std::runtime_error("connection closed inside a chunked answer");
                    }
                }
                // The size is hexadecimal: "1a" gives 26. Parsing stops at the first other
                // character, so an extension after ";" is ignored.
                size_t size = std::stoul(buffer_.substr(0, lineEndPos), nullptr, 16);
                buffer_.erase(0, lineEndPos + 2);
                // Each chunk's data ends with a line break of 2 bytes. For "5", 7 bytes must be
                // buffered: 5 go to the body and all 7 are dropped.
                while (buffer_.size() < size + 2) {
                    if (!fill()) {
                        throw std::runtime_error("connection closed inside a chunk");
                    }
                }
                response.body.append(buffer_, 0, size);
                buffer_.erase(0, size + 2);
                if (size == 0) {
                    break;
                }
            }
        } else if (!length.empty()) {
            size_t size = std::stoul(length);
            while (buffer_.size() < size) {
                if (!fill()) {
                    throw std::runtime_error("connection closed before the whole body");
                }
            }
            response.body = buffer_.substr(0, size);
            buffer_.erase(0, size);
        } else if (response.status != 204 && response.status != 304) {
            // With neither chunks nor a length, only the end of the connection marks the end of
            // the body.
            while (fill()) {
            }
            response.body = std::move(buffer_);
            buffer_.clear();
        }
        return response;
    }
}

bool HttpConnection::closedByPeer(int waitMillis)
{
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, waitMillis);
    if (ready <= 0) {
        return false;
    }
    char byte;
    // MSG_PEEK leaves a waiting byte for readResponse(). Unread data therefore counts as still
    // open, even if the close comes right behind it.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

HttpResponse httpRequest(int port, std::string_view method, std::string_view target,
                         const HttpHeaders &headers, std::string_view body)
{
    HttpConnection connection(port);
    HttpHeaders all = headers;
    // Added to a copy, so the caller's headers stay as they are.
    all.emplace_back("Connection", "close");
    return connection.request(method, target, all, body);
}

} // namespace quillory::testsupport

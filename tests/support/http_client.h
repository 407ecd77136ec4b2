// A tiny blocking HTTP/1.1 client over a loopback socket, for tests that talk to a local server.
// It sends exactly the bytes it is given, so tests can also send malformed requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse
{
    int status = 0;
    HttpHeaders headers;
    std::string body;

    // Value of the first header with this name (case-insensitive); empty when there is none.
    std::string header(std::string_view name) const;
};

// One connection to 127.0.0.1:port that can carry several requests (keep-alive).
// Every failure (connect, send, receive, malformed answer) throws std::runtime_error.
class HttpConnection
{
public:
    // sourceAddress: connect from this address of the loopback range (say "127.0.0.2"), so the
    // server sees another client; empty: the system's choice.
    explicit HttpConnection(int port, int timeoutSeconds = 60,
                            const std::string &sourceAddress = {});
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // Sends a request with Host and Content-Length added, and reads the whole answer.
    HttpResponse request(std::string_view method, std::string_view target,
                         const HttpHeaders &headers = {}, std::string_view body = {});
    // Sends bytes as they are; use readResponse() to read the answer.
    void sendRaw(std::string_view bytes);
    HttpResponse readResponse();
    // True when the server has closed the connection (reads EOF without blocking long).
    bool closedByPeer(int waitMillis = 2000);

    int fd() const { return fd_; }

private:
    int port_;
    int fd_ = -1;
    std::string buffer_;
    bool headOnly_ = false; // the request sent was HEAD
};

// One request on a fresh connection ("Connection: close").
HttpResponse httpRequest(int port, std::string_view method, std::string_view target,
                         const HttpHeaders &headers = {}, std::string_view body = {});

} // namespace quillory::testsupport

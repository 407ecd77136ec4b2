// One JSON line per event on standard error. Request lines carry no query strings, bodies,
// tokens or codes: those stay out of logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillory::server {

struct RequestLine
{
    std::string remote;
    std::string method;
    std::string path; // without the query string
    int status = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    double millis = 0;
    std::string uid;
    std::string error;
};

class Log
{
public:
    static void info(std::string_view message);
    static void error(std::string_view message);
    static void request(const RequestLine &line);
    // Turns request lines off (benchmarks measure the server, not the terminal).
    static void setRequestLogging(bool on);
};

} // namespace quillory::server

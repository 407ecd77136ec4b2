/*
 * Builds one JSON object per event and writes it to standard error as a single line. The Log
 * methods fill in the fields and write serializes them; its mutex keeps lines from different
 * threads apart.
 */
#include "shared/log.h"

#include "shared/clock.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quillory::server {

namespace {

std::mutex gMutex;
std::atomic<bool> gRequests{true};

void write(const nlohmann::ordered_json &line)
{
    // Invalid UTF-8 is replaced, since dump would otherwise throw on it. Line breaks inside values
    // come out escaped, so an event stays on one line.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard lock(gMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void Log::info(std::string_view message)
{
    write({{"time", rfc3339(nowMicros())}, {"level", "info"}, {"msg", message}});
}

void Log::error(std::string_view message)
{
    write({{"time", rfc3339(nowMicros())}, {"level", "error"}, {"msg", message}});
}

void Log::setRequestLogging(bool on)
{
    gRequests = on;
}

void Log::request(const RequestLine &r)
{
    if (!gRequests) {
        return;
    }
    // The fields keep this order in the output. ms is cut, not rounded, to two decimals: 12.349
    // becomes 1234, then 12.34.
    nlohmann::ordered_json line = {
        {"time", rfc3339(nowMicros())},
        {"remote", r.remote},
        {"method", r.method},
        {"path", r.path},
        {"status", r.status},
        {"in", r.bytesIn},
        {"out", r.bytesOut},
        {"ms", static_cast<double>(static_cast<long long>(r.millis * 100)) / 100}};
    if (!r.uid.empty()) {
        line["uid"] = r.uid;
    }
    if (!r.error.empty()) {
        line["error"] = r.error;
    }
    write(line);
}

} // namespace quillory::server

// The pure rules of the live listen, apart from the stream so that they can be tested by
// themselves: when to try again after a lost stream, how a query's result is put together from
// the documents the stream reported, and which results are worth reporting.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillory::firebase::listen {

// Exponential backoff with full jitter: attempt 0 waits up to 1 s, each later one up to twice as
// long, never more than 60 s. `unit` is a random number in [0, 1); the wait is a uniform share of
// the ceiling, but at least kMinRetryMs so a run of small draws does not hammer the service.
inline constexpr std::int64_t kFirstRetryCeilingMs = 1000;
inline constexpr std::int64_t kMaxRetryMs = 60000;
inline constexpr std::int64_t kMinRetryMs = 100;
std::int64_t retryCeilingMs(int attempt);
std::int64_t retryDelayMs(int attempt, double unit);

// What a query reports as {id, exists, fields} documents, keyed by the document's full name.
struct QueryShape
{
    std::string orderBy;
    bool descending = false;
    int limit = 0; // 0: no limit
};

// The query's result from the documents the stream holds: ordered by the field as Firestore
// orders values (null < booleans < numbers < timestamps < strings < the rest; numbers by value),
// documents with equal values by their names in the same direction, then cut to the limit.
// `documents` maps each full name to its {id, exists, fields}.
nlohmann::json queryResult(const std::map<std::string, nlohmann::json> &documents,
                           const QueryShape &shape);

// -1, 0 or 1 as Firestore orders two plain JSON values (timestamps arrive as RFC 3339 strings
// and order as strings among themselves).
int compareValues(const nlohmann::json &a, const nlohmann::json &b);

// Lets a result through only when it differs from the last one let through: after a reconnect
// the service may send the same result again, and the module must hear it once.
class ResultGate
{
public:
    // True when `result` is to be reported (and is now the last one reported).
    bool admit(const nlohmann::json &result);
    // A new listen: the next result is reported whatever it is.
    void reset() { m_last.reset(); }

private:
    std::optional<nlohmann::json> m_last;
};

// The SDKs' code ("permission-denied", …) for a gRPC status code number.
std::string codeFromGrpcStatus(int status);
// Whether a stream that ended with this code is tried again (else the listen ends).
bool isRetryable(const std::string &code);

} // namespace quillory::firebase::listen

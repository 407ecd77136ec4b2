/*
 * Works out what a listen reports and how it recovers, from its arguments alone apart from the
 * last result a gate remembers. A result is built by sorting the held documents with compareValues
 * and cutting them to the limit, and ResultGate then drops it if it equals the one before. When a
 * stream ends, its gRPC number becomes a code, the code decides whether to try again, and
 * retryDelayMs gives the wait.
 */
#include "listen_rules.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillory::firebase::listen {

using nlohmann::json;

std::int64_t retryCeilingMs(int attempt)
{
    std::int64_t ceiling = kFirstRetryCeilingMs;
    // Attempt 3 gives 8000; attempt 6 reaches 64000 and is cut to 60000 below. Stopping at the
    // maximum keeps a large attempt number from overflowing the product.
    for (int i = 0; i < attempt && ceiling < kMaxRetryMs; ++i)
        ceiling *= 2;
    return std::min(ceiling, kMaxRetryMs);
}

std::int64_t retryDelayMs(int attempt, double unit)
{
    unit = std::clamp(unit, 0.0, 1.0);
    const std::int64_t ceiling = retryCeilingMs(std::max(attempt, 0));
    const auto delay = static_cast<std::int64_t>(std::llround(unit * static_cast<double>(ceiling)));
    // The lower bound wins over small draws: attempt 0 with unit 0.01 gives 10 and waits 100. The
    // ceiling is at least 1000, so the bounds are in the order that clamp requires.
    return std::clamp(delay, kMinRetryMs, ceiling);
}

namespace {

int typeRank(const json &v)
{
    switch (v.type()) {
    case json::value_t::null:
        return 0;
    case json::value_t::boolean:
        return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return 2;
    case json::value_t::string:
        return 3;
    case json::value_t::array:
        return 4;
    case json::value_t::object:
        return 5;
    default:
        return 6;
    }
}

template <typename T> int sign(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareNumbers(const json &a, const json &b)
{
    // Integers beyond 2^53 keep their order when both are integers.
    if (a.is_number_integer() && b.is_number_integer())
        return sign(a.get<std::int64_t>(), b.get<std::int64_t>());
    const double x = a.get<double>();
    const double y = b.get<double>();
    // NaN sorts before every other number, as in Firestore.
    if (std::isnan(x) || std::isnan(y))
        return std::isnan(x) == std::isnan(y) ? 0 : (std::isnan(x) ? -1 : 1);
    // A mixed pair is compared as doubles, so 1 and 1.0 are equal.
    return sign(x, y);
}

const json &fieldOf(const json &document, const std::string &field)
{
    // Static because a reference to it is returned. A document without the field therefore sorts
    // as if the field were null.
    static const json missing;
    const auto fields = document.find("fields");
    if (fields == document.end() || !fields->is_object())
        return missing;
    const auto it = fields->find(field);
    return it == fields->end() ? missing : *it;
}

} // namespace

int compareValues(const json &a, const json &b)
{
    const int ra = typeRank(a);
    const int rb = typeRank(b);
    // Values of different types are settled by rank alone, so true sorts before 0. Past this point
    // both sides have the same type, which the typed reads below rely on.
    if (ra != rb)
        return sign(ra, rb);
    switch (ra) {
    case 1:
        return sign(a.get<bool>(), b.get<bool>());
    case 2:
        return compareNumbers(a, b);
    case 3:
        return sign(a.get_ref<const std::string &>(), b.get_ref<const std::string &>());
    case 4: {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (const int c = compareValues(a[i], b[i]); c != 0)
                return c;
        }
        // With a common start the shorter array comes first: [1, 2] before [1, 2, 0].
        return sign(a.size(), b.size());
    }
    case 5:
        // Objects are ordered by their serialized text, which gives a fixed order but compares
        // numbers inside them as characters.
        return sign(a.dump(), b.dump());
    default:
        return 0;
    }
}

json queryResult(const std::map<std::string, json> &documents, const QueryShape &shape)
{
    // Pointers into the map, so sorting moves no documents; only those within the limit are copied
    // into the result.
    std::vector<std::pair<const std::string *, const json *>> ordered;
    ordered.reserve(documents.size());
    for (const auto &[name, document] : documents)
        ordered.emplace_back(&name, &document);
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto &x, const auto &y) {
        int c = compareValues(fieldOf(*x.second, shape.orderBy), fieldOf(*y.second, shape.orderBy));
        if (c == 0)
            c = sign(*x.first, *y.first);
        // Descending flips the name tie-break too. With a=1, b=3, c=3 and limit 2 the result is c,
        // b. The cut must come after the sort, or it would keep the first names instead of the
        // first values.
        return shape.descending ? c > 0 : c < 0;
    });
    if (shape.limit > 0 && ordered.size() > static_cast<std::size_t>(shape.limit))
        ordered.resize(static_cast<std::size_t>(shape.limit));
    json result = json::array();
    for (const auto &entry : ordered)
        result.push_back(*entry.second);
    return result;
}

bool ResultGate::admit(const json &result)
{
    // With nothing remembered the first result passes, even an empty array. Array order counts, so
    // the same documents in a new order are a new result.
    if (m_last && *m_last == result)
        return false;
    m_last = result;
    return true;
}

std::string codeFromGrpcStatus(int status)
{
    // The position is the gRPC status number, 7 being "permission-denied", so entries must keep
    // their order.
    static const std::array<const char *, 17> codes = {
        "ok",
        "cancelled",
        "unknown",
        "invalid-argument",
        "deadline-exceeded",
        "not-found",
        "already-exists",
        "permission-denied",
        "resource-exhausted",
        "failed-precondition",
        "aborted",
        "out-of-range",
        "unimplemented",
        "internal",
        "unavailable",
        "data-loss",
        "unauthenticated",
    };
    if (status < 0 || static_cast<std::size_t>(status) >= codes.size())
        return "unknown";
    return codes[static_cast<std::size_t>(status)];
}

// Matches the spellings of the table above. Codes not listed here count as retryable, including
// "unknown" and "ok", so a stream that closed without an error is opened again.
bool isRetryable(const std::string &code)
{
    // A refused query or account does not come right by trying again; everything else (the
    // service gone, overloaded, a stream cut, a token that expired meanwhile) may.
    return code != "permission-denied" && code != "invalid-argument" && code != "not-found" &&
           code != "unimplemented" && code != "failed-precondition" && code != "out-of-range";
}

} // namespace quillory::firebase::listen

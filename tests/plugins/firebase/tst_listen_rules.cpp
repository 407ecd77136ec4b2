// The live listen's pure rules: the retry schedule, the query result put together from the
// stream's documents, and the gate that tells each result once.
#include "rest/firebase_app.h"
#include "rest/listen_rules.h"

#include <QTest>

using namespace quillory::firebase::listen;
using nlohmann::json;

namespace {

// A discarded postDate leaves the field out, while a JSON null keeps the field with a null value.
// The sorting row with "z" depends on the second case.
json doc(const std::string &id, json postDate)
{
    json fields = json::object();
    if (!postDate.is_discarded())
        fields["postDate"] = std::move(postDate);
    return {{"id", id}, {"exists", true}, {"fields", fields}};
}

// Keys each document by its full name, as queryResult takes them. The map sorts by that key, so
// the order in which a row lists its documents is lost, and of two documents with the same id the
// later one stays.
std::map<std::string, json> byName(const std::vector<json> &docs)
{
    std::map<std::string, json> out;
    for (const json &d : docs)
        out["projects/p/databases/(default)/documents/users/u/pastes/" +
            d["id"].get<std::string>()] = d;
    return out;
}

// Reduces a result to its ids in order, such as "c,a,b", so that one string comparison checks the
// selection and the order. An empty result gives an empty string.
QString ids(const json &result)
{
    QStringList out;
    for (const json &d : result)
        out << QString::fromStdString(d["id"].get<std::string>());
    return out.join(',');
}

} // namespace

class TestListenRules : public QObject
{
    Q_OBJECT

private slots:
    void retrySchedule_data();
    void retrySchedule();
    void queryResult_data();
    void queryResult();
    void resultsAreToldOnce();
    void codes();
    void listenTarget_data();
    void listenTarget();
};

// The attempt counts from 0, so the ceiling is 1000 * 2^attempt until the cap, and the delay is
// the ceiling times the unit. For attempt 4 and unit 0.25 that is 16000 * 0.25 = 4000.
void TestListenRules::retrySchedule_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("ceiling");
    QTest::addColumn<qint64>("delay");
    // The ceiling doubles from 1 s and stops at 60 s; the draw takes a share of it, not less
    // than 100 ms.
    QTest::newRow("first, no wait drawn") << 0 << 0.0 << qint64(1000) << qint64(100);
    QTest::newRow("first, half") << 0 << 0.5 << qint64(1000) << qint64(500);
    // 0.9999 * 1000 is 999.9, so the result has to be rounded; cutting off the fraction would give
    // 999.
    QTest::newRow("first, top") << 0 << 0.9999 << qint64(1000) << qint64(1000);
    QTest::newRow("second") << 1 << 0.5 << qint64(2000) << qint64(1000);
    QTest::newRow("fifth") << 4 << 0.25 << qint64(16000) << qint64(4000);
    // 2^6 seconds would be 64000 ms, which the cap brings down to 60000.
    QTest::newRow("sixth, at the cap") << 6 << 1.0 << qint64(60000) << qint64(60000);
    // A high attempt must reach the cap without overflowing on the way: 1000 * 2^40 is far beyond
    // 32 bits.
    QTest::newRow("long after, still capped") << 40 << 0.5 << qint64(60000) << qint64(30000);
    // A unit above 1 counts as 1, so the delay doesn't exceed the ceiling of 4000.
    QTest::newRow("out of range draw") << 2 << 7.0 << qint64(4000) << qint64(4000);
    QTest::newRow("negative attempt as the first") << -3 << 0.5 << qint64(1000) << qint64(500);
}

void TestListenRules::retrySchedule()
{
    QFETCH(int, attempt);
    QFETCH(double, unit);
    QFETCH(qint64, ceiling);
    QFETCH(qint64, delay);
    // The ceiling is asked for a non-negative attempt only. The raw value goes to retryDelayMs,
    // which has to treat -3 as 0 by itself.
    QCOMPARE(retryCeilingMs(std::max(attempt, 0)), ceiling);
    QCOMPARE(retryDelayMs(attempt, unit), delay);
}

void TestListenRules::queryResult_data()
{
    QTest::addColumn<QString>("documents"); // JSON array of [id, postDate]
    QTest::addColumn<bool>("descending");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");
    // A limit of 0 in these rows means no limit. The cut comes after the sort: b has the highest
    // postDate, although a is listed first.
    QTest::newRow("newest first, cut to one")
        << R"([["a", 1], ["b", 3], ["c", 2]])" << true << 1 << "b";
    QTest::newRow("oldest first, all")
        << R"([["a", 1], ["b", 3], ["c", 2]])" << false << 0 << "a,c,b";
    // Integers and doubles share one numeric order: 3, 2.5, 2 when descending.
    QTest::newRow("integers and doubles by value")
        << R"([["a", 2.5], ["b", 2], ["c", 3]])" << true << 0 << "c,a,b";
    // With equal values the name decides, and it follows the query's direction: c, b, a, of which
    // the limit keeps two.
    QTest::newRow("equal values by name, same direction")
        << R"([["a", 5], ["c", 5], ["b", 5]])" << true << 2 << "c,b";
    // Values of different kinds are ordered by kind first, null before numbers before strings, so
    // even 1e15 comes before the date text.
    QTest::newRow("numbers before strings, null first")
        << R"([["s", "2026-01-01T00:00:00Z"], ["n", 1e15], ["z", null]])" << false << 0 << "z,n,s";
    QTest::newRow("nothing") << "[]" << true << 1 << "";
    // 9007199254740993 is 2^53 + 1, which a double can't hold. Compared as doubles both values
    // would be equal, and the tie by descending name would wrongly put b first.
    QTest::newRow("large integers keep their order")
        << R"([["a", 9007199254740993], ["b", 9007199254740992]])" << true << 1 << "a";
}

void TestListenRules::queryResult()
{
    QFETCH(QString, documents);
    QFETCH(bool, descending);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    std::vector<json> docs;
    for (const json &pair : json::parse(documents.toStdString()))
        docs.push_back(doc(pair[0].get<std::string>(), pair[1]));
    // The qualified name is needed because the test method queryResult hides the function of the
    // same name inside this class.
    const json result =
        quillory::firebase::listen::queryResult(byName(docs), {"postDate", descending, limit});
    QCOMPARE(ids(result), expected);
}

void TestListenRules::resultsAreToldOnce()
{
    // What the stream's snapshots give one after another, and whether each is told.
    const json one = json::array({doc("a", 1)});
    const json two = json::array({doc("b", 2)});
    const json edited = json::array({doc("a", 5)});
    // The order of the steps matters, as the gate's answer depends on what it admitted before. It
    // compares with the last result only: "one" is told again after "two", though it was told
    // earlier.
    const std::vector<std::pair<json, bool>> steps = {
        {one, true},            // the first result, once current
        {one, false},           // the global snapshot after CURRENT: same result
        {two, true},            // a new paste
        {two, false},           // after a reconnect the service sends it again
        {one, true},            // the new paste deleted
        {edited, true},         // the same document with another field is a change
        {json::array(), true},  // everything deleted
        {json::array(), false}, // and again
        {one, true},
    };
    ResultGate gate;
    for (std::size_t i = 0; i < steps.size(); ++i)
        QVERIFY2(gate.admit(steps[i].first) == steps[i].second,
                 qPrintable(QStringLiteral("step %1").arg(i)));
    // A new listen tells its first result whatever the last one was.
    gate.reset();
    // The last step admitted this same result, so without the reset the gate would refuse it.
    QVERIFY(gate.admit(one));
}

void TestListenRules::codes()
{
    QCOMPARE(codeFromGrpcStatus(7), std::string("permission-denied"));
    QCOMPARE(codeFromGrpcStatus(14), std::string("unavailable"));
    QCOMPARE(codeFromGrpcStatus(16), std::string("unauthenticated"));
    // A number outside the gRPC status range becomes "unknown", which the list below counts as
    // retryable, so an unfamiliar status doesn't end the listen.
    QCOMPARE(codeFromGrpcStatus(99), std::string("unknown"));
    for (const char *code : {"unavailable", "unauthenticated", "internal", "cancelled",
                             "deadline-exceeded", "resource-exhausted", "unknown", "aborted"})
        QVERIFY2(isRetryable(code), code);
    // With these codes the retry schedule doesn't apply.
    for (const char *code : {"permission-denied", "invalid-argument", "not-found"})
        QVERIFY2(!isRetryable(code), code);
}

// The rows cover three sources in order of precedence: the origin if set, then the emulator, then
// the default host. In refused rows the tls column is not checked.
void TestListenRules::listenTarget_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("emulator");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<bool>("tls");
    QTest::newRow("loopback in the clear") << "http://127.0.0.1:8485"
                                           << ""
                                           << "127.0.0.1:8485" << false;
    // A lone trailing slash is dropped from the address, whereas a real path, as in "/v1" further
    // down, is refused.
    QTest::newRow("localhost, trailing slash") << "http://localhost:9000/"
                                               << ""
                                               << "localhost:9000" << false;
    // The brackets stay in the address, since they separate the IPv6 colons from the port.
    QTest::newRow("IPv6 loopback") << "http://[::1]:8485"
                                   << ""
                                   << "[::1]:8485" << false;
    QTest::newRow("TLS, default port") << "https://listen.example.com"
                                       << ""
                                       << "listen.example.com:443" << true;
    QTest::newRow("TLS, own port") << "https://listen.example.com:8485"
                                   << ""
                                   << "listen.example.com:8485" << true;
    // Plain http is accepted for loopback hosts only; the same host and port with https is
    // accepted in the row before.
    QTest::newRow("in the clear beyond this machine") << "http://listen.example.com:8485"
                                                      << ""
                                                      << "" << false;
    // Only https has a default port, 443. In the clear the port must be given.
    QTest::newRow("no port in the clear") << "http://127.0.0.1"
                                          << ""
                                          << "" << false;
    QTest::newRow("a path") << "https://listen.example.com/v1"
                            << ""
                            << "" << false;
    QTest::newRow("another scheme") << "ftp://127.0.0.1:21"
                                    << ""
                                    << "" << false;
    QTest::newRow("the emulator's port") << ""
                                         << "127.0.0.1:8080"
                                         << "127.0.0.1:8080" << false;
    QTest::newRow("an origin wins over the emulator") << "https://listen.example.com"
                                                      << "127.0.0.1:8080"
                                                      << "listen.example.com:443" << true;
    QTest::newRow("Google's host") << ""
                                   << ""
                                   << "firestore.googleapis.com:443" << true;
}

void TestListenRules::listenTarget()
{
    QFETCH(QString, origin);
    QFETCH(QString, emulator);
    QFETCH(QString, address);
    QFETCH(bool, tls);
    quillory::firebase::AppOptions options;
    // The key and the project are the same for each row, so the outcome depends on the origin and
    // the emulator alone.
    options.apiKey = "key";
    options.projectId = "demo";
    options.listenOrigin = origin;
    options.firestoreEmulatorHost = emulator;
    const quillory::firebase::Endpoints endpoints(options);
    const auto target = endpoints.listenTarget();
    // Refused rows end here, because a failed target has no value for the checks below to read.
    if (address.isEmpty()) {
        QVERIFY(!target.ok());
        QCOMPARE(target.error().code, std::string("invalid-argument"));
        // initializeApp refuses such options as a whole.
        QVERIFY(!endpoints.validate().empty());
        return;
    }
    // The condition keeps error() from being called on a target that succeeded.
    QVERIFY2(target.ok(), target.ok() ? "" : target.error().message.c_str());
    QCOMPARE(QString::fromStdString(target.value().address), address);
    QCOMPARE(target.value().tls, tls);
    QVERIFY(endpoints.validate().empty());
}

QTEST_GUILESS_MAIN(TestListenRules)
#include "tst_listen_rules.moc"

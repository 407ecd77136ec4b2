// The store gateway. The quotas: paste limit and storage left, from real and from odd answers.
#include "gateway_fixture.h"

using namespace quillory;
using namespace quillory::gatewaytest;

// quotas() asks the fixture's server for true figures. The odd answers come from a local stub that
// gives one prepared reply to each request.
class TestGatewayQuota : public GatewayFixture
{
    Q_OBJECT

private slots:
    void quotas();
    void quotasFromOddAnswers_data();
    void quotasFromOddAnswers();
};

void TestGatewayQuota::quotas()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    // One paste out of a limit of 3 leaves 2, and it takes a little of the storage.
    pasteText(gateway, "one");

    QVariantMap limit, storage;
    gateway.pasteLimit([&](QVariantMap m) { limit = m; });
    gateway.storageLeft([&](QVariantMap m) { storage = m; });
    // Both requests run at once. The maps start empty, so a filled map means that its callback has
    // come.
    QTRY_VERIFY_WITH_TIMEOUT(!limit.isEmpty() && !storage.isEmpty(), kWait);
    QCOMPARE(limit, (QVariantMap{{"pasteLimit", 3.0}, {"pastesLeft", 2.0}}));
    // QVariantMap keeps its keys sorted, so the expected list has to be alphabetical.
    QCOMPARE(storage.keys(),
             (QStringList{"pasteLimit", "planStorage", "precentLeft", "storageLeft"}));
    // Whole numbers must arrive as doubles too, so that users of the map meet a single type.
    for (const QVariant &v : storage)
        QCOMPARE(v.typeId(), QMetaType::Double);
    QCOMPARE(storage["planStorage"].toDouble(), 100'000'000.0);
    QCOMPARE(storage["pasteLimit"].toDouble(), 3.0);
    QVERIFY(storage["storageLeft"].toDouble() < 100'000'000.0);
    // The value is a fraction between 0 and 1, not a figure out of 100.
    QVERIFY(storage["precentLeft"].toDouble() > 0 && storage["precentLeft"].toDouble() < 1);
}

void TestGatewayQuota::quotasFromOddAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QVariantMap>("limit");
    QTest::addColumn<QVariantMap>("storage");
    QTest::addColumn<QString>("storageLine");

    // The fallback figures, with why the real ones are not known.
    const QString noFigures = "The server gave no usable figures";
    // Nothing left out of a limit of 1. The failure entry tells this from a true answer with no
    // pastes left.
    const QVariantMap limitFallback{
        {"pasteLimit", 1.0}, {"pastesLeft", 0.0}, {"failure", noFigures}};
    const QVariantMap storageFallback{
        {"storageLeft", 0.0}, {"precentLeft", 0.0}, {"failure", noFigures}};
    // The callback gets this text, while the console line has its own prefix before the same
    // "Error: 403 - No.".
    const QString refused = "Cannot load the figures: Error: 403 - No.";
    QTest::newRow("refused")
        << 403 << QByteArray(R"({"error":{"code":403,"message":"No."}})")
        << QVariantMap{{"pasteLimit", 1.0}, {"pastesLeft", 0.0}, {"failure", refused}}
        << QVariantMap{{"storageLeft", 0.0}, {"precentLeft", 0.0}, {"failure", refused}}
        << "Storage left error: Error: 403 - No.";
    // Valid JSON, but not an object, so no key is looked up at all.
    QTest::newRow("a list") << 200 << QByteArray("[1,2]") << limitFallback << storageFallback
                            << "Storage left error: Invalid response format";
    QTest::newRow("null") << 200 << QByteArray("null") << limitFallback << storageFallback
                          << "Storage left error: Invalid response format";
    QTest::newRow("empty object")
        << 200 << QByteArray("{}") << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "storageLeft")";
    // Text is not converted to a number, and one bad figure discards the whole answer, although
    // precentLeft and planStorage are good.
    QTest::newRow("numbers as text")
        << 200
        << QByteArray(R"({"pasteLimit":"3","pastesLeft":1,"storageLeft":"5","precentLeft":0.5,)"
                      R"("planStorage":9})")
        << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "storageLeft")";
    // The limit lacks pastesLeft and the storage lacks planStorage, so each call falls back for a
    // reason of its own.
    QTest::newRow("keys missing")
        << 200 << QByteArray(R"({"pasteLimit":20,"storageLeft":5,"precentLeft":0.5})")
        << limitFallback << storageFallback
        << R"(Storage left error: Invalid response format: no number under "planStorage")";
    // One answer serves both calls: each takes its own keys, integers become doubles and "other"
    // is dropped.
    QTest::newRow("integers and doubles")
        << 200
        << QByteArray(R"({"pasteLimit":20,"pastesLeft":19.0,"storageLeft":5,"precentLeft":1,)"
                      R"("planStorage":100,"other":"x"})")
        << QVariantMap{{"pasteLimit", 20.0}, {"pastesLeft", 19.0}}
        << QVariantMap{{"storageLeft", 5.0},
                       {"precentLeft", 1.0},
                       {"planStorage", 100.0},
                       {"pasteLimit", 20.0}}
        << QString();
}

void TestGatewayQuota::quotasFromOddAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QVariantMap, limit);
    QFETCH(QVariantMap, storage);
    QFETCH(QString, storageLine);

    // All rows run on the same test object, so a user signed in for an earlier row is used again.
    if (!FirebaseAuth::instance().currentUser())
        signInNewUser();
    testsupport::StubHttpServer stub;
    stub.status = status;
    stub.answer = answer;
    FirebaseManager gateway(settings(stub.base()));

    ConsoleCapture console;
    QVariantMap gotLimit, gotStorage;
    gateway.pasteLimit([&](QVariantMap m) { gotLimit = m; });
    gateway.storageLeft([&](QVariantMap m) { gotStorage = m; });
    QTRY_VERIFY_WITH_TIMEOUT(!gotLimit.isEmpty() && !gotStorage.isEmpty(), kWait);
    QCOMPARE(gotLimit, limit);
    QCOMPARE(gotStorage, storage);
    if (storageLine.isEmpty())
        QVERIFY(!console.hasStartingWith("Storage left error"));
    else
        QVERIFY2(console.has(storageLine), qPrintable(console.text()));

    // The same answers to "deleteAllPastes": only a refusal is an error.
    auto flag = std::make_shared<Flag>();
    // The flag is captured by value as a shared pointer, so a callback after an early return still
    // has a valid target. Counting the calls shows a repeated one.
    gateway.deleteAllPastes([flag](bool error) {
        ++flag->calls;
        flag->value = error;
    });
    QTRY_COMPARE_WITH_TIMEOUT(flag->calls, 1, kWait);
    // An odd body with status 200, such as "null", still counts as success here.
    QCOMPARE(flag->value, status != 200);
    if (status != 200)
        QVERIFY(console.has("Error deleting all pastes: Error: 403 - No."));
    else
        QVERIFY(console.hasStartingWith("deleteAllPastes: "));

    // One request for each of the three calls, so a 403 is not tried again.
    QCOMPARE(stub.requests.size(), 3);
    for (const auto &request : stub.requests)
        QCOMPARE(request.body, QByteArray("{}"));
}

QTEST_GUILESS_MAIN(TestGatewayQuota)
#include "tst_firebase_manager_quota.moc"

// Firestore's typed values and plain JSON: every kind both ways, and integers never turning into
// doubles or back.
#include "rest/firestore_values.h"

#include <QTest>

#include <cmath>

using namespace quillory::firebase;
using nlohmann::json;

// Puts std::string into Qt's meta-type system, which the test columns and QFETCH use to store and
// look up their values. The macro specialises a Qt template, so it has to stay at global scope.
Q_DECLARE_METATYPE(std::string)

class TestFirestoreValues : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void readsWhatServersWrite_data();
    void readsWhatServersWrite();
    void nonFiniteDoubles();
    void refused_data();
    void refused();
    void documentFields();
};

// Both columns hold JSON text that is parsed before use, so the spacing and key order in a row
// don't matter, but the way a number is written does: "0" parses as an integer and "0.0" as a
// double.
void TestFirestoreValues::roundTrip_data()
{
    QTest::addColumn<std::string>("plain");
    QTest::addColumn<std::string>("typed");

    QTest::newRow("null") << std::string("null") << std::string(R"({"nullValue":null})");
    QTest::newRow("true") << std::string("true") << std::string(R"({"booleanValue":true})");
    QTest::newRow("integer zero") << std::string("0") << std::string(R"({"integerValue":"0"})");
    QTest::newRow("whole double zero")
        << std::string("0.0") << std::string(R"({"doubleValue":0.0})");
    QTest::newRow("negative integer")
        << std::string("-42") << std::string(R"({"integerValue":"-42"})");
    // This is 2^63 - 1. A detour through double would round it to 9223372036854775808, so the row
    // fails unless the digits are carried as an integer all the way.
    QTest::newRow("largest integer") << std::string("9223372036854775807")
                                     << std::string(R"({"integerValue":"9223372036854775807"})");
    // The magnitude 2^63 has no positive counterpart in a signed 64-bit integer, so reading the
    // digits first and negating afterwards would overflow.
    QTest::newRow("smallest integer") << std::string("-9223372036854775808")
                                      << std::string(R"({"integerValue":"-9223372036854775808"})");
    // The value has no fraction, so the kind must come from the JSON type and not from whether the
    // number happens to be whole.
    QTest::newRow("whole double") << std::string("1700000086400.0")
                                  << std::string(R"({"doubleValue":1700000086400.0})");
    QTest::newRow("fraction") << std::string("0.25") << std::string(R"({"doubleValue":0.25})");
    QTest::newRow("string") << std::string(R"("h\u00e9 \"q\"")")
                            << std::string(R"({"stringValue":"h\u00e9 \"q\""})");
    QTest::newRow("empty string") << std::string(R"("")") << std::string(R"({"stringValue":""})");
    // An empty array has no "values" key at all: the writer must leave it out and the reader must
    // accept that it is absent. The empty map does the same with "fields".
    QTest::newRow("empty array") << std::string("[]") << std::string(R"({"arrayValue":{}})");
    // 1 and 1.0 stand side by side to show that the kind is chosen for each element, not once for
    // the array.
    QTest::newRow("mixed array")
        << std::string(R"([1,1.0,"x",null])")
        << std::string(R"({"arrayValue":{"values":[{"integerValue":"1"},{"doubleValue":1.0},)"
                       R"({"stringValue":"x"},{"nullValue":null}]}})");
    QTest::newRow("empty map") << std::string("{}") << std::string(R"({"mapValue":{}})");
    QTest::newRow("nested map")
        << std::string(R"({"a":{"b":[true]},"n":3})")
        << std::string(R"({"mapValue":{"fields":{"a":{"mapValue":{"fields":{"b":{"arrayValue":)"
                       R"({"values":[{"booleanValue":true}]}}}}},"n":{"integerValue":"3"}}}})");
}

void TestFirestoreValues::roundTrip()
{
    QFETCH(std::string, plain);
    QFETCH(std::string, typed);
    const json p = json::parse(plain);
    const json t = json::parse(typed);

    const json written = toFirestoreValue(p);
    // The texts are compared because json's own == takes an integer and a double of the same value
    // as equal, and would let a changed kind pass.
    QCOMPARE(written.dump(), t.dump());
    const json read = fromFirestoreValue(t);
    // dump() shows the kind: 0 and 0.0 differ.
    QCOMPARE(read.dump(), p.dump());
    QCOMPARE(read.is_number_float(), p.is_number_float());
    // is_number_integer() is true for signed and unsigned storage alike, so it doesn't matter that
    // the parser stores 3 as unsigned while the reader may give a signed number.
    QCOMPARE(read.is_number_integer(), p.is_number_integer());
}

// These rows go one way only. A timestamp, for instance, is read as a plain string, and writing
// that string again would give a stringValue.
void TestFirestoreValues::readsWhatServersWrite_data()
{
    QTest::addColumn<std::string>("typed");
    QTest::addColumn<std::string>("plain");

    QTest::newRow("integerValue as a JSON number")
        << std::string(R"({"integerValue":7})") << std::string("7");
    // The parser sees 0 as an integer here, so the reader has to convert it because of the key
    // "doubleValue".
    QTest::newRow("doubleValue written without a point stays a double")
        << std::string(R"({"doubleValue":0})") << std::string("0.0");
    QTest::newRow("timestampValue as its text")
        << std::string(R"({"timestampValue":"2026-01-02T03:04:05.678Z"})")
        << std::string(R"("2026-01-02T03:04:05.678Z")");
    QTest::newRow("referenceValue as its text")
        << std::string(R"({"referenceValue":"projects/p/databases/(default)/documents/a/b"})")
        << std::string(R"("projects/p/databases/(default)/documents/a/b")");
    QTest::newRow("bytesValue as its Base64")
        << std::string(R"({"bytesValue":"AAE="})") << std::string(R"("AAE=")");
    // Both coordinates come out as doubles, even though the longitude is written as the integer
    // -2.
    QTest::newRow("geoPointValue as a map")
        << std::string(R"({"geoPointValue":{"latitude":1.5,"longitude":-2}})")
        << std::string(R"({"latitude":1.5,"longitude":-2.0})");
    QTest::newRow("mapValue with empty fields")
        << std::string(R"({"mapValue":{"fields":{}}})") << std::string("{}");
}

void TestFirestoreValues::readsWhatServersWrite()
{
    QFETCH(std::string, typed);
    QFETCH(std::string, plain);
    QCOMPARE(fromFirestoreValue(json::parse(typed)).dump(), json::parse(plain).dump());
}

// JSON text can't hold NaN or infinity, so these values can't be rows of the round trip and are
// built in C++ instead.
void TestFirestoreValues::nonFiniteDoubles()
{
    QCOMPARE(toFirestoreValue(json(std::nan(""))).dump(), std::string(R"({"doubleValue":"NaN"})"));
    QCOMPARE(toFirestoreValue(json(-INFINITY)).dump(),
             std::string(R"({"doubleValue":"-Infinity"})"));
    // NaN is unequal to itself, so a comparison could not succeed here.
    QVERIFY(std::isnan(fromFirestoreValue(json::parse(R"({"doubleValue":"NaN"})")).get<double>()));
    QCOMPARE(fromFirestoreValue(json::parse(R"({"doubleValue":"Infinity"})")).get<double>(),
             double(INFINITY));
}

void TestFirestoreValues::refused_data()
{
    QTest::addColumn<std::string>("typed");
    QTest::newRow("unknown kind") << std::string(R"({"fancyValue":1})");
    QTest::newRow("two kinds") << std::string(R"({"integerValue":"1","stringValue":"x"})");
    QTest::newRow("integer text with junk") << std::string(R"({"integerValue":"12abc"})");
    // One more than the largest signed 64-bit integer: it must be an error, not a wrapped or
    // rounded number.
    QTest::newRow("integer beyond 64 bits")
        << std::string(R"({"integerValue":"9223372036854775808"})");
    QTest::newRow("not an object") << std::string(R"("x")");
    QTest::newRow("boolean of the wrong kind") << std::string(R"({"booleanValue":"true"})");
}

void TestFirestoreValues::refused()
{
    QFETCH(std::string, typed);
    // The row texts are all valid JSON, so the parser doesn't throw and the ValueError has to come
    // from the conversion.
    QVERIFY_THROWS_EXCEPTION(ValueError, fromFirestoreValue(json::parse(typed)));
}

void TestFirestoreValues::documentFields()
{
    // What LUser writes for a new account: storageUsed must stay a double on the wire.
    const json fields = {{"storageUsed", 0.0}, {"autoPaste", false}, {"autoDeleteWhenFull", true}};
    const json typed = toFirestoreFields(fields);
    QCOMPARE(typed.at("storageUsed").dump(), std::string(R"({"doubleValue":0.0})"));
    QCOMPARE(fromFirestoreFields(typed).dump(), fields.dump());
    // A default json is null, and null fields read as an empty object, not as an error.
    QCOMPARE(fromFirestoreFields(json()).dump(), std::string("{}"));
    QVERIFY_THROWS_EXCEPTION(ValueError, toFirestoreFields(json::array()));
    // 2^63 fits the unsigned type but not the signed one. It must be refused, since a plain cast
    // would make it negative.
    QVERIFY_THROWS_EXCEPTION(ValueError, toFirestoreValue(json(std::uint64_t(1) << 63)));
}

QTEST_GUILESS_MAIN(TestFirestoreValues)
#include "tst_firestore_values.moc"

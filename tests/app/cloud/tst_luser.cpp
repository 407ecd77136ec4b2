/*
 * Checks how LUser is read from a JSON map of stored fields and written back. Reading gives absent
 * fields their defaults and takes an integer for a float, but a value of another kind raises a
 * FieldTypeError that names the field. Writing gives all three fields with fixed kinds, and the
 * last test joins both directions through JSON text.
 */
#include "cloud/luser.h"
#include "cloud/record_fields.h"

#include <QTest>

using nlohmann::json;
using quillory::FieldTypeError;
using quillory::LUser;

class TestLUser : public QObject
{
    Q_OBJECT

private slots:
    void fromFirestore_data();
    void fromFirestore();
    void wrongKindNamesTheField_data();
    void wrongKindNamesTheField();
    void toFirestoreWritesExactlyTheThreeFields();
    void roundTrip();
};

void TestLUser::fromFirestore_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<double>("storageUsed");
    QTest::addColumn<bool>("autoDeleteWhenFull");
    QTest::addColumn<bool>("autoPaste");

    QTest::newRow("all fields")
        << R"({"storageUsed":1234.5,"autoDeleteWhenFull":true,"autoPaste":true})" << 1234.5 << true
        << true;
    QTest::newRow("integer storageUsed") << R"({"storageUsed":77})" << 77.0 << false << false;
    QTest::newRow("only storageUsed: switches off")
        << R"({"storageUsed":0.0})" << 0.0 << false << false;
    QTest::newRow("only autoDeleteWhenFull")
        << R"({"autoDeleteWhenFull":true})" << 0.0 << true << false;
    // A JSON null in place of the map is no error: it reads as zero with both switches off.
    QTest::newRow("no field map") << "null" << 0.0 << false << false;
}

void TestLUser::fromFirestore()
{
    QFETCH(QString, fields);
    QFETCH(double, storageUsed);
    QFETCH(bool, autoDeleteWhenFull);
    QFETCH(bool, autoPaste);
    const LUser u = LUser::fromFirestore(QStringLiteral("uid"), json::parse(fields.toStdString()));
    QCOMPARE(u.storageUsed, storageUsed);
    QCOMPARE(u.autoDeleteWhenFull, autoDeleteWhenFull);
    QCOMPARE(u.autoPaste, autoPaste);
}

void TestLUser::wrongKindNamesTheField_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("field");

    QTest::newRow("string in autoPaste") << R"({"autoPaste":"true"})"
                                         << "autoPaste";
    // No conversion by truth value: 1 is refused and not read as true.
    QTest::newRow("number in autoDeleteWhenFull") << R"({"autoDeleteWhenFull":1})"
                                                  << "autoDeleteWhenFull";
    QTest::newRow("bool in storageUsed") << R"({"storageUsed":false})"
                                         << "storageUsed";
}

void TestLUser::wrongKindNamesTheField()
{
    QFETCH(QString, fields);
    QFETCH(QString, field);
    try {
        LUser::fromFirestore(std::string("uid"), json::parse(fields.toStdString()));
        // Reached only when nothing was thrown; QFAIL returns, so the handler does not hide it.
        QFAIL("no type error");
    } catch (const FieldTypeError &e) {
        QCOMPARE(QString::fromStdString(e.field()), field);
        QVERIFY2(QString::fromUtf8(e.what()).contains(field), e.what());
    }
}

void TestLUser::toFirestoreWritesExactlyTheThreeFields()
{
    const json map = LUser{}.toFirestore();
    // The count makes an extra field fail, since the lookups below would notice only a missing
    // one.
    QCOMPARE(map.size(), std::size_t(3));
    QVERIFY(map.at("storageUsed").is_number_float());
    QVERIFY(map.at("autoPaste").is_boolean());
    QVERIFY(map.at("autoDeleteWhenFull").is_boolean());
    // The wire form must carry a float, not the integer 0.
    QCOMPARE(QString::fromStdString(map.at("storageUsed").dump()), QStringLiteral("0.0"));
}

void TestLUser::roundTrip()
{
    // The two switches differ, so mixing them up on the way would break the equality.
    const LUser u{512.0, true, false};
    // Goes through dump and parse, so the values must survive as text and not only as objects in
    // memory.
    QCOMPARE(LUser::fromFirestore(QString(), json::parse(u.toFirestore().dump())), u);
}

QTEST_GUILESS_MAIN(TestLUser)
#include "tst_luser.moc"

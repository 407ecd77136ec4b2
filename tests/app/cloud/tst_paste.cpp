/*
 * Checks how Paste::fromFirestore turns a JSON field map into a Paste record. Table rows hold the
 * map as JSON text, together with the expected record or the field an error must name; the
 * matching test parses the text and converts it. The paste() helper builds the expected records,
 * and toString() prints both sides when a comparison fails. Separate tests compare integer with
 * float input and pass the id as a std::string.
 */
#include "cloud/paste.h"
#include "cloud/record_fields.h"

#include <QTest>

using nlohmann::json;
using quillory::FieldTypeError;
using quillory::Paste;

namespace quillory {
// QCOMPARE finds this by argument-dependent lookup, so it must stand in the namespace of Paste. Qt
// Test frees the returned text with delete[], hence the qstrdup copy.
char *toString(const Paste &p)
{
    // An unset optional prints without quotes, so it cannot be confused with an empty string,
    // which prints as a bare pair of quotes.
    auto opt = [](const auto &v) -> QString {
        if (!v)
            return QStringLiteral("<absent>");
        // Must be constexpr, because the string branch does not compile for a double. Fixed
        // notation shows 1700000086400 in full, without an exponent.
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>)
            return QString::number(*v, 'f', 3);
        else
            return '"' + *v + '"';
    };
    return qstrdup(QStringLiteral("Paste{textContent=%1, type=%2, id=\"%3\", expireDate=%4, "
                                  "postDate=%5, fileContent=%6, storageUsed=%7}")
                       .arg(opt(p.textContent), opt(p.type), p.id, opt(p.expireDate),
                            opt(p.postDate), opt(p.fileContent))
                       .arg(p.storageUsed, 0, 'f', 3)
                       .toUtf8()
                       .constData());
}
} // namespace quillory

// Lets addColumn and QFETCH carry a Paste; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Paste)

namespace {

// Empty braces leave an optional field absent, whereas storage has no absent state and takes 0.
// The id is fixed to the one TestPaste::fromFirestore() passes in; fileContent and the device
// fields keep their defaults.
Paste paste(std::optional<QString> text, std::optional<QString> type, std::optional<double> expire,
            std::optional<double> post, double storage)
{
    Paste p;
    p.id = QStringLiteral("p1");
    p.textContent = std::move(text);
    p.type = std::move(type);
    p.expireDate = expire;
    p.postDate = post;
    p.storageUsed = storage;
    return p;
}

} // namespace

class TestPaste : public QObject
{
    Q_OBJECT

private slots:
    void fromFirestore_data();
    void fromFirestore();
    void integerAndFloatFieldsGiveEqualRecords();
    void wrongKindNamesTheField_data();
    void wrongKindNamesTheField();
    void takesStdStringId();
};

void TestPaste::fromFirestore_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<Paste>("expected");

    // The field maps come as the document plug-in hands them: integers and floats stay apart.
    QTest::newRow("text paste, integer times")
        << R"({"textContent":"abc=","type":"text","expireDate":1700000086400,
              "postDate":1700000000000,"storageUsed":12})"
        << paste("abc=", "text", 1700000086400.0, 1700000000000.0, 12);
    QTest::newRow("file paste, float times and size")
        << R"({"textContent":"users/u/pastes/p1/a b.png","type":"file","expireDate":1.5e12,
              "postDate":1500000000000.0,"storageUsed":2048.5})"
        << paste("users/u/pastes/p1/a b.png", "file", 1.5e12, 1.5e12, 2048.5);
    QTest::newRow("negative integer time")
        << R"({"postDate":-1,"expireDate":-86400})" << paste({}, {}, -86400, -1, 0);
    QTest::newRow("no storageUsed gives 0")
        << R"({"textContent":"x","type":"text"})" << paste("x", "text", {}, {}, 0);
    QTest::newRow("no textContent stays absent")
        << R"({"type":"text","postDate":5})" << paste({}, "text", {}, 5, 0);
    QTest::newRow("null values read as absent")
        << R"({"textContent":null,"type":null,"postDate":null,"storageUsed":null})"
        << paste({}, {}, {}, {}, 0);
    // JSON null counts as a missing map and gives a record with only its id, while an array is an
    // error (see wrongKindNamesTheField_data).
    QTest::newRow("no field map") << "null" << paste({}, {}, {}, {}, 0);
    QTest::newRow("empty field map") << "{}" << paste({}, {}, {}, {}, 0);
    // fileContent is a local copy made by a fetch; a document never supplies it.
    QTest::newRow("fileContent and unknown fields ignored")
        << R"({"fileContent":"/etc/passwd","extra":[1,2],"type":"file"})"
        << paste({}, "file", {}, {}, 0);
    // The sending computer, on pastes that say; older ones have neither field.
    Paste fromLaptop = paste("abc=", "text", {}, 5, 0);
    fromLaptop.deviceId = QStringLiteral("dev_1-A");
    fromLaptop.deviceName = QStringLiteral("Büro laptop");
    QTest::newRow("device fields")
        << R"({"textContent":"abc=","type":"text","postDate":5,"deviceId":"dev_1-A",
              "deviceName":"B\u00fcro laptop"})"
        << fromLaptop;
    // An empty string counts as present, not absent. The surrogate pair d83d de00 has to become
    // the single code point U+1F600.
    QTest::newRow("empty and non-ASCII text")
        << R"({"textContent":"","type":"t\u00e9xt \ud83d\ude00"})"
        << paste("", QStringLiteral("t\u00e9xt \U0001F600"), {}, {}, 0);
}

void TestPaste::fromFirestore()
{
    QFETCH(QString, fields);
    QFETCH(Paste, expected);
    const Paste got = Paste::fromFirestore(QStringLiteral("p1"), json::parse(fields.toStdString()));
    QCOMPARE(got, expected);
    // Checked on its own, so the result does not depend on whether record equality looks at
    // fileContent.
    QVERIFY(!got.fileContent);
}

void TestPaste::integerAndFloatFieldsGiveEqualRecords()
{
    const json asInt = json::parse(R"({"postDate":1700000000000,"expireDate":86400})");
    const json asFloat = json::parse(R"({"postDate":1700000000000.0,"expireDate":86400.0})");
    // Without these two checks the comparison below could pass on two inputs of the same number
    // kind.
    QVERIFY(asInt["postDate"].is_number_integer());
    QVERIFY(asFloat["postDate"].is_number_float());
    QCOMPARE(Paste::fromFirestore(QStringLiteral("x"), asInt),
             Paste::fromFirestore(QStringLiteral("x"), asFloat));
}

void TestPaste::wrongKindNamesTheField_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("field");

    QTest::newRow("string in postDate") << R"({"postDate":"1700000000000"})"
                                        << "postDate";
    QTest::newRow("bool in expireDate") << R"({"expireDate":true})"
                                        << "expireDate";
    QTest::newRow("number in type") << R"({"type":1})"
                                    << "type";
    QTest::newRow("object in textContent") << R"({"textContent":{"a":1}})"
                                           << "textContent";
    QTest::newRow("number in deviceName") << R"({"deviceName":7})"
                                          << "deviceName";
    QTest::newRow("string in storageUsed") << R"({"storageUsed":"12"})"
                                           << "storageUsed";
    // No single field is at fault here, so the error carries this fixed name in place of one.
    QTest::newRow("field map not an object") << R"([1,2])"
                                             << "(field map)";
}

void TestPaste::wrongKindNamesTheField()
{
    QFETCH(QString, fields);
    QFETCH(QString, field);
    try {
        Paste::fromFirestore(QStringLiteral("p1"), json::parse(fields.toStdString()));
        QFAIL("no type error");
    } catch (const FieldTypeError &e) {
        QCOMPARE(QString::fromStdString(e.field()), field);
        // The quotes keep a name such as type from matching the same word elsewhere in the
        // message.
        QVERIFY2(QString::fromUtf8(e.what()).contains('"' + field + '"'), e.what());
    }
}

void TestPaste::takesStdStringId()
{
    // The bytes C3 A9 are UTF-8 for é, so the id must be decoded as UTF-8. The null map leaves
    // only the id to check.
    const Paste p = Paste::fromFirestore(std::string("doc-\xc3\xa9"), json());
    QCOMPARE(p.id, QStringLiteral("doc-\u00e9"));
}

QTEST_GUILESS_MAIN(TestPaste)
#include "tst_paste.moc"

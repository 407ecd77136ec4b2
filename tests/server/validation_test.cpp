// Input checks in-process: Firestore typed values, file names, encodings and addresses.
#include "services/documents.h"
#include "services/functions.h"
#include "shared/clock.h"
#include "shared/encoding.h"
#include "shared/json.h"
#include "shared/text.h"

#include <gtest/gtest.h>

using namespace quillory::server;
using json = nlohmann::json;

namespace {

// Hands single values to the server's input checks and compares what comes back, with no server
// running. The tests are mostly tables of good and bad input, and a failure prints the value
// concerned. Checks report in different ways: normaliseTypedValue() rewrites its argument in place
// and gives a reason on refusal, fileNameProblem() returns an empty text for a good name, and the
// decoders return an empty optional or false.
TEST(TypedValues, ValidValuesComeBackInTheServicesForm)
{
    // The two sides differ where the service has a form of its own: the integer 5 becomes the
    // string "5", the double 3 becomes 3.0, and "NULL_VALUE" becomes a JSON null. Timestamps keep
    // their offset and their digits.
    struct Case
    {
        json in, out;
    } cases[] = {
        {{{"integerValue", 5}}, {{"integerValue", "5"}}},
        {{{"integerValue", "-9223372036854775808"}}, {{"integerValue", "-9223372036854775808"}}},
        {{{"doubleValue", 0.0}}, {{"doubleValue", 0.0}}},
        {{{"doubleValue", 3}}, {{"doubleValue", 3.0}}},
        {{{"doubleValue", "NaN"}}, {{"doubleValue", "NaN"}}},
        {{{"booleanValue", true}}, {{"booleanValue", true}}},
        {{{"nullValue", "NULL_VALUE"}}, {{"nullValue", nullptr}}},
        {{{"stringValue", ""}}, {{"stringValue", ""}}},
        {{{"timestampValue", "2024-05-01T12:00:00.123456789Z"}},
         {{"timestampValue", "2024-05-01T12:00:00.123456789Z"}}},
        {{{"timestampValue", "2024-05-01T12:00:00+02:00"}},
         {{"timestampValue", "2024-05-01T12:00:00+02:00"}}},
        {{{"bytesValue", "AAEC"}}, {{"bytesValue", "AAEC"}}},
        {{{"mapValue", {{"fields", {{"n", {{"integerValue", 1}}}}}}}},
         {{"mapValue", {{"fields", {{"n", {{"integerValue", "1"}}}}}}}}},
        {{{"arrayValue", {{"values", {{{"integerValue", 2}}}}}}},
         {{"arrayValue", {{"values", {{{"integerValue", "2"}}}}}}}},
        {{{"mapValue", json::object()}}, {{"mapValue", json::object()}}},
    };
    // Taken by copy, because the check rewrites c.in.
    for (auto c : cases) {
        SCOPED_TRACE(c.in.dump());
        std::string why;
        ASSERT_TRUE(normaliseTypedValue(c.in, why)) << why;
        // This comparison treats 3 and 3.0 as equal, so it cannot tell an integer from a double;
        // the texts are compared as well for that.
        EXPECT_EQ(c.in, c.out);
        // A double stays a double on the wire.
        EXPECT_EQ(c.in.dump(), c.out.dump());
    }
}

TEST(TypedValues, InvalidValuesAreRefusedWithAReason)
{
    json deep = {{"booleanValue", true}};
    // Wraps the value in 30 maps, one inside the other. Each is valid by itself, so only the depth
    // can be the reason for refusal.
    for (int i = 0; i < 30; ++i) {
        deep = {{"mapValue", {{"fields", {{"x", deep}}}}}};
    }
    // 9223372036854775808 is one more than the largest signed 64-bit integer. The map and the
    // array are well formed outside and wrong inside, so the check has to descend into them.
    const json cases[] = {
        5,
        json::object(),
        {{"integerValue", "1.5"}},
        {{"integerValue", "9223372036854775808"}},
        {{"integerValue", true}},
        {{"doubleValue", "1.5"}},
        {{"booleanValue", "true"}},
        {{"nullValue", 0}},
        {{"timestampValue", "2024-05-01 12:00:00"}},
        {{"bytesValue", "not base64!"}},
        {{"stringValue", 1}, {"booleanValue", true}},
        {{"mapValue", {{"fields", {{"x", 1}}}}}},
        {{"arrayValue", {{"values", {1}}}}},
        {{"unknownValue", 1}},
        deep,
    };
    for (auto value : cases) {
        // Cut to 80 characters because the deeply nested value prints very long.
        SCOPED_TRACE(value.dump().substr(0, 80));
        std::string why;
        EXPECT_FALSE(normaliseTypedValue(value, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(FileNames, OnlyOnePlainNameNamesAnObject)
{
    // Dots are harmless inside or in front of a longer name, and bytes above 127 are allowed, here
    // as UTF-8.
    for (const char *ok : {"a", "report 1.pdf", "..hidden", "a..b", "\xc3\xa9t\xc3\xa9.txt"}) {
        EXPECT_EQ(fileNameProblem(ok), "") << ok;
    }
    // Built as std::string with a length of 8 so that the zero byte stays in the name; as a C
    // string it would end at "nul", which is a good name.
    for (const std::string &bad :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"),
          std::string("/etc"), std::string("a\\b"), std::string("nul\0byte", 8),
          std::string("line\nbreak"), std::string(256, 'x')}) {
        EXPECT_NE(fileNameProblem(bad), "") << bad;
    }
}

TEST(Encodings, DecodersAcceptOnlyWhatTheyShould)
{
    EXPECT_EQ(base64Decode("aGk="), "hi");
    // Padding may be left out, but too much of it is refused below.
    EXPECT_EQ(base64Decode("aGk"), "hi");
    EXPECT_EQ(base64Decode(""), "");
    EXPECT_FALSE(base64Decode("aG k="));
    EXPECT_FALSE(base64Decode("aGk=="));
    EXPECT_FALSE(base64Decode("QUJD\xc3\xa9"));
    EXPECT_FALSE(base64Decode("\x80\x81\x82\x83"));
    // The URL alphabet's _ and - belong to base64UrlDecode() alone, as the next line shows.
    EXPECT_FALSE(base64Decode("_-8="));
    EXPECT_EQ(base64UrlDecode("_-8"), std::string("\xff\xef", 2));
    std::string groups;
    // Takes whole groups of four without padding: eight characters give six bytes. The last one is
    // zero, hence the explicit length in the comparison.
    EXPECT_TRUE(base64DecodeGroups("QUJD/+8A", groups));
    EXPECT_EQ(groups, std::string("ABC\xff\xef\x00", 6));
    for (const char *bad : {"QUJ=", "QU D", "QUJDQ", "QUJ\x80", "QUJ-", "QUJ\n"}) {
        EXPECT_FALSE(base64DecodeGroups(bad, groups)) << bad;
    }

    // The flag decides whether + means a space, as it does in forms; hex digits may be of either
    // case.
    EXPECT_EQ(percentDecode("a%2Fb+c", false), "a/b+c");
    EXPECT_EQ(percentDecode("a%2fb+c", true), "a/b c");
    for (const char *bad : {"%", "%4", "%G0", "a%zz", "%%"}) {
        EXPECT_FALSE(percentDecode(bad, false)) << bad;
    }
    // A repeated key keeps both entries and "x" counts without a value, which makes three;
    // queryValue() returns the first match.
    auto query = parseQuery("updateMask.fieldPaths=a&updateMask.fieldPaths=b&x");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->size(), 3u);
    EXPECT_EQ(queryValue(*query, "updateMask.fieldPaths"), "a");
    EXPECT_FALSE(parseQuery("a=%"));

    // 32 levels of nesting are the most that is accepted, and 33 are refused.
    EXPECT_TRUE(parseJson(std::string(32, '[') + std::string(32, ']')));
    EXPECT_FALSE(parseJson(std::string(33, '[') + std::string(33, ']')));
    EXPECT_TRUE(parseJson(R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"))
        << "brackets inside strings do not count";
    EXPECT_FALSE(parseJson("{"));

    // The argument counts microseconds, so its last six digits become the fraction .123456.
    EXPECT_EQ(rfc3339(1'700'000'000'123'456LL), "2023-11-14T22:13:20.123456Z");
}

TEST(Addresses, PlainAddressesOnly)
{
    for (const char *ok : {"a@example.com", "first.last+tag@sub.example.org", "x@localhost"}) {
        EXPECT_TRUE(isValidEmail(ok)) << ok;
    }
    // A line break must be refused because in a mail header it would begin a new header line, here
    // a Bcc.
    for (const char *bad :
         {"", "a", "@example.com", "a@", "a@@example.com", "a b@example.com", "a@exa mple.com",
          "a@example.com\r\nBcc: b@example.com", ".a@example.com", "a..b@example.com",
          "a@-example.com", "a@example..com"}) {
        EXPECT_FALSE(isValidEmail(bad)) << bad;
    }
}

} // namespace

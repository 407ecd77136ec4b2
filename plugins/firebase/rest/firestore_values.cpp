/*
 * Converts between plain JSON and Firestore's typed form, where each value is an object whose
 * single key names its type. In each direction a value function and a fields function call each
 * other, so nested maps and arrays are handled by recursion to any depth. Anything that cannot be
 * converted throws ValueError, which abandons the whole conversion, so callers get a complete
 * result or none. Reading is not a full inverse: some types come back as strings or plain objects.
 */
#include "firestore_values.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quillory::firebase {

using nlohmann::json;

json toFirestoreValue(const json &value)
{
    switch (value.type()) {
    case json::value_t::null:
        return {{"nullValue", nullptr}};
    case json::value_t::boolean:
        return {{"booleanValue", value.get<bool>()}};
    case json::value_t::number_integer:
        // A decimal string keeps all 64 bits; a JSON reader that stores numbers as doubles would
        // round 9007199254740993.
        return {{"integerValue", std::to_string(value.get<std::int64_t>())}};
    // The JSON parser stores non-negative integers as unsigned, so an ordinary 5 comes this way
    // too. 9223372036854775807 still passes; one more throws.
    case json::value_t::number_unsigned: {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ValueError("The integer " + std::to_string(n) +
                             " does not fit in a Firestore integer (64 bits, signed).");
        return {{"integerValue", std::to_string(n)}};
    }
    case json::value_t::number_float: {
        const double d = value.get<double>();
        // JSON has no literal for these; Firestore takes them as strings.
        if (std::isnan(d))
            return {{"doubleValue", "NaN"}};
        if (std::isinf(d))
            return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
        return {{"doubleValue", d}};
    }
    case json::value_t::string:
        return {{"stringValue", value.get<std::string>()}};
    case json::value_t::array: {
        json values = json::array();
        for (const json &item : value)
            values.push_back(toFirestoreValue(item));
        json array = json::object();
        // An empty array is written as an arrayValue without "values", which fromFirestoreValue
        // reads back as an empty array. Empty maps leave out "fields" in the same way.
        if (!values.empty())
            array["values"] = std::move(values);
        return {{"arrayValue", std::move(array)}};
    }
    case json::value_t::object: {
        json map = json::object();
        if (!value.empty())
            map["fields"] = toFirestoreFields(value);
        return {{"mapValue", std::move(map)}};
    }
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    // Reached by the kinds that break out of the switch; the others have returned or thrown.
    throw ValueError("A value of kind " + std::string(value.type_name()) +
                     " cannot be stored in a document.");
}

// Names are used as literal keys, without quoting: "a.b" stays one field. An empty object gives an
// empty object, but null is refused, unlike in fromFirestoreFields.
json toFirestoreFields(const json &object)
{
    if (!object.is_object())
        throw ValueError("A document's fields must be a JSON object, not " +
                         std::string(object.type_name()) + ".");
    json fields = json::object();
    for (const auto &[name, value] : object.items())
        fields[name] = toFirestoreValue(value);
    return fields;
}

namespace {

std::int64_t readInteger(const json &v)
{
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        std::size_t used = 0;
        try {
            const long long n = std::stoll(s, &used, 10);
            // std::stoll stops at the first character it cannot use, so "12abc" would pass as 12;
            // comparing the count used, 2, with the length, 5, rejects it. Text out of range
            // throws std::out_of_range, a logic_error, and ends in the same ValueError.
            if (used == s.size())
                return n;
        } catch (const std::logic_error &) {
            // falls through to the error below, which names the value
        }
    }
    throw ValueError("The integerValue " + v.dump() + " is not a 64-bit integer.");
}

double readDouble(const json &v)
{
    // A whole number such as 3 is read as 3.0, so the field remains a double.
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "NaN")
            return std::numeric_limits<double>::quiet_NaN();
        if (s == "Infinity")
            return std::numeric_limits<double>::infinity();
        if (s == "-Infinity")
            return -std::numeric_limits<double>::infinity();
    }
    throw ValueError("The doubleValue " + v.dump() + " is not a number.");
}

} // namespace

json fromFirestoreValue(const json &typed)
{
    // The one key decides how the value is read, so an empty object or one with two keys is
    // refused.
    if (!typed.is_object() || typed.size() != 1)
        throw ValueError("Not a Firestore value: " + typed.dump());
    const auto it = typed.begin();
    const std::string &kind = it.key();
    const json &v = it.value();
    if (kind == "nullValue")
        return nullptr;
    if (kind == "booleanValue" && v.is_boolean())
        return v.get<bool>();
    if (kind == "integerValue")
        return readInteger(v);
    if (kind == "doubleValue")
        return readDouble(v);
    // The type is lost here: a timestamp read and then written back is stored as a stringValue.
    if ((kind == "stringValue" || kind == "timestampValue" || kind == "referenceValue" ||
         kind == "bytesValue") &&
        v.is_string())
        return v.get<std::string>();
    if (kind == "geoPointValue" && v.is_object()) {
        // A missing coordinate counts as 0.0, as the JSON form may leave out zeros. Written back,
        // the result becomes a map of two doubles.
        return {{"latitude", v.contains("latitude") ? readDouble(v.at("latitude")) : 0.0},
                {"longitude", v.contains("longitude") ? readDouble(v.at("longitude")) : 0.0}};
    }
    if (kind == "arrayValue" && v.is_object()) {
        json array = json::array();
        if (const auto values = v.find("values"); values != v.end() && values->is_array()) {
            for (const json &item : *values)
                array.push_back(fromFirestoreValue(item));
        }
        return array;
    }
    if (kind == "mapValue" && v.is_object())
        return fromFirestoreFields(v.contains("fields") ? v.at("fields") : json());
    // Also reached when a known type holds the wrong content, such as a booleanValue with a
    // string.
    throw ValueError("Not a Firestore value this client reads: " + typed.dump());
}

json fromFirestoreFields(const json &fields)
{
    json object = json::object();
    // Callers pass null when "fields" is absent, as it is for an empty document or map.
    if (fields.is_null())
        return object;
    if (!fields.is_object())
        throw ValueError("A document's fields are not an object: " + fields.dump());
    for (const auto &[name, typed] : fields.items())
        object[name] = fromFirestoreValue(typed);
    return object;
}

} // namespace quillory::firebase

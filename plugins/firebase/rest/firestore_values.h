// Firestore's typed values (v1 REST) to plain JSON and back. Integers stay integers and doubles
// stay doubles in both directions: the records tell "storageUsed": 0.0 from 0.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quillory::firebase {

// A value that has no Firestore form, or a typed value this client cannot read.
class ValueError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

// null, booleans, integers (integerValue, written as a decimal string), doubles (doubleValue,
// also NaN and infinities), strings, arrays and objects (mapValue). Throws ValueError for an
// unsigned integer beyond the signed 64-bit range and for binary values.
nlohmann::json toFirestoreValue(const nlohmann::json &value);
// The "fields" object of a document or map from a plain JSON object.
nlohmann::json toFirestoreFields(const nlohmann::json &object);

// Also reads timestampValue, referenceValue and bytesValue (as their strings) and geoPointValue
// (as {"latitude", "longitude"}). Throws ValueError for anything else.
nlohmann::json fromFirestoreValue(const nlohmann::json &typed);
// A document's "fields" (absent or null gives an empty object).
nlohmann::json fromFirestoreFields(const nlohmann::json &fields);

} // namespace quillory::firebase

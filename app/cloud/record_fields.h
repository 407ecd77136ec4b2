#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace quillory {

// A document field holds a value of another kind than the record expects. The read that needed
// the record fails as a whole; the message names the field so the console line says which.
class FieldTypeError : public std::runtime_error
{
public:
    FieldTypeError(std::string field, const std::string &expected, const nlohmann::json &found);

    const std::string &field() const noexcept { return m_field; }

private:
    std::string m_field;
};

// Readers for the field map of a read document. An absent field and a null value both read as
// "absent": the store sends null for a field that exists without a value.
namespace fields {

// The field map itself: an object, or null for a document read without one.
void requireMap(const nlohmann::json &map);

std::optional<QString> optionalString(const nlohmann::json &map, const char *name);
std::optional<bool> optionalBool(const nlohmann::json &map, const char *name);
// Any number, integer or floating point, as a double.
std::optional<double> optionalNumber(const nlohmann::json &map, const char *name);

} // namespace fields
} // namespace quillory

/*
 * Typed readers for the JSON field maps of cloud documents. Each looks its field up, returns
 * nothing when it is absent or null, and throws FieldTypeError when the kind is wrong.
 */
#include "record_fields.h"

namespace quillory {

namespace {

const nlohmann::json *lookup(const nlohmann::json &map, const char *name)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(name);
    if (it == map.end() || it->is_null())
        return nullptr;
    // Points into the caller's map, so it is valid only while that map lives unchanged.
    return &*it;
}

} // namespace

// The base class is initialised first, so the message is built before field is moved into the
// member.
FieldTypeError::FieldTypeError(std::string field, const std::string &expected,
                               const nlohmann::json &found)
    : std::runtime_error("field \"" + field + "\" holds a " + found.type_name() + ", expected " +
                         expected)
    , m_field(std::move(field))
{}

namespace fields {

void requireMap(const nlohmann::json &map)
{
    if (!map.is_null() && !map.is_object())
        throw FieldTypeError("(field map)", "an object", map);
}

std::optional<QString> optionalString(const nlohmann::json &map, const char *name)
{
    const nlohmann::json *v = lookup(map, name);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        throw FieldTypeError(name, "a string", *v);
    return QString::fromStdString(v->get_ref<const std::string &>());
}

std::optional<bool> optionalBool(const nlohmann::json &map, const char *name)
{
    const nlohmann::json *v = lookup(map, name);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        throw FieldTypeError(name, "a boolean", *v);
    return v->get<bool>();
}

std::optional<double> optionalNumber(const nlohmann::json &map, const char *name)
{
    const nlohmann::json *v = lookup(map, name);
    if (!v)
        return std::nullopt;
    if (v->is_number_float())
        return v->get<double>();
    // Must come before the integer test, which is also true for unsigned values: one above the
    // int64_t range would turn negative there. Integers beyond 2^53 may be rounded as doubles.
    if (v->is_number_unsigned())
        return static_cast<double>(v->get<std::uint64_t>());
    if (v->is_number_integer())
        return static_cast<double>(v->get<std::int64_t>());
    throw FieldTypeError(name, "a number", *v);
}

} // namespace fields
} // namespace quillory

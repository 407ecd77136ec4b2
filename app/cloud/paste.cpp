/*
 * Builds a Paste from a document's JSON field map, one typed reader per field; the first field of
 * a wrong kind throws and no paste is returned.
 */
#include "paste.h"

#include "record_fields.h"

namespace quillory {

Paste Paste::fromFirestore(const QString &id, const nlohmann::json &map)
{
    fields::requireMap(map);
    Paste paste;
    paste.id = id;
    // Stays optional, so an absent text differs from an empty one; only storageUsed falls back to
    // a value.
    paste.textContent = fields::optionalString(map, "textContent");
    paste.type = fields::optionalString(map, "type");
    paste.expireDate = fields::optionalNumber(map, "expireDate");
    paste.postDate = fields::optionalNumber(map, "postDate");
    paste.storageUsed = fields::optionalNumber(map, "storageUsed").value_or(0.0);
    paste.encryptedName = fields::optionalString(map, "encryptedName");
    paste.deviceId = fields::optionalString(map, "deviceId");
    paste.deviceName = fields::optionalString(map, "deviceName");
    return paste;
}

Paste Paste::fromFirestore(const std::string &id, const nlohmann::json &map)
{
    return fromFirestore(QString::fromStdString(id), map);
}

} // namespace quillory

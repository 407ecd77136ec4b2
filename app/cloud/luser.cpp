/*
 * Converts the settings document between its JSON field map and LUser. Reading goes through the
 * field readers, which throw on a wrong kind; writing produces all three fields.
 */
#include "luser.h"

#include "record_fields.h"

namespace quillory {

LUser LUser::fromFirestore(const QString &, const nlohmann::json &map)
{
    // A null map passes, and each field then takes its fallback.
    fields::requireMap(map);
    LUser user;
    user.storageUsed = fields::optionalNumber(map, "storageUsed").value_or(0.0);
    user.autoDeleteWhenFull = fields::optionalBool(map, "autoDeleteWhenFull").value_or(false);
    user.autoPaste = fields::optionalBool(map, "autoPaste").value_or(false);
    return user;
}

LUser LUser::fromFirestore(const std::string &id, const nlohmann::json &map)
{
    return fromFirestore(QString::fromStdString(id), map);
}

nlohmann::json LUser::toFirestore() const
{
    return nlohmann::json{
        {"storageUsed", nlohmann::json(static_cast<double>(storageUsed))},
        {"autoPaste", autoPaste},
        {"autoDeleteWhenFull", autoDeleteWhenFull},
    };
}

} // namespace quillory

#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace quillory {

// The signed-in user's settings document, users/<uid>.
struct LUser
{
    // Kept by the cloud side; the client writes 0 only when it creates the document.
    double storageUsed = 0;
    bool autoDeleteWhenFull = false;
    bool autoPaste = false;

    // A missing field reads as its default above. Throws FieldTypeError on a field of the wrong
    // kind. The document id is accepted for symmetry with Paste and not used.
    static LUser fromFirestore(const QString &id, const nlohmann::json &fields);
    static LUser fromFirestore(const std::string &id, const nlohmann::json &fields);

    // The whole field map of the document. "storageUsed" is written as a floating-point number
    // (0.0, not 0) so that the stored value keeps the kind every other client writes.
    nlohmann::json toFirestore() const;

    bool operator==(const LUser &) const = default;
};

} // namespace quillory

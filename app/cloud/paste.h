#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quillory {

// One paste as the screens use it, read from users/<uid>/pastes/<pasteId>. The client never
// writes a paste document (the cloud functions do), so there is no conversion back.
struct Paste
{
    // Encrypted text or storage path as read; after a fetch, the plain text or the file name.
    std::optional<QString> textContent;
    // "text" or "file".
    std::optional<QString> type;
    QString id;
    // Milliseconds since the Unix epoch.
    std::optional<double> expireDate;
    std::optional<double> postDate;
    // Local copy of a file paste; filled only by a fetch, never read from a document.
    std::optional<QString> fileContent;
    double storageUsed = 0;
    // A file paste made encrypted: its real name, sealed under the file key (docs/encryption.md).
    // The storage path then ends in a neutral name.
    std::optional<QString> encryptedName = std::nullopt;
    // The computer that sent it (its id and the name it had then); absent on pastes made before
    // devices were recorded, and on pastes from programs that do not say.
    std::optional<QString> deviceId = std::nullopt;
    std::optional<QString> deviceName = std::nullopt;
    // Set when listed: an encrypted file paste whose name the file key of this device cannot open
    // (made under an earlier password), or whose name opens but names no file. It is listed, with
    // the reason in place of the name, and can be deleted, but is never downloaded.
    bool locked = false;
    // A listed file paste's storage path (its textContent then holds the file's name), from
    // which a tap fetches the file.
    std::optional<QString> storagePath = std::nullopt;

    // `fields` is the document's field map, or null when the document was read without one.
    // Throws FieldTypeError when a field holds a value of the wrong kind.
    static Paste fromFirestore(const QString &id, const nlohmann::json &fields);
    static Paste fromFirestore(const std::string &id, const nlohmann::json &fields);

    bool operator==(const Paste &) const = default;
};

} // namespace quillory

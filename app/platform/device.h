#pragma once

#include <QString>

#include <optional>

namespace quillory {

// This installation as the account's other computers see it: an id made once, at random, and a
// name the person may change (the host name until then). Both live in the preferences store; every
// new paste carries them, so Recent can say where a paste came from and the automatic receiving
// can leave this computer's own pastes alone.
class Device
{
public:
    Device() = delete;

    static constexpr char kIdKey[] = "deviceId";
    static constexpr char kNameKey[] = "deviceName";
    static constexpr int kMaxNameLength = 64;

    // Made and stored on first use. Without a preferences store (unit tests), one for this run.
    static QString id();
    // The stored name, or the host name, or "This computer" when the host has none.
    static QString name();
    // A name as it is stored: spaces for line breaks and tabs, other control characters dropped,
    // runs of spaces made one and the ends trimmed; nothing
    // when what is left is empty or longer than kMaxNameLength characters.
    static std::optional<QString> cleanName(const QString &name);
    // False (and nothing stored) when cleanName() refuses the name.
    static bool setName(const QString &name);
    // Whether `id` is a device id as made here: 1..64 of [A-Za-z0-9_-].
    static bool isValidId(const QString &id);
};

} // namespace quillory

/*
 * Gives this installation a lasting random id and a readable name, both kept in the module
 * context's preferences store. Each read checks the stored value again and falls back when it does
 * not pass: id() makes and stores a new id, name() turns to the host name and then to a fixed
 * text. Names pass through cleanName() on the way in and on the way out, so both sides follow one
 * rule.
 */
#include "device.h"

#include "module_context.h"
#include "platform/preferences.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>

namespace quillory {

namespace {

// 26 + 26 + 10 + 2 = 64 letters, the same set isValidId() accepts. The bound in newId() and that
// pattern must change along with it.
constexpr char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

QString newId()
{
    // 22 letters of a 64-letter alphabet: 132 bits from the system's secure source.
    QString id;
    for (int i = 0; i < 22; ++i)
        id += QLatin1Char(kIdAlphabet[QRandomGenerator::system()->bounded(64)]);
    return id;
}

} // namespace

bool Device::isValidId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(id).hasMatch();
}

QString Device::id()
{
    Preferences *preferences = ModuleContext::current().preferences;
    if (!preferences) {
        // A local static is set once, so every call in this run that finds no store gets the same
        // id.
        static const QString runId = newId();
        return runId;
    }
    const QString key = QLatin1String(kIdKey);
    QString stored = preferences->value(key).toString();
    // A missing key reads as an empty text, which the pattern refuses, so a first run and a
    // damaged value take the same way to a new id.
    if (isValidId(stored))
        return stored;
    stored = newId();
    preferences->setValue(key, stored);
    preferences->sync();
    return stored;
}

std::optional<QString> Device::cleanName(const QString &name)
{
    // For example " My\tPC\n" becomes " My PC " in the loop and "My PC" after simplified(). The
    // space test comes first because tabs and line breaks are control characters too and would
    // otherwise vanish, joining the words.
    QString clean;
    // Line breaks and tabs become spaces; other control and format characters go.
    for (const QChar c : name)
        if (c.isSpace())
            clean += QLatin1Char(' ');
        else if (!c.isNonCharacter() && c.category() != QChar::Other_Control &&
                 c.category() != QChar::Other_Format)
            clean += c;
    clean = clean.simplified();
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
    // as two.
    if (clean.isEmpty() || clean.size() > kMaxNameLength)
        return std::nullopt;
    return clean;
}

QString Device::name()
{
    if (Preferences *preferences = ModuleContext::current().preferences)
        if (const auto stored = cleanName(preferences->value(QLatin1String(kNameKey)).toString()))
            return *stored;
    // The host name is cut to the limit first, since cleanName() would refuse a longer one instead
    // of shortening it.
    if (const auto host = cleanName(QSysInfo::machineHostName().left(kMaxNameLength)))
        return *host;
    return QStringLiteral("This computer");
}

bool Device::setName(const QString &name)
{
    const std::optional<QString> clean = cleanName(name);
    Preferences *preferences = ModuleContext::current().preferences;
    if (!clean || !preferences)
        return false;
    preferences->setValue(QLatin1String(kNameKey), *clean);
    // False here means that the file could not be written; the store already holds the new name in
    // memory by then.
    return preferences->sync();
}

} // namespace quillory

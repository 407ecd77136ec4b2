/*
 * Wraps one INI file in QSettings and offers direct access beside callback forms. The callback
 * forms read or write at once and only deliver the result later, through a zero timer, so the
 * value is the one at the time of the call. The store in use is a plain pointer in the module
 * context, which does not own it.
 */
#include "preferences.h"

#include "module_context.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

namespace quillory {

namespace {

template <typename F> void later(F &&f)
{
    QTimer::singleShot(0, std::forward<F>(f));
}
} // namespace

Preferences::Preferences(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    // Made in time for the first write; QSettings does not need the folder to open a file that is
    // not there yet.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
}

Preferences::~Preferences()
{
    // Only its own registration is withdrawn, so that the context keeps no dangling pointer while
    // another store installed since stays in place.
    if (ModuleContext::current().preferences == this)
        ModuleContext::current().preferences = nullptr;
}

QString Preferences::filePath() const
{
    return m_settings->fileName();
}

QVariant Preferences::value(const QString &key) const
{
    return m_settings->value(key);
}

void Preferences::setValue(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
}

bool Preferences::sync()
{
    m_settings->sync();
    // Asked after the write, since status() tells of errors met while reading or writing the file.
    return m_settings->status() == QSettings::NoError;
}

void Preferences::getBool(const QString &key, std::function<void(std::optional<bool>)> done) const
{
    const QVariant v = m_settings->value(key);
    // Stays empty for a missing key and for any other value: a stored "1" or "yes" gives no answer
    // rather than true.
    std::optional<bool> result;
    // INI files keep no types: a stored bool reads back as the text "true" or "false".
    if (v.typeId() == QMetaType::Bool)
        result = v.toBool();
    else if (v.typeId() == QMetaType::QString &&
             (v.toString() == "true" || v.toString() == "false"))
        result = v.toString() == "true";
    // The lambda carries the result and nothing of this object, so the store may be gone by the
    // time `done` runs.
    later([done = std::move(done), result] { done(result); });
}

void Preferences::getString(const QString &key,
                            std::function<void(std::optional<QString>)> done) const
{
    const QVariant v = m_settings->value(key);
    std::optional<QString> result;
    // A missing key gives an invalid QVariant and so no value, while a stored empty text is still
    // a value.
    if (v.isValid() && v.canConvert<QString>())
        result = v.toString();
    later([done = std::move(done), result] { done(result); });
}

void Preferences::setBool(const QString &key, bool value, std::function<void(bool)> done)
{
    m_settings->setValue(key, value);
    // Written to disk at once even without a `done`, which only decides whether somebody hears the
    // result.
    const bool ok = sync();
    if (done)
        later([done = std::move(done), ok] { done(ok); });
}

Preferences *Preferences::instance()
{
    return ModuleContext::current().preferences;
}

void Preferences::setInstance(Preferences *preferences)
{
    ModuleContext::current().preferences = preferences;
}

QString Preferences::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/Quillory/preferences.ini";
}

} // namespace quillory

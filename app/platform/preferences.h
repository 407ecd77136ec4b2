#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QSettings;

namespace quillory {

// The key-value preferences store of the module: one INI file per user. Reads and writes complete
// asynchronously on the UI thread (callbacks come from the event loop, never from inside the call),
// so callers are written the same way whether the store is local or not.
class Preferences
{
public:
    explicit Preferences(const QString &filePath);
    ~Preferences();

    QString filePath() const;

    // Synchronous access, for code that already runs as a step of an asynchronous operation.
    QVariant value(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    // Writes pending changes to disk; false when the file cannot be written.
    bool sync();

    // Asynchronous forms. `done` runs on the next turn of the event loop.
    void getBool(const QString &key, std::function<void(std::optional<bool>)> done) const;
    void getString(const QString &key, std::function<void(std::optional<QString>)> done) const;
    void setBool(const QString &key, bool value, std::function<void(bool ok)> done = {});

    // The module context's store, installed at start-up (nullptr before that).
    static Preferences *instance();
    static void setInstance(Preferences *preferences);

    // Default location: <generic config>/Quillory/preferences.ini
    static QString defaultFilePath();

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace quillory

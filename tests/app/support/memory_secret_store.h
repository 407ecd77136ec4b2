// A protected store in memory, for module instances that must not touch the user's keychain.
#pragma once

#include "cloud/key_stores.h"

#include <QMap>
#include <QString>
#include <QTimer>

#include <optional>

namespace quillory::testsupport {

// One per module instance. `failWrites` makes every write fail as a locked keychain would.
class MemorySecretStore : public SecretStore
{
public:
    // The key source ("cryptorKey"); every other name in `others`.
    QString value;
    QMap<QString, QString> others;
    bool failWrites = false;
    int writes = 0;

    QString &slot(const QString &name)
    {
        return name == QLatin1String("cryptorKey") ? value : others[name];
    }

    void read(const QString &name, ReadDone done) override
    {
        ReadResult r;
        r.value = slot(name);
        r.status = r.value.isEmpty() ? ReadResult::Status::NoValue : ReadResult::Status::Found;
        QTimer::singleShot(0, [done = std::move(done), r] { done(r); });
    }
    void write(const QString &name, const QString &v, WriteDone done) override
    {
        ++writes;
        std::optional<QString> error;
        if (failWrites)
            error = QStringLiteral("the keyring is locked");
        else
            slot(name) = v;
        QTimer::singleShot(0, [done = std::move(done), error] { done(error); });
    }
};

} // namespace quillory::testsupport

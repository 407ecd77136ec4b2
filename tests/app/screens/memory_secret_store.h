// A protected store in memory, for module instances that must not touch the user's keychain.
#pragma once

#include "cloud/key_stores.h"

#include <QString>
#include <QTimer>

#include <optional>

namespace quillory::testsupport {

// One per module instance. `failWrites` makes every write fail as a locked keychain would.
class MemorySecretStore : public SecretStore
{
public:
    QString value;
    bool failWrites = false;
    int writes = 0;

    void read(const QString &, ReadDone done) override
    {
        ReadResult r;
        r.status = value.isEmpty() ? ReadResult::Status::NoValue : ReadResult::Status::Found;
        r.value = value;
        QTimer::singleShot(0, [done = std::move(done), r] { done(r); });
    }
    void write(const QString &, const QString &v, WriteDone done) override
    {
        ++writes;
        std::optional<QString> error;
        if (failWrites)
            error = QStringLiteral("the keyring is locked");
        else
            value = v;
        QTimer::singleShot(0, [done = std::move(done), error] { done(error); });
    }
};

} // namespace quillory::testsupport

// The secret store on Windows. This build keeps no secret: every read finds the store
// unreachable and every write is refused, so nothing protected is ever kept in the clear. The
// answers come on a later turn of the event loop, as a real store's do.
#include "key_stores.h"

#include <QTimer>

namespace quillory {

namespace {

const QString kNoStore = QStringLiteral("this build has no credential store");

} // namespace

SecretStore::~SecretStore() = default;

void SecretStore::remove(const QString &name, WriteDone done)
{
    write(name, QString(), std::move(done));
}

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{}

void KeychainSecretStore::read(const QString &, ReadDone done)
{
    QTimer::singleShot(0, [done = std::move(done)] {
        done({ReadResult::Status::Unreachable, QString(), kNoStore});
    });
}

void KeychainSecretStore::write(const QString &, const QString &, WriteDone done)
{
    QTimer::singleShot(0, [done = std::move(done)] { done(kNoStore); });
}

void KeychainSecretStore::remove(const QString &, WriteDone done)
{
    QTimer::singleShot(0, [done = std::move(done)] { done(kNoStore); });
}

} // namespace quillory

/*
 * Reads, writes and deletes named secrets through qtkeychain, with one job for each call. A call
 * only sets up and starts its job; the outcome arrives later in a handler on the job's `finished`
 * signal, which turns qtkeychain's error code into the interface's terms. The handlers capture the
 * callback and not the store, so a running job does not depend on the store staying alive.
 */
#include "key_stores.h"

#include <qt6keychain/keychain.h>

namespace quillory {

namespace {

// An error 1 with the text "Entry not found" becomes "Entry not found (qtkeychain error 1)".
QString describe(const QKeychain::Job &job)
{
    return QStringLiteral("%1 (qtkeychain error %2)").arg(job.errorString()).arg(int(job.error()));
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{}

void KeychainSecretStore::read(const QString &name, ReadDone done)
{
    // Without a receiver a read has no effect, so no job is started.
    if (!done)
        return;
    // The job deletes itself after `finished`.
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    // With the fallback on, qtkeychain could turn to plain-text settings when no keyring is
    // available.
    job->setInsecureFallback(false);
    job->setKey(name);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [done = std::move(done)](QKeychain::Job *finished) {
                         // The signal passes the base Job; the cast holds because this handler is
                         // connected to a ReadPasswordJob alone.
                         auto *readJob = static_cast<QKeychain::ReadPasswordJob *>(finished);
                         ReadResult result;
                         switch (readJob->error()) {
                         case QKeychain::NoError:
                             result.status = ReadResult::Status::Found;
                             result.value = readJob->textData();
                             break;
                         case QKeychain::EntryNotFound:
                             result.status = ReadResult::Status::NoValue;
                             break;
                         // Every other error, such as a refused or locked keyring, must stay
                         // distinct from NoValue, or a caller could take an existing secret for a
                         // missing one.
                         default:
                             result.status = ReadResult::Status::Unreachable;
                             result.error = describe(*readJob);
                             break;
                         }
                         done(std::move(result));
                     });
    job->start();
}

void KeychainSecretStore::write(const QString &name, const QString &value, WriteDone done)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setInsecureFallback(false);
    job->setKey(name);
    job->setTextData(value);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [done = std::move(done)](QKeychain::Job *finished) {
                         // Checked only here, so the value is written even when nobody waits for
                         // the answer.
                         if (!done)
                             return;
                         if (finished->error() == QKeychain::NoError)
                             done(std::nullopt);
                         else
                             done(describe(*finished));
                     });
    job->start();
}

void KeychainSecretStore::remove(const QString &name, WriteDone done)
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setInsecureFallback(false);
    job->setKey(name);
    QObject::connect(job, &QKeychain::Job::finished, job,
                     [done = std::move(done)](QKeychain::Job *finished) {
                         if (!done)
                             return;
                         // Removing a name twice succeeds both times: the second job ends with
                         // EntryNotFound.
                         if (finished->error() == QKeychain::NoError ||
                             finished->error() == QKeychain::EntryNotFound)
                             done(std::nullopt);
                         else
                             done(describe(*finished));
                     });
    job->start();
}

} // namespace quillory

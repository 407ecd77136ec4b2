/*
 * Holds SecretStore's out-of-line destructor and its default removal, which completes through
 * write().
 */
#include "key_stores.h"

namespace quillory {

SecretStore::~SecretStore() = default;

void SecretStore::remove(const QString &name, WriteDone done)
{
    write(name, QString(), std::move(done));
}

} // namespace quillory

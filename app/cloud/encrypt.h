#pragma once

#include "key_stores.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quillory {

// Build settings of the paste cipher. Every installation whose users read one another's pastes
// must use the same two values. The entry point passes the build's values; tests pass their own.
struct EncryptSettings
{
    // 32 ASCII letters or digits; repeats are allowed.
    QString fillAlphabet;
    // 24 bytes written as 32 characters of standard Base64. Never logged or shown.
    QString keySourceKey;
};

// What failed in encrypt, decrypt or the key derivation. The text never holds key material.
class EncryptError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Paste text encryption. One key source per module context, loaded by init(); the settings and
// the key source live in the context (see module_context.h), the interface stays static.
//
// The paste key is derived from the key source on every call and never stored. The IV is fixed
// (16 zero bytes) so that equal texts encrypt equally on every device of the user; the other
// installations depend on that, so it cannot change without breaking every stored paste.
class Encrypt
{
public:
    Encrypt() = delete;

    static constexpr const char *kStoreName = "cryptorKey";

    // Throws std::invalid_argument when a setting is malformed (the message never quotes the
    // key-source key).
    static void configure(const EncryptSettings &settings);

    // The protected store that init() reads and createKeySource() writes. nullptr restores the
    // default, the system keychain under the service name "Quillory".
    static void setSecretStore(std::shared_ptr<SecretStore> store);
    // That store, for what else the program keeps protected beside the key source.
    static std::shared_ptr<SecretStore> protectedStore();

    // Loads the key source: the protected store first, then the preferences store, both under
    // "cryptorKey". A found string becomes the key source; otherwise it keeps its value. When the
    // protected store cannot be reached, one console line says so and the preferences are read.
    // Asynchronous; `done` runs on the UI thread when the key source is settled.
    static void init(std::function<void()> done = {});

    // Makes the key source from the password and writes it to the protected store only. The key
    // source in memory is left alone: the next init() loads the new one. `done` gets std::nullopt
    // on success or the reason the store was not written.
    static void createKeySource(const QString &password, SecretStore::WriteDone done);

    // The key source the creation above makes: Base64 of AES-192-CTR(password as UTF-8) under
    // the key-source key, first counter block all zero. Throws EncryptError when not configured.
    static QString makeKeySource(const QString &password);

    // Base64 of AES-192-CBC(PKCS #7) of the text's UTF-8 bytes. Throws EncryptError.
    static QString encrypt(const QString &text);
    // The inverse; malformed UTF-8 in the plain bytes becomes U+FFFD. Throws EncryptError.
    static QString decrypt(const QString &encrypted);

    // The 32 characters whose Base64 decoding is the paste key. Throws EncryptError when the key
    // source holds nothing but "=" or the settings are missing.
    static QString convertTo32Chars(const QString &keySource);

    // The initialisation vector of encrypt and decrypt: 16 zero bytes.
    static const QByteArray &iv();

    // Replaces the in-memory key source directly, bypassing the stores. Tests and benchmarks only.
    static void setKeySourceForTesting(const QString &keySource);
};

} // namespace quillory

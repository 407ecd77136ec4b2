#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace quillory {

// The operating system's per-user protected store, as Encrypt needs it: read and write one named
// text value. Both complete asynchronously on the UI thread. Unit tests put a fake in its place.
class SecretStore
{
public:
    struct ReadResult
    {
        enum class Status
        {
            Found,
            NoValue,     // the store answered and holds nothing under the name
            Unreachable, // no store to ask: no session bus, locked or missing keyring, refused...
        };
        Status status = Status::NoValue;
        QString value;
        // Why the store could not be reached; never holds the value.
        QString error;
    };
    using ReadDone = std::function<void(ReadResult)>;
    // std::nullopt on success, otherwise the reason the value was not written.
    using WriteDone = std::function<void(std::optional<QString> error)>;

    virtual ~SecretStore();
    virtual void read(const QString &name, ReadDone done) = 0;
    virtual void write(const QString &name, const QString &value, WriteDone done) = 0;
    // Forgets the value; a name that holds nothing counts as removed. By default an empty value
    // is written, which the readers here take as none.
    virtual void remove(const QString &name, WriteDone done);
};

// The desktop's own store: on Linux the Secret Service through qtkeychain (key_stores_linux.cpp);
// on Windows the user's credential store, as generic credentials (key_stores_win32.cpp). No
// insecure fallback: a value that cannot be kept protected is not kept at all.
class KeychainSecretStore final : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Quillory"));

    void read(const QString &name, ReadDone done) override;
    void write(const QString &name, const QString &value, WriteDone done) override;
    void remove(const QString &name, WriteDone done) override;

private:
    QString m_service;
};

} // namespace quillory

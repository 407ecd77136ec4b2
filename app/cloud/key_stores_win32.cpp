// The secret store on Windows: the current user's credential store (Credential Manager), one
// generic credential per value, kept for this user on this computer (not roamed: the session and
// the keys belong to this installation). Windows protects the credentials with the user's logon
// secret; nothing is written anywhere else.
//
// A credential holds at most CRED_MAX_CREDENTIAL_BLOB_SIZE (2,560) bytes, less than a signed-in
// session can take, so a value is split over numbered credentials: "<service>/<name>" holds the
// number of parts in its first byte and the first bytes of the value, "<service>/<name>#1",
// "#2"... the rest, in order. The value is UTF-8.
#include "key_stores.h"

#include <QTimer>

#include <windows.h>
#include <wincred.h>

#include <string>
#include <vector>

namespace quillory {

namespace {

// The limit of one credential since Windows 7 (CRED_MAX_CREDENTIAL_BLOB_SIZE; mingw-w64's header
// still has the older 512).
constexpr size_t kBlobLimit = 5 * 512;
constexpr size_t kMaxParts = 255;

std::wstring targetName(const QString &service, const QString &name, size_t part)
{
    QString target = service + QLatin1Char('/') + name;
    if (part > 0)
        target += QStringLiteral("#%1").arg(part);
    return target.toStdWString();
}

QString systemMessage(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QStringLiteral("unknown error");
    if (text)
        LocalFree(text);
    return QStringLiteral("%1 (Windows error %2)").arg(message).arg(code);
}

// The stored parts of one value, read one by one.
struct Part
{
    DWORD error = ERROR_SUCCESS;
    std::vector<char> bytes;
};

Part readPart(const std::wstring &target)
{
    Part part;
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        part.error = GetLastError();
        return part;
    }
    const auto *blob = reinterpret_cast<const char *>(credential->CredentialBlob);
    part.bytes.assign(blob, blob + credential->CredentialBlobSize);
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return part;
}

void wipe(std::vector<char> &bytes)
{
    if (!bytes.empty())
        SecureZeroMemory(bytes.data(), bytes.size());
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        SecureZeroMemory(bytes.data(), size_t(bytes.size()));
}

// How many parts the stored value has: 0 when there is none or it cannot be read.
size_t storedParts(const QString &service, const QString &name)
{
    Part first = readPart(targetName(service, name, 0));
    const size_t parts = first.error == ERROR_SUCCESS && !first.bytes.empty()
                             ? static_cast<unsigned char>(first.bytes[0])
                             : 0;
    wipe(first.bytes);
    return parts;
}

SecretStore::ReadResult readValue(const QString &service, const QString &name)
{
    using Status = SecretStore::ReadResult::Status;
    SecretStore::ReadResult result;
    Part first = readPart(targetName(service, name, 0));
    if (first.error == ERROR_NOT_FOUND) {
        result.status = Status::NoValue;
        return result;
    }
    if (first.error != ERROR_SUCCESS) {
        result.status = Status::Unreachable;
        result.error = QStringLiteral("The credential store could not be read: %1")
                           .arg(systemMessage(first.error));
        return result;
    }
    const size_t parts = first.bytes.empty() ? 0 : static_cast<unsigned char>(first.bytes[0]);
    if (parts == 0) {
        wipe(first.bytes);
        result.status = Status::Unreachable;
        result.error = QStringLiteral("The credential %1 is not one this program wrote")
                           .arg(QString::fromStdWString(targetName(service, name, 0)));
        return result;
    }
    std::vector<char> value(first.bytes.begin() + 1, first.bytes.end());
    wipe(first.bytes);
    for (size_t i = 1; i < parts; ++i) {
        Part part = readPart(targetName(service, name, i));
        if (part.error != ERROR_SUCCESS) {
            // A part gone: what is left is not the value, and must not pass for "no value" (a
            // missing key would be made anew and the old pastes lost with it).
            wipe(value);
            result.status = Status::Unreachable;
            result.error = QStringLiteral("Part %1 of %2 of the credential %3 could not be read: %4")
                               .arg(i + 1)
                               .arg(parts)
                               .arg(QString::fromStdWString(targetName(service, name, 0)))
                               .arg(systemMessage(part.error));
            return result;
        }
        value.insert(value.end(), part.bytes.begin(), part.bytes.end());
        wipe(part.bytes);
    }
    result.status = Status::Found;
    result.value = QString::fromUtf8(value.data(), qsizetype(value.size()));
    wipe(value);
    return result;
}

DWORD writePart(const std::wstring &target, const char *bytes, size_t size)
{
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target.c_str());
    credential.CredentialBlobSize = DWORD(size);
    credential.CredentialBlob = reinterpret_cast<BYTE *>(const_cast<char *>(bytes));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    wchar_t comment[] = L"Quillory";
    credential.Comment = comment;
    return CredWriteW(&credential, 0) ? ERROR_SUCCESS : GetLastError();
}

// Deletes parts [from, to); a part that is already gone counts as deleted.
DWORD deleteParts(const QString &service, const QString &name, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i) {
        if (!CredDeleteW(targetName(service, name, i).c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NOT_FOUND)
                return error;
        }
    }
    return ERROR_SUCCESS;
}

std::optional<QString> writeValue(const QString &service, const QString &name,
                                  const QString &value)
{
    QByteArray bytes = value.toUtf8();
    const size_t size = size_t(bytes.size());
    // The first part carries the count in its first byte.
    const size_t firstSize = std::min(size, kBlobLimit - 1);
    const size_t parts = 1 + (size - firstSize + kBlobLimit - 1) / kBlobLimit;
    const QString target = QString::fromStdWString(targetName(service, name, 0));
    if (parts > kMaxParts) {
        wipe(bytes);
        return QStringLiteral("The value for %1 is too long for the credential store (%2 bytes)")
            .arg(target)
            .arg(size);
    }
    const size_t before = storedParts(service, name);
    // The later parts first, so that the first part never counts parts that are not there yet.
    for (size_t i = 1; i < parts; ++i) {
        const size_t offset = firstSize + (i - 1) * kBlobLimit;
        const DWORD error = writePart(targetName(service, name, i), bytes.constData() + offset,
                                      std::min(kBlobLimit, size - offset));
        if (error != ERROR_SUCCESS) {
            wipe(bytes);
            return QStringLiteral("The credential store refused %1: %2")
                .arg(target, systemMessage(error));
        }
    }
    std::vector<char> first(1 + firstSize);
    first[0] = char(parts);
    std::copy(bytes.constData(), bytes.constData() + firstSize, first.begin() + 1);
    wipe(bytes);
    const DWORD error = writePart(targetName(service, name, 0), first.data(), first.size());
    wipe(first);
    if (error != ERROR_SUCCESS)
        return QStringLiteral("The credential store refused %1: %2")
            .arg(target, systemMessage(error));
    // Parts of a longer value written before.
    if (before > parts)
        deleteParts(service, name, parts, before);
    return std::nullopt;
}

std::optional<QString> removeValue(const QString &service, const QString &name)
{
    const size_t parts = storedParts(service, name);
    // The first part last: while it is there, it names the parts that are left.
    DWORD error = deleteParts(service, name, 1, std::max<size_t>(parts, 1));
    if (error == ERROR_SUCCESS)
        error = deleteParts(service, name, 0, 1);
    if (error != ERROR_SUCCESS)
        return QStringLiteral("The credential store did not delete %1: %2")
            .arg(QString::fromStdWString(targetName(service, name, 0)), systemMessage(error));
    return std::nullopt;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{}

// The credential calls are quick and local; their answers come on a later turn of the event
// loop, as the interface promises.
void KeychainSecretStore::read(const QString &name, ReadDone done)
{
    if (!done)
        return;
    QTimer::singleShot(0, [result = readValue(m_service, name), done = std::move(done)]() mutable {
        done(std::move(result));
    });
}

void KeychainSecretStore::write(const QString &name, const QString &value, WriteDone done)
{
    std::optional<QString> error = writeValue(m_service, name, value);
    if (done)
        QTimer::singleShot(0, [error = std::move(error), done = std::move(done)] { done(error); });
}

void KeychainSecretStore::remove(const QString &name, WriteDone done)
{
    std::optional<QString> error = removeValue(m_service, name);
    if (done)
        QTimer::singleShot(0, [error = std::move(error), done = std::move(done)] { done(error); });
}

} // namespace quillory

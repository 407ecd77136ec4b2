// The encrypted container of file pastes, which every device of one person reads and writes: the
// module encrypts while it uploads, the storage plug-in decrypts while it downloads. The format is
// written down in docs/encryption.md; change neither without the other.
//
// Layout: an 8-byte prefix (magic "QLYENC", version 1, chunk size as a power of two, 16), the
// 24-byte header of an XChaCha20-Poly1305 secret stream, then the plain bytes in chunks of 64 KiB,
// each sealed with a 17-byte overhead, the last one tagged final. The prefix is the associated
// data of every chunk. An empty file is one empty final chunk.
//
// The file key comes from the password by Argon2id with a salt made from the account's user id,
// so every device of one account derives the same key and the cloud side never sees it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillory::contract::file_crypto {

// What the person is told about an object that fails to decrypt, whatever the reason.
inline constexpr char kDamagedMessage[] =
    "The file could not be decrypted: it was changed or damaged";

inline constexpr int kKeyBytes = 32;
inline constexpr int kSaltBytes = 16;
inline constexpr qint64 kChunkBytes = 64 * 1024;
inline constexpr int kChunkSizeLog2 = 16;
inline constexpr int kVersion = 1;
inline constexpr char kMagic[] = "QLYENC"; // 6 bytes without the terminator
inline constexpr int kMagicBytes = 6;
inline constexpr int kPrefixBytes = 8;
inline constexpr int kStreamHeaderBytes = 24;
inline constexpr int kHeaderBytes = kPrefixBytes + kStreamHeaderBytes;
inline constexpr int kChunkOverhead = 17;
// Where the file key is kept in the protected store (beside the text key source).
inline constexpr char kStoreName[] = "fileKey";

using Key = std::array<unsigned char, kKeyBytes>;

// The account's salt: BLAKE2b with a 16-byte output over "quillory-file-key-v1:" and the user id.
QByteArray saltFor(const QString &uid);

// Argon2id (libsodium's "interactive" limits: 2 passes, 64 MiB) of the password's UTF-8 bytes
// with the account's salt. Slow on purpose (a tenth of a second or more): call it off the UI
// thread. Empty when the memory could not be had.
std::optional<Key> deriveFileKey(const QString &password, const QString &uid);

// The key in the form the protected store keeps (standard Base64), and back; empty when `text`
// is not a key.
QString keyToText(const Key &key);
std::optional<Key> keyFromText(const QString &text);

// The size of the container of `plainSize` bytes.
qint64 containerSize(qint64 plainSize);
// The number of chunks a file of `plainSize` bytes is sealed in (at least one).
qint64 chunkCount(qint64 plainSize);

// Seals a file of a known size chunk by chunk. The stream header is random, but rewind() goes
// back to the state right after it, so a body sent again is byte for byte the same.
class Encryptor
{
public:
    Encryptor(const Key &key, qint64 plainSize);
    ~Encryptor();
    Encryptor(const Encryptor &) = delete;
    Encryptor &operator=(const Encryptor &) = delete;

    // The 32 bytes before the first chunk.
    const QByteArray &header() const { return m_header; }
    qint64 plainSize() const { return m_plainSize; }
    qint64 containerSize() const;
    qint64 chunkCount() const { return m_chunkCount; }
    // The index of the chunk next() seals.
    qint64 nextChunk() const { return m_next; }
    // How many plain bytes chunk `index` holds.
    qint64 plainLength(qint64 index) const;

    // Seals the next chunk; `plain` must hold plainLength(nextChunk()) bytes. Appends to `out`.
    // False when every chunk is sealed already or the length is wrong.
    bool next(QByteArrayView plain, QByteArray &out);
    // Back to the first chunk, with the same header and the same key stream.
    void rewind();

private:
    struct State;
    std::unique_ptr<State> m_state;
    QByteArray m_header;
    qint64 m_plainSize = 0;
    qint64 m_chunkCount = 0;
    qint64 m_next = 0;
};

// Reads a downloaded object as it arrives. The paste document says what the object is, never its
// bytes: a sealed paste's object is opened as a container and must be whole and unchanged under
// `key`; any other is the clear file of a paste made before file encryption and passes through as
// it is, even when it happens to begin with the magic.
class Decryptor
{
public:
    // `key` may be absent: a sealed object then fails, a clear one still passes.
    Decryptor(std::optional<Key> key, bool sealed);
    ~Decryptor();
    Decryptor(const Decryptor &) = delete;
    Decryptor &operator=(const Decryptor &) = delete;

    // Takes the next bytes of the object; appends plain bytes to `out` as chunks verify. False
    // once the object is known to be bad; it stays failed.
    bool feed(QByteArrayView bytes, QByteArray &out);
    // The object has ended: true only when it was whole (the final chunk came last).
    bool finish(QByteArray &out);
    bool failed() const { return m_failed; }

private:
    enum class Mode
    {
        Clear,
        Header,
        Chunks,
        Done
    };
    bool fail();
    bool openChunk(QByteArrayView sealed, QByteArray &out);

    struct State;
    std::unique_ptr<State> m_state;
    std::optional<Key> m_key;
    Mode m_mode = Mode::Clear;
    bool m_failed = false;
    QByteArray m_pending;
};

// Whole buffers, for names and tests: the container of `plain`, and its contents (empty when
// it is not a whole, unchanged container under `key`).
QByteArray seal(const Key &key, QByteArrayView plain);
std::optional<QByteArray> open(const Key &key, QByteArrayView container);

// A file's name as it travels in a paste: Base64 of the container of its UTF-8 bytes.
QString sealName(const Key &key, const QString &name);

// A sealed name opened. A name that does not open says nothing about what the sender meant (it
// is another password's, or damaged); one that opens but holds no text was sealed that way by
// the sender, under this very key, and the person is told so rather than blamed on a password.
struct OpenedName
{
    enum class Status
    {
        Opened,    // `name` holds it
        NotOpened, // not a sealed name under this key
        NoName,    // opened, but empty or not UTF-8
    };
    Status status = Status::NotOpened;
    QString name;
};
OpenedName openName(const Key &key, const QString &sealed);
// The most characters a sealed name may have (a name of 255 UTF-8 bytes in Base64, with room).
inline constexpr int kSealedNameMaxChars = 1024;

} // namespace quillory::contract::file_crypto

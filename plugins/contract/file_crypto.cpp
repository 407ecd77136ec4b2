/*
 * Seals and opens byte streams in a chunked container built on libsodium's secretstream, and
 * derives the keys for it. A container is a fixed prefix, the stream header and then the sealed
 * chunks, of which the last carries the final tag. Encryptor must be given its chunks in order and
 * at their exact lengths, while Decryptor takes input cut anywhere and needs finish() to confirm
 * the end. seal() and open() run the two over a whole buffer, and the name functions add Base64
 * and UTF-8 around them.
 */
#include "quillory/contract/file_crypto.h"

#include <sodium.h>

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillory::contract::file_crypto {

namespace {

// The container's sizes are constants of their own; these checks stop the build if they ever
// differ from what libsodium reads and writes through the raw pointers below.
static_assert(kStreamHeaderBytes == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kChunkOverhead == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(kKeyBytes == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(kSaltBytes == crypto_pwhash_SALTBYTES);
static_assert((qint64(1) << kChunkSizeLog2) == kChunkBytes);

using StreamState = crypto_secretstream_xchacha20poly1305_state;

// sodium_init is safe to call from any thread any number of times; it only fails when the system
// has no source of randomness, and nothing here can work then.
void requireSodium()
{
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. The result is kept: after one failure every later call throws too.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

// Both sides build these bytes here: magic, version, then the chunk size as a power of two. They
// open the container and are also authenticated with every chunk, so changing them makes existing
// containers unreadable.
QByteArray prefix()
{
    QByteArray p(kMagic, kMagicBytes);
    p.append(char(kVersion));
    p.append(char(kChunkSizeLog2));
    return p;
}

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

} // namespace

// The salt is computed from the uid rather than stored, so the same password and uid give the same
// key anywhere. Changing the label or the hash would change every derived key.
QByteArray saltFor(const QString &uid)
{
    requireSodium();
    const QByteArray input = QByteArrayLiteral("quillory-file-key-v1:") + uid.toUtf8();
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(salt.data()), kSaltBytes, bytes(input),
                       input.size(), nullptr, 0);
    return salt;
}

std::optional<Key> deriveFileKey(const QString &password, const QString &uid)
{
    requireSodium();
    const QByteArray salt = saltFor(uid);
    QByteArray secret = password.toUtf8();
    Key key{};
    // The limits and the algorithm are inputs to the key as much as the password is: other values
    // give another key. The call fails when, for instance, the memory it needs cannot be
    // allocated.
    const int result =
        crypto_pwhash(key.data(), key.size(), secret.constData(), secret.size(), bytes(salt),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13);
    // Wiped before the result is looked at, so the failure path clears this copy of the password
    // too.
    sodium_memzero(secret.data(), secret.size());
    if (result != 0)
        return std::nullopt;
    return key;
}

QString keyToText(const Key &key)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(key.data()), key.size()).toBase64());
}

std::optional<Key> keyFromText(const QString &text)
{
    // Strict decoding refuses stray characters instead of skipping them, and the length check then
    // guards the memcpy below.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kKeyBytes)
        return std::nullopt;
    Key key{};
    std::memcpy(key.data(), decoded.decoded.constData(), key.size());
    return key;
}

// Rounds up, with at least one chunk: kChunkBytes bytes give 1, kChunkBytes + 1 give 2, and 0
// gives 1, because even empty content needs a chunk to carry the final tag.
qint64 chunkCount(qint64 plainSize)
{
    return std::max<qint64>(1, (plainSize + kChunkBytes - 1) / kChunkBytes);
}

qint64 containerSize(qint64 plainSize)
{
    return kHeaderBytes + plainSize + chunkCount(plainSize) * kChunkOverhead;
}

// --- Encryptor ---

struct Encryptor::State
{
    // `start` and `current` must stay the first two members: the destructor wipes exactly their
    // combined size from the beginning of the struct, and must not reach the QByteArray after
    // them.
    StreamState start;
    StreamState current;
    QByteArray prefix = file_crypto::prefix();
};

Encryptor::Encryptor(const Key &key, qint64 plainSize)
    : m_state(std::make_unique<State>())
    , m_plainSize(plainSize)
    , m_chunkCount(file_crypto::chunkCount(plainSize))
{
    requireSodium();
    unsigned char header[kStreamHeaderBytes];
    // Picks a fresh random stream header, so sealing the same content twice gives different
    // containers. The untouched `start` is kept for rewind().
    crypto_secretstream_xchacha20poly1305_init_push(&m_state->start, header, key.data());
    m_state->current = m_state->start;
    m_header = m_state->prefix + QByteArray(reinterpret_cast<const char *>(header), sizeof header);
}

Encryptor::~Encryptor()
{
    sodium_memzero(m_state.get(), sizeof(State::start) + sizeof(State::current));
}

qint64 Encryptor::containerSize() const
{
    return file_crypto::containerSize(m_plainSize);
}

// For kChunkBytes + 1 bytes, index 0 gives kChunkBytes and index 1 gives 1. An index out of range
// gives 0, as does the single chunk of empty content.
qint64 Encryptor::plainLength(qint64 index) const
{
    if (index < 0 || index >= m_chunkCount)
        return 0;
    return std::min(kChunkBytes, m_plainSize - index * kChunkBytes);
}

// Appends one sealed chunk to `out`. A wrong length or a call after the last chunk returns false
// and changes nothing, so the same chunk can be offered again. `plain` must not point into `out`,
// since the resize may move its storage.
bool Encryptor::next(QByteArrayView plain, QByteArray &out)
{
    if (m_next >= m_chunkCount || plain.size() != plainLength(m_next))
        return false;
    const bool last = m_next + 1 == m_chunkCount;
    const qsizetype at = out.size();
    out.resize(at + plain.size() + kChunkOverhead);
    // The prefix goes in as additional data: it is not stored again in the chunk, but a chunk
    // opened with a different prefix fails.
    crypto_secretstream_xchacha20poly1305_push(
        &m_state->current, reinterpret_cast<unsigned char *>(out.data() + at), nullptr,
        bytes(plain), plain.size(), bytes(m_state->prefix), m_state->prefix.size(),
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
             : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    ++m_next;
    return true;
}

// Goes back to the first chunk under the same header, for sending the same content again. The same
// plain bytes must follow, as the key stream repeats; the output is then identical to the first
// run.
void Encryptor::rewind()
{
    m_state->current = m_state->start;
    m_next = 0;
}

// --- Decryptor ---

struct Decryptor::State
{
    StreamState stream;
    QByteArray prefix = file_crypto::prefix();
};

// Without `sealed` the bytes pass through unchanged and the key is not used. With it but without a
// key, the first feed() fails.
Decryptor::Decryptor(std::optional<Key> key, bool sealed)
    : m_state(std::make_unique<State>())
    , m_key(key)
    , m_mode(sealed ? Mode::Header : Mode::Clear)
{
    requireSodium();
}

Decryptor::~Decryptor()
{
    sodium_memzero(&m_state->stream, sizeof m_state->stream);
    if (m_key)
        sodium_memzero(m_key->data(), m_key->size());
}

// Failure is permanent: m_failed makes every later feed() and finish() return false.
bool Decryptor::fail()
{
    m_failed = true;
    m_pending.clear();
    return false;
}

// Needs at least kChunkOverhead bytes, which both callers ensure. Chunks must come in stream
// order, as each pull advances the state.
bool Decryptor::openChunk(QByteArrayView sealed, QByteArray &out)
{
    const qsizetype at = out.size();
    out.resize(at + sealed.size() - kChunkOverhead);
    unsigned long long length = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            &m_state->stream, reinterpret_cast<unsigned char *>(out.data() + at), &length, &tag,
            bytes(sealed), sealed.size(), bytes(m_state->prefix), m_state->prefix.size()) != 0) {
        out.resize(at);
        return fail();
    }
    out.resize(at + qsizetype(length));
    // Encryptor writes only the message and final tags, so any other tag is refused even though
    // the chunk authenticated.
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL)
        m_mode = Mode::Done;
    else if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
        return fail();
    return true;
}

// Takes input cut at any point and appends what it can open to `out`. Plain bytes from earlier
// chunks stay in `out` when a later one fails, so the content counts as complete only once
// finish() has returned true.
bool Decryptor::feed(QByteArrayView data, QByteArray &out)
{
    if (m_failed)
        return false;
    // Declared outside the switch because `data` becomes a view of it and is read until the
    // function returns.
    QByteArray carried;
    switch (m_mode) {
    case Mode::Done:
        // Bytes after the final chunk: something was appended.
        return data.isEmpty() || fail();
    case Mode::Clear:
        out.append(data);
        return true;
    case Mode::Header:
        if (!m_key)
            return fail();
        m_pending.append(data);
        // A wrong magic is known before the whole header is in.
        if (std::memcmp(m_pending.constData(), m_state->prefix.constData(),
                        std::min<qsizetype>(m_pending.size(), kMagicBytes)) != 0)
            return fail();
        if (m_pending.size() < kHeaderBytes)
            return true;
        // Another version or chunk size is refused like damage: this reader knows only its own.
        if (std::memcmp(m_pending.constData(), m_state->prefix.constData(), kPrefixBytes) != 0)
            return fail();
        if (crypto_secretstream_xchacha20poly1305_init_pull(
                &m_state->stream, bytes(m_pending) + kPrefixBytes, m_key->data()) != 0)
            return fail();
        // What came after the header is read as chunks below.
        carried = m_pending.sliced(kHeaderBytes);
        m_pending.clear();
        data = carried;
        m_mode = Mode::Chunks;
        [[fallthrough]];
    case Mode::Chunks:
        break;
    }

    // Whole chunks are opened as soon as they are in, straight from the bytes that came when no
    // part of a chunk is waiting; a chunk shorter than the full size can only be the last, which
    // finish() opens.
    constexpr qint64 sealedChunk = kChunkBytes + kChunkOverhead;
    // Between calls m_pending holds less than one sealed chunk. With 10 bytes waiting and
    // sealedChunk more arriving, sealedChunk - 10 complete the waiting chunk and the last 10 wait
    // in turn.
    if (!m_pending.isEmpty()) {
        const qsizetype take = std::min<qsizetype>(sealedChunk - m_pending.size(), data.size());
        m_pending.append(data.first(take));
        data = data.sliced(take);
        if (m_pending.size() < sealedChunk)
            return true;
        if (!openChunk(m_pending, out))
            return false;
        m_pending.clear();
    }
    // A full-size chunk can be the final one, when the content is an exact multiple of
    // kChunkBytes; the loop then stops and leftover bytes are refused below.
    while (data.size() >= sealedChunk && m_mode == Mode::Chunks) {
        if (!openChunk(data.first(sealedChunk), out))
            return false;
        data = data.sliced(sealedChunk);
    }
    if (m_mode == Mode::Done && !data.isEmpty())
        return fail();
    m_pending.append(data);
    return true;
}

bool Decryptor::finish(QByteArray &out)
{
    if (m_failed)
        return false;
    switch (m_mode) {
    case Mode::Clear:
    case Mode::Done:
        return true;
    case Mode::Header:
        return fail();
    case Mode::Chunks:
        break;
    }
    // The last chunk; without it (cut at a chunk's edge) the stream never said it was final.
    if (m_pending.size() < kChunkOverhead)
        return fail();
    const QByteArray last = std::exchange(m_pending, {});
    if (!openChunk(last, out))
        return false;
    // A last chunk that opens but lacks the final tag means that more should have followed.
    return m_mode == Mode::Done || fail();
}

QByteArray seal(const Key &key, QByteArrayView plain)
{
    Encryptor encryptor(key, plain.size());
    QByteArray out = encryptor.header();
    out.reserve(encryptor.containerSize());
    // The result of next() can be ignored, as each slice has exactly the length it asks for.
    for (qint64 i = 0; i < encryptor.chunkCount(); ++i)
        encryptor.next(plain.sliced(i * kChunkBytes, encryptor.plainLength(i)), out);
    return out;
}

std::optional<QByteArray> open(const Key &key, QByteArrayView container)
{
    Decryptor decryptor(key, true);
    QByteArray out;
    if (!decryptor.feed(container, out) || !decryptor.finish(out))
        return std::nullopt;
    return out;
}

QString sealName(const Key &key, const QString &name)
{
    return QString::fromLatin1(seal(key, name.toUtf8()).toBase64());
}

OpenedName openName(const Key &key, const QString &sealed)
{
    // Checked before decoding, so an overlong text costs no Base64 or decryption work.
    if (sealed.size() > kSealedNameMaxChars)
        return {};
    const auto decoded =
        QByteArray::fromBase64Encoding(sealed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const std::optional<QByteArray> plain = open(key, decoded.decoded);
    if (!plain)
        return {};
    // Stateless: a sequence cut off at the end is an error too, not a state kept for more bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString name = utf8.decode(*plain);
    // The container opened with this key but holds no usable name. A sealed empty name ends here
    // too, so it does not come back as Opened.
    if (utf8.hasError() || name.isEmpty())
        return {OpenedName::Status::NoName, {}};
    return {OpenedName::Status::Opened, name};
}

} // namespace quillory::contract::file_crypto

#include "cloud/upload_body.h"

#include <algorithm>
#include <cstring>

namespace quillory {

namespace {
// A multiple of 3, so that each chunk encodes on its own without padding in the middle.
constexpr qint64 kWindowBytes = 3 * 64 * 1024;
constexpr qint64 kChunkBase64 = kWindowBytes / 3 * 4;
} // namespace

UploadBody::UploadBody(QByteArray head, std::unique_ptr<QFile> file, qint64 fileSize,
                       QByteArray tail, std::optional<contract::file_crypto::Key> key,
                       QObject *parent)
    : QIODevice(parent)
    , m_head(std::move(head))
    , m_file(std::move(file))
    , m_fileSize(fileSize)
    , m_tail(std::move(tail))
{
    if (key) {
        m_encryptor = std::make_unique<contract::file_crypto::Encryptor>(*key, fileSize);
        m_payloadSize = m_encryptor->containerSize();
        m_sealed = m_encryptor->header();
    } else {
        m_payloadSize = fileSize;
    }
    m_base64Size = base64Length(m_payloadSize);
    m_size = m_head.size() + m_base64Size + m_tail.size();
}

UploadBody::~UploadBody() = default;

qint64 UploadBody::base64Length(qint64 bytes)
{
    return (bytes + 2) / 3 * 4;
}

bool UploadBody::open(OpenMode mode)
{
    if (mode & WriteOnly) {
        setErrorString(QStringLiteral("The upload body is read-only."));
        return false;
    }
    m_pos = 0;
    return QIODevice::open(mode | Unbuffered);
}

bool UploadBody::seek(qint64 pos)
{
    if (pos < 0 || pos > m_size)
        return false;
    if (!QIODevice::seek(pos))
        return false;
    m_pos = pos;
    return true;
}

void UploadBody::fail(const QString &reason)
{
    setErrorString(reason);
    m_chunkIndex = -1;
    if (m_readError)
        m_readError(reason);
}

bool UploadBody::readFile(qint64 start, char *into, qint64 length)
{
    if (!m_file->seek(start)) {
        fail(QStringLiteral("Cannot read \"%1\": %2")
                 .arg(m_file->fileName(), m_file->errorString()));
        return false;
    }
    qint64 got = 0;
    while (got < length) {
        const qint64 n = m_file->read(into + got, length - got);
        if (n < 0) {
            fail(QStringLiteral("Cannot read \"%1\": %2")
                     .arg(m_file->fileName(), m_file->errorString()));
            return false;
        }
        if (n == 0) {
            fail(QStringLiteral("The file \"%1\" became shorter while it was being sent.")
                     .arg(m_file->fileName()));
            return false;
        }
        got += n;
    }
    return true;
}

bool UploadBody::readSealed(qint64 start, qint64 length)
{

    if (start < m_sealedStart) {
        m_encryptor->rewind();
        m_sealed = m_encryptor->header();
        m_sealedStart = 0;
    }
    // What lies before `start` is sent already.
    const qint64 drop = std::min<qint64>(start - m_sealedStart, m_sealed.size());
    m_sealed.remove(0, drop);
    m_sealedStart += drop;
    while (m_sealedStart + m_sealed.size() < start + length) {
        const qint64 index = m_encryptor->nextChunk();
        const qint64 plain = m_encryptor->plainLength(index);
        m_plainChunk.resize(plain);
        if (!readFile(index * contract::file_crypto::kChunkBytes, m_plainChunk.data(), plain))
            return false;
        if (!m_encryptor->next(m_plainChunk, m_sealed)) {
            fail(QStringLiteral("The file \"%1\" could not be encrypted.").arg(m_file->fileName()));
            return false;
        }
        // Skip whole chunks that lie before `start` (a seek forward).
        if (m_sealedStart + m_sealed.size() <= start) {
            m_sealedStart += m_sealed.size();
            m_sealed.clear();
        }
    }
    m_readBuffer = m_sealed.mid(start - m_sealedStart, length);
    return true;
}

bool UploadBody::readPayload(qint64 start, qint64 length)
{
    if (m_encryptor)
        return readSealed(start, length);
    m_readBuffer.resize(length);
    return readFile(start, m_readBuffer.data(), length);
}

bool UploadBody::loadChunk(qint64 index)
{
    if (index == m_chunkIndex)
        return true;
    const qint64 start = index * kWindowBytes;
    const qint64 length = std::min(kWindowBytes, m_payloadSize - start);
    if (!readPayload(start, length))
        return false;
    m_chunk = m_readBuffer.toBase64();
    m_chunkIndex = index;
    return true;
}

qint64 UploadBody::readData(char *data, qint64 maxSize)
{
    const qint64 headSize = m_head.size();
    const qint64 tailStart = headSize + m_base64Size;
    qint64 done = 0;
    while (done < maxSize && m_pos < m_size) {
        const char *source = nullptr;
        qint64 available = 0;
        if (m_pos < headSize) {
            source = m_head.constData() + m_pos;
            available = headSize - m_pos;
        } else if (m_pos < tailStart) {
            const qint64 offset = m_pos - headSize;
            if (!loadChunk(offset / kChunkBase64))
                return -1;
            const qint64 inChunk = offset % kChunkBase64;
            source = m_chunk.constData() + inChunk;
            available = m_chunk.size() - inChunk;
        } else {
            source = m_tail.constData() + (m_pos - tailStart);
            available = m_size - m_pos;
        }
        const qint64 n = std::min(available, maxSize - done);
        std::memcpy(data + done, source, static_cast<size_t>(n));
        done += n;
        m_pos += n;
    }
    return done;
}

qint64 UploadBody::writeData(const char *, qint64)
{
    return -1;
}

} // namespace quillory

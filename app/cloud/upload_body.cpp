#include "cloud/upload_body.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace quillory {

namespace {
// A multiple of 3, so that each chunk encodes on its own without padding in the middle.
constexpr qint64 kWindowBytes = 3 * 64 * 1024;
constexpr qint64 kChunkBase64 = kWindowBytes / 3 * 4;
// How many chunks of Base64 the producer keeps ready beyond the one being read: enough to ride
// out a slow turn of either thread, and a megabyte at most.
constexpr std::size_t kChunksAhead = 4;

// Standard Base64 with "=" padding, as QByteArray::toBase64 makes it, at twice its speed or more
// (it takes as long as sealing the same bytes): each 12 bits become two characters through one
// look-up in a table that stays in the first-level cache.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v)
        pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
}();

QByteArray toBase64(QByteArrayView bytes)
{
    QByteArray out(UploadBody::base64Length(bytes.size()), Qt::Uninitialized);
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype whole = bytes.size() / 3 * 3;
    char *to = out.data();
    for (qsizetype i = 0; i < whole; i += 3, to += 4) {
        const std::uint32_t v =
            std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(to, kPairs[v >> 12].data(), 2);
        std::memcpy(to + 2, kPairs[v & 0xfff].data(), 2);
    }
    const qsizetype rest = bytes.size() - whole;
    if (rest > 0) {
        const std::uint32_t v =
            std::uint32_t(in[whole]) << 16 | (rest == 2 ? std::uint32_t(in[whole + 1]) << 8 : 0);
        to[0] = kAlphabet[v >> 18];
        to[1] = kAlphabet[(v >> 12) & 63];
        to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        to[3] = '=';
    }
    return out;
}
} // namespace

// Makes the Base64 chunks of the payload (the file, or its container) in order on a thread of its
// own, and keeps the next few ready. The consumer takes them by index; an index other than the
// next one (a step back when the network stack sends the body again, or a skip forward) sets the
// producer to go on from there. Everything but the queue and its bookkeeping belongs to the
// producer's thread once it runs.
class UploadBody::Producer
{
public:
    Producer(std::unique_ptr<QFile> file,
             std::unique_ptr<contract::file_crypto::Encryptor> encryptor, qint64 payloadSize)
        : m_file(std::move(file))
        , m_encryptor(std::move(encryptor))
        , m_payloadSize(payloadSize)
        , m_chunkCount((payloadSize + kWindowBytes - 1) / kWindowBytes)
    {
        if (m_encryptor)
            m_sealed = m_encryptor->header();
    }

    ~Producer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    Producer(const Producer &) = delete;
    Producer &operator=(const Producer &) = delete;

    // Waits for chunk `index` (which must exist); false with the reason when it cannot be made.
    bool take(qint64 index, QByteArray &base64, QString &error)
    {
        std::unique_lock lock(m_mutex);
        // What lies before `index` is sent already, or skipped.
        while (!m_ready.empty() && m_ready.front().index < index)
            m_ready.pop_front();
        const bool coming =
            m_ready.empty() ? m_next == index && !m_failed : m_ready.front().index == index;
        if (!coming) {
            // Elsewhere: what was made ahead is of no use, and what is being made is dropped.
            m_ready.clear();
            m_next = index;
            m_failed = false;
            ++m_generation;
        }
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_wake.notify_one();
        m_made.wait(lock, [this] { return !m_ready.empty(); });
        Chunk chunk = std::move(m_ready.front());
        m_ready.pop_front();
        lock.unlock();
        // Room for one more.
        m_wake.notify_one();
        base64 = std::move(chunk.base64);
        error = std::move(chunk.error);
        return error.isEmpty();
    }

private:
    struct Chunk
    {
        qint64 index = 0;
        QByteArray base64;
        QString error;
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] {
                return m_stop ||
                       (!m_failed && m_next < m_chunkCount && m_ready.size() < kChunksAhead);
            });
            if (m_stop)
                return;
            Chunk chunk;
            chunk.index = m_next;
            const quint64 generation = m_generation;
            lock.unlock();
            const bool ok = make(chunk.index, chunk.base64, chunk.error);
            lock.lock();
            // The consumer went elsewhere while this was made.
            if (generation != m_generation)
                continue;
            // After a failure nothing more is made until the consumer asks again.
            m_failed = !ok;
            m_ready.push_back(std::move(chunk));
            ++m_next;
            m_made.notify_one();
        }
    }

    // --- The producer's thread only ---

    bool make(qint64 index, QByteArray &base64, QString &error)
    {
        const qint64 start = index * kWindowBytes;
        const qint64 length = std::min(kWindowBytes, m_payloadSize - start);
        if (m_encryptor) {
            if (!readSealed(start, length, error))
                return false;
            base64 = toBase64(QByteArrayView(m_sealed).sliced(start - m_sealedStart, length));
            return true;
        }
        m_buffer.resize(length);
        if (!readFile(start, m_buffer.data(), length, error))
            return false;
        base64 = toBase64(m_buffer);
        return true;
    }

    bool readFile(qint64 start, char *into, qint64 length, QString &error)
    {
        if (!m_file->seek(start)) {
            error = QStringLiteral("Cannot read \"%1\": %2")
                        .arg(m_file->fileName(), m_file->errorString());
            return false;
        }
        qint64 got = 0;
        while (got < length) {
            const qint64 n = m_file->read(into + got, length - got);
            if (n < 0) {
                error = QStringLiteral("Cannot read \"%1\": %2")
                            .arg(m_file->fileName(), m_file->errorString());
                return false;
            }
            if (n == 0) {
                error = QStringLiteral("The file \"%1\" became shorter while it was being sent.")
                            .arg(m_file->fileName());
                return false;
            }
            got += n;
        }
        return true;
    }

    // Leaves the container bytes [start, start + length) in m_sealed, from m_sealedStart. The
    // container is made in order; a step back starts it over with the same header.
    bool readSealed(qint64 start, qint64 length, QString &error)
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
            m_buffer.resize(plain);
            if (!readFile(index * contract::file_crypto::kChunkBytes, m_buffer.data(), plain,
                          error))
                return false;
            if (!m_encryptor->next(m_buffer, m_sealed)) {
                error = QStringLiteral("The file \"%1\" could not be encrypted.")
                            .arg(m_file->fileName());
                return false;
            }
            // Skip whole chunks that lie before `start` (a skip forward).
            if (m_sealedStart + m_sealed.size() <= start) {
                m_sealedStart += m_sealed.size();
                m_sealed.clear();
            }
        }
        return true;
    }

    std::unique_ptr<QFile> m_file;
    // Encrypted bodies only: the sealer, and the container bytes sealed so far that are still
    // needed, from container offset m_sealedStart.
    std::unique_ptr<contract::file_crypto::Encryptor> m_encryptor;
    QByteArray m_sealed;
    qint64 m_sealedStart = 0;
    QByteArray m_buffer;
    const qint64 m_payloadSize;
    const qint64 m_chunkCount;

    // --- Shared, under m_mutex ---

    std::mutex m_mutex;
    // The producer waits on m_wake for room, a new place or the end; the consumer on m_made.
    std::condition_variable m_wake;
    std::condition_variable m_made;
    std::deque<Chunk> m_ready;
    // The chunk the producer makes next, and the consumer's moves elsewhere so far.
    qint64 m_next = 0;
    quint64 m_generation = 0;
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_thread;
};

UploadBody::UploadBody(QByteArray head, std::unique_ptr<QFile> file, qint64 fileSize,
                       QByteArray tail, std::optional<contract::file_crypto::Key> key,
                       QObject *parent)
    : QIODevice(parent)
    , m_head(std::move(head))
    , m_tail(std::move(tail))
{
    std::unique_ptr<contract::file_crypto::Encryptor> encryptor;
    qint64 payloadSize = fileSize;
    if (key) {
        encryptor = std::make_unique<contract::file_crypto::Encryptor>(*key, fileSize);
        payloadSize = encryptor->containerSize();
    }
    m_base64Size = base64Length(payloadSize);
    m_size = m_head.size() + m_base64Size + m_tail.size();
    m_producer = std::make_unique<Producer>(std::move(file), std::move(encryptor), payloadSize);
}

// Stops the producer (it finishes the chunk in hand) before the file goes.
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

bool UploadBody::loadChunk(qint64 index)
{
    if (index == m_chunkIndex)
        return true;
    QString error;
    if (!m_producer->take(index, m_chunk, error)) {
        fail(error);
        return false;
    }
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

// The streamed "pasteFile" body: byte for byte the JSON head, the Base64 of the file and the tail,
// however the network stack reads it (in small pieces, across chunk borders, after a rewind), and
// a read error instead of a short body when the file changes underneath. The body makes its
// chunks on a thread of its own ahead of the reader: a sealed body must come out the same on
// every pass however the reader jumps about, errors must reach the reader's thread, and the body
// must go at any moment.
#include "cloud/upload_body.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <random>

using namespace quillory;

class TestUploadBody : public QObject
{
    Q_OBJECT

private slots:
    void producesTheWholeBody_data();
    void producesTheWholeBody();
    void seeksAndRewinds();
    void sealedBodyOpensAndRepeats_data();
    void sealedBodyOpensAndRepeats();
    void jumpsWhileTheProducerIsAhead_data();
    void jumpsWhileTheProducerIsAhead();
    void shrunkenFileIsAReadError_data();
    void shrunkenFileIsAReadError();
    void goesWhileTheProducerRuns();

private:
    QTemporaryDir m_dir;
};

namespace {

// One Base64 chunk of the device covers this many file bytes.
constexpr qint64 kChunk = 3 * 64 * 1024;
// Beyond what the body may have read ahead of its reader (a few chunks).
constexpr qint64 kPastReadAhead = 10 * kChunk;
constexpr qint64 kSealChunk = contract::file_crypto::kChunkBytes;

contract::file_crypto::Key testKey()
{
    contract::file_crypto::Key key{};
    for (int i = 0; i < contract::file_crypto::kKeyBytes; ++i)
        key[i] = static_cast<unsigned char>(7 * i + 1);
    return key;
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(size));
    for (char &c : bytes)
        c = static_cast<char>(generator.bounded(256));
    return bytes;
}

std::unique_ptr<QFile> openFile(const QString &path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QString::number(bytes.size()) + ".bin");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Everything the body gives from where it stands, in reads of `piece` bytes; empty on an error.
QByteArray readToEnd(QIODevice &body, qint64 piece)
{
    QByteArray out;
    while (!body.atEnd()) {
        const QByteArray got = body.read(piece);
        if (got.isEmpty())
            return {};
        out += got;
    }
    return out;
}

// The file inside a sealed body, or nothing when the body is not head, Base64 of a container
// under the test key, tail.
std::optional<QByteArray> openBody(const QByteArray &body, const QByteArray &head,
                                   const QByteArray &tail)
{
    if (!body.startsWith(head) || !body.endsWith(tail))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        body.sliced(head.size(), body.size() - head.size() - tail.size()),
        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return contract::file_crypto::open(testKey(), decoded.decoded);
}

} // namespace

void TestUploadBody::producesTheWholeBody_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("readSize");

    QTest::newRow("empty file") << qint64(0) << qint64(7);
    QTest::newRow("one byte") << qint64(1) << qint64(1);
    QTest::newRow("two bytes") << qint64(2) << qint64(3);
    QTest::newRow("three bytes") << qint64(3) << qint64(1000);
    QTest::newRow("one chunk less one") << kChunk - 1 << qint64(16 * 1024);
    QTest::newRow("one chunk") << kChunk << qint64(16 * 1024);
    QTest::newRow("one chunk and one") << kChunk + 1 << qint64(4093);
    QTest::newRow("several chunks, odd reads") << 5 * kChunk + 2 << qint64(65537);
    QTest::newRow("several chunks, one read") << 3 * kChunk + 1 << qint64(64 * 1024 * 1024);
}

void TestUploadBody::producesTheWholeBody()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, readSize);

    const QByteArray bytes = randomBytes(fileSize);
    const QString path = writeFile(m_dir, bytes);
    QVERIFY(!path.isEmpty());
    const QByteArray head = R"({"fileName":"a.bin","contentType":null,"fileBase64":")";
    const QByteArray tail = R"(","expireDate":1700000086400.0})";

    UploadBody body(head, openFile(path), fileSize, tail);
    QVERIFY(body.open(QIODevice::ReadOnly));
    const QByteArray expected = head + bytes.toBase64() + tail;
    QCOMPARE(UploadBody::base64Length(fileSize), bytes.toBase64().size());
    QCOMPARE(body.size(), expected.size());

    QByteArray produced;
    while (!body.atEnd()) {
        const QByteArray piece = body.read(readSize);
        QVERIFY2(!piece.isEmpty(), qPrintable(body.errorString()));
        produced += piece;
    }
    QCOMPARE(produced.size(), expected.size());
    QVERIFY(produced == expected);
    QCOMPARE(body.read(10), QByteArray());
}

void TestUploadBody::seeksAndRewinds()
{
    const QByteArray bytes = randomBytes(2 * kChunk + 5);
    const QString path = writeFile(m_dir, bytes);
    const QByteArray head = "HEAD";
    const QByteArray tail = "TAIL";
    const QByteArray expected = head + bytes.toBase64() + tail;

    UploadBody body(head, openFile(path), bytes.size(), tail);
    QVERIFY(body.open(QIODevice::ReadOnly));
    // Positions on both sides of every border: head/Base64, chunk/chunk, Base64/tail.
    const qint64 chunkBase64 = kChunk / 3 * 4;
    for (qint64 pos : {qint64(0), qint64(3), qint64(4), 4 + chunkBase64 - 2, 4 + chunkBase64,
                       4 + 2 * chunkBase64 + 1, expected.size() - 5, expected.size() - 1}) {
        QVERIFY(body.seek(pos));
        QCOMPARE(body.read(9), expected.mid(pos, 9));
    }
    // The network stack rewinds to send the body again.
    QVERIFY(body.reset());
    QVERIFY(body.readAll() == expected);
    QVERIFY(!body.seek(expected.size() + 1));
}

void TestUploadBody::sealedBodyOpensAndRepeats_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("readSize");

    // Container chunks and Base64 chunks have different borders; both sides of each.
    QTest::newRow("empty file") << qint64(0) << qint64(5);
    QTest::newRow("one byte") << qint64(1) << qint64(1000);
    QTest::newRow("sealed chunk less one") << kSealChunk - 1 << qint64(16 * 1024);
    QTest::newRow("sealed chunk") << kSealChunk << qint64(16 * 1024);
    QTest::newRow("sealed chunk and one") << kSealChunk + 1 << qint64(4093);
    QTest::newRow("body chunk less one") << kChunk - 1 << qint64(65537);
    QTest::newRow("body chunk and one") << kChunk + 1 << qint64(16 * 1024);
    QTest::newRow("many chunks, odd reads") << 7 * kChunk + 12345 << qint64(16381);
    QTest::newRow("many chunks, one read") << 7 * kChunk + 12345 << qint64(64 * 1024 * 1024);
}

void TestUploadBody::sealedBodyOpensAndRepeats()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, readSize);

    const QByteArray bytes = randomBytes(fileSize);
    const QString path = writeFile(m_dir, bytes);
    QVERIFY(!path.isEmpty());
    const QByteArray head = R"({"fileName":"file","fileBase64":")";
    const QByteArray tail = R"("})";

    UploadBody body(head, openFile(path), fileSize, tail, testKey());
    QVERIFY(body.open(QIODevice::ReadOnly));
    QCOMPARE(body.size(),
             head.size() +
                 UploadBody::base64Length(contract::file_crypto::containerSize(fileSize)) +
                 tail.size());
    const QByteArray first = readToEnd(body, readSize);
    QCOMPARE(first.size(), body.size());
    QCOMPARE(openBody(first, head, tail), std::optional<QByteArray>(bytes));

    // Sent again, from the start and from the middle of a pass: the same bytes (same header,
    // same key stream), so the server gets one container whatever the stack resends.
    QVERIFY(body.reset());
    QVERIFY(readToEnd(body, readSize) == first);
    QVERIFY(body.reset());
    QCOMPARE(body.read(body.size() / 2), first.first(body.size() / 2));
    QVERIFY(body.reset());
    QVERIFY(readToEnd(body, readSize) == first);
}

void TestUploadBody::jumpsWhileTheProducerIsAhead_data()
{
    QTest::addColumn<bool>("sealed");
    QTest::newRow("clear") << false;
    QTest::newRow("sealed") << true;
}

void TestUploadBody::jumpsWhileTheProducerIsAhead()
{
    QFETCH(bool, sealed);

    // Long enough that the producer is still at work when the reader jumps.
    const QByteArray bytes = randomBytes(2 * kPastReadAhead + 77);
    const QString path = writeFile(m_dir, bytes);
    const QByteArray head = "HEAD";
    const QByteArray tail = "TAIL";
    const auto key = sealed ? std::optional(testKey()) : std::nullopt;

    // A first pass straight through; a sealed body has a random header, so later reads are
    // held to that pass.
    UploadBody body(head, openFile(path), bytes.size(), tail, key);
    QVERIFY(body.open(QIODevice::ReadOnly));
    const QByteArray pass = readToEnd(body, 16 * 1024);
    if (sealed)
        QCOMPARE(openBody(pass, head, tail), std::optional<QByteArray>(bytes));
    else
        QVERIFY(pass == head + bytes.toBase64() + tail);

    // Short reads at places back and forth, each just after the producer was sent elsewhere.
    std::mt19937 generator(sealed ? 2 : 1);
    std::uniform_int_distribution<qint64> place(0, pass.size() - 1);
    for (int i = 0; i < 60; ++i) {
        const qint64 pos = i % 3 == 0 ? 0 : place(generator);
        const qint64 length = i % 2 ? 9 : 3 * kChunk / 2;
        QVERIFY(body.seek(pos));
        const QByteArray got = body.read(length);
        QVERIFY2(got == pass.mid(pos, length), qPrintable(QString::number(pos)));
    }
    // And a whole pass from the middle of one.
    QVERIFY(body.seek(pass.size() / 3));
    QVERIFY(body.read(100) == pass.mid(pass.size() / 3, 100));
    QVERIFY(body.reset());
    QVERIFY(readToEnd(body, 16 * 1024) == pass);
}

void TestUploadBody::shrunkenFileIsAReadError_data()
{
    QTest::addColumn<bool>("sealed");
    QTest::newRow("clear") << false;
    QTest::newRow("sealed") << true;
}

void TestUploadBody::shrunkenFileIsAReadError()
{
    QFETCH(bool, sealed);

    // The file is long enough that its new end lies beyond what the body has read ahead.
    const QByteArray bytes = randomBytes(kPastReadAhead + 100);
    const QString path = writeFile(m_dir, bytes);
    UploadBody body("{", openFile(path), bytes.size(), "}",
                    sealed ? std::optional(testKey()) : std::nullopt);
    QStringList reasons;
    QList<QThread *> threads;
    body.setReadErrorHandler([&](const QString &reason) {
        reasons << reason;
        threads << QThread::currentThread();
    });
    QVERIFY(body.open(QIODevice::ReadOnly));
    QCOMPARE(body.read(1000).size(), 1000);

    // The file loses its end while it is being sent: the body must not go out short.
    QVERIFY(QFile::resize(path, kChunk));
    QByteArray produced;
    qint64 n = 0;
    char buffer[8192];
    while ((n = body.read(buffer, sizeof buffer)) > 0)
        produced.append(buffer, n);
    QCOMPARE(n, qint64(-1));
    QVERIFY2(body.errorString().contains("shorter"), qPrintable(body.errorString()));
    QVERIFY(produced.size() < body.size());
    // The cause reaches the handler once, on the thread that reads the body (the handler's
    // owner keeps it without a lock).
    QCOMPARE(reasons, QStringList{body.errorString()});
    QCOMPARE(threads, QList<QThread *>{QThread::currentThread()});
}

void TestUploadBody::goesWhileTheProducerRuns()
{
    const QByteArray bytes = randomBytes(kPastReadAhead);
    const QString path = writeFile(m_dir, bytes);
    // Bodies that go before a read, after the first read, after a jump back, and near the end,
    // each while its producer may be sealing or waiting for room.
    for (const bool sealed : {false, true}) {
        for (const qint64 readBefore :
             {qint64(-1), qint64(1), qint64(3 * kChunk), qint64(9 * kChunk)}) {
            auto body =
                std::make_unique<UploadBody>("{", openFile(path), bytes.size(), "}",
                                             sealed ? std::optional(testKey()) : std::nullopt);
            QVERIFY(body->open(QIODevice::ReadOnly));
            if (readBefore >= 0) {
                QCOMPARE(body->read(readBefore).size(), readBefore);
                QVERIFY(body->seek(readBefore / 2));
                QCOMPARE(body->read(1).size(), 1);
            }
            body.reset();
        }
    }
}

QTEST_GUILESS_MAIN(TestUploadBody)
#include "tst_upload_body.moc"

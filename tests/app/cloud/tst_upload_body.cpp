// The streamed "pasteFile" body: byte for byte the JSON head, the Base64 of the file and the tail,
// however the network stack reads it (in small pieces, across chunk borders, after a rewind), and
// a read error instead of a short body when the file changes underneath.
#include "cloud/upload_body.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace quillory;

class TestUploadBody : public QObject
{
    Q_OBJECT

private slots:
    void producesTheWholeBody_data();
    void producesTheWholeBody();
    void seeksAndRewinds();
    void shrunkenFileIsAReadError();

private:
    QTemporaryDir m_dir;
};

namespace {

// One Base64 chunk of the device covers this many file bytes.
constexpr qint64 kChunk = 3 * 64 * 1024;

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

void TestUploadBody::shrunkenFileIsAReadError()
{
    const QByteArray bytes = randomBytes(kChunk + 100);
    const QString path = writeFile(m_dir, bytes);
    UploadBody body("{", openFile(path), bytes.size(), "}");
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
}

QTEST_GUILESS_MAIN(TestUploadBody)
#include "tst_upload_body.moc"

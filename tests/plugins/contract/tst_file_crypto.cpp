// The encrypted container of file pastes: the published vector, round trips at the chunk edges,
// and every kind of damage refused.
#include "quillory/contract/file_crypto.h"

#include <QTest>

#include <random>

using namespace quillory::contract::file_crypto;

namespace {

// Bytes that count up from first. Different starts give different keys: countingKey(100) shares no
// position with countingKey(), which is what the wrong-key cases need.
Key countingKey(unsigned char first = 0)
{
    Key key{};
    for (int i = 0; i < kKeyBytes; ++i)
        key[i] = static_cast<unsigned char>(first + i);
    return key;
}

// The same n and seed give the same bytes on every run, so a failure can be repeated. Each byte is
// the low part of one generator output; n = 0 gives an empty array.
QByteArray randomBytes(qint64 n, unsigned seed)
{
    std::mt19937 generator(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (char &c : out)
        c = static_cast<char>(generator());
    return out;
}

// Feeds `container` in pieces of `piece` bytes, as a download arrives.
std::optional<QByteArray> openStreamed(const Key &key, const QByteArray &container, qint64 piece,
                                       bool required = true)
{
    // With required set, input that is not a container is refused; without it, the input passes
    // through as a clear file.
    Decryptor decryptor(key, required);
    QByteArray out;
    for (qint64 at = 0; at < container.size(); at += piece)
        if (!decryptor.feed(
                QByteArrayView(container).sliced(at, std::min(piece, container.size() - at)), out))
            return std::nullopt;
    // feed() cannot know whether more is to come, so missing data at the end shows only here. An
    // empty container never enters the loop and is judged by this call alone. On failure, whatever
    // was already opened is dropped.
    if (!decryptor.finish(out))
        return std::nullopt;
    return out;
}

// docs/encryption.md, "Test vector".
const char kVectorPassword[] = "correct horse battery staple";
// The salt is made from this value alone, so it has to stay in step with the salt and key below.
const char kVectorUid[] = "Xq3pLr9sTu0vWx1yZa2bCd3eFg4h";
const char kVectorSalt[] = "1df7b09e20f422526e0957225d5bc2c7";
const char kVectorKey[] = "529108b3c39d25830782a0f1131188ab89b672df0ee58999c22e213176d80f64";
const char kVectorPlain[] = "Quillory file paste\n";
// 69 bytes for 20 bytes of text; the other 49 are the header and the overhead of the single chunk.
const char kVectorContainer[] = "514c59454e430110cb03ed2a95bdd57b8b94291a422f45a50478897dc7aa1e72"
                                "b2f15607c82309fb0466546e23600d2362bb0c3ba7ebc28616ef9ee8b6972871"
                                "a62e459485";

} // namespace

// The tests share no state: each makes its own keys and data, so they can run alone or in any
// order.
class TestFileCrypto : public QObject
{
    Q_OBJECT
private slots:
    void printVector();
    void vectorDecrypts();
    void vectorKeyDerivation();
    void roundTrips_data();
    void roundTrips();
    void resentBodyIsTheSame();
    void damaged_data();
    void damaged();
    void clearFilesPass_data();
    void clearFilesPass();
    void sealedNeedsTheKey();
    void names();
};

// Prints a fresh vector; run with QUILLORY_PRINT_VECTOR=1 when the format changes (never else).
void TestFileCrypto::printVector()
{
    // Unset and empty both skip, so a normal run prints nothing.
    if (qEnvironmentVariableIsEmpty("QUILLORY_PRINT_VECTOR"))
        QSKIP("only prints the vector on demand");
    const auto key =
        deriveFileKey(QString::fromUtf8(kVectorPassword), QString::fromUtf8(kVectorUid));
    QVERIFY(key);
    qInfo("salt %s", saltFor(QString::fromUtf8(kVectorUid)).toHex().constData());
    qInfo("key %s",
          QByteArray(reinterpret_cast<const char *>(key->data()), kKeyBytes).toHex().constData());
    // Salt and key come out the same on every run, but each sealing has a stream header of its
    // own, so the container differs each time and has to be copied whole.
    qInfo("container %s", seal(*key, QByteArray(kVectorPlain)).toHex().constData());
}

// Takes the key from its hex form instead of deriving it, so a failure here points to the
// container and not to the key derivation. The vector is only opened: sealing the text again would
// give other bytes.
void TestFileCrypto::vectorDecrypts()
{
    Key key{};
    const QByteArray keyBytes = QByteArray::fromHex(kVectorKey);
    // Checked before the copy, which writes as many bytes as the hex string holds into an array of
    // fixed size.
    QCOMPARE(keyBytes.size(), kKeyBytes);
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    const auto plain = open(key, QByteArray::fromHex(kVectorContainer));
    QVERIFY(plain);
    QCOMPARE(*plain, QByteArray(kVectorPlain));
}

void TestFileCrypto::vectorKeyDerivation()
{
    QCOMPARE(saltFor(QString::fromUtf8(kVectorUid)).toHex(), QByteArray(kVectorSalt));
    const auto key =
        deriveFileKey(QString::fromUtf8(kVectorPassword), QString::fromUtf8(kVectorUid));
    QVERIFY(key);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(key->data()), kKeyBytes).toHex(),
             QByteArray(kVectorKey));
    // Another account, same password: another key.
    const auto other = deriveFileKey(QString::fromUtf8(kVectorPassword), QStringLiteral("other"));
    QVERIFY(other && *other != *key);
}

void TestFileCrypto::roundTrips_data()
{
    QTest::addColumn<qint64>("size");
    // Sizes on both sides of a chunk edge, where an off-by-one shows: nothing, one byte, one short
    // of a chunk, exactly one, one more, then three full chunks with and without a rest.
    for (qint64 size : {qint64(0), qint64(1), kChunkBytes - 1, kChunkBytes, kChunkBytes + 1,
                        3 * kChunkBytes, 3 * kChunkBytes + 5})
        QTest::addRow("%lld", static_cast<long long>(size)) << size;
}

void TestFileCrypto::roundTrips()
{
    QFETCH(qint64, size);
    const Key key = countingKey();
    const QByteArray plain = randomBytes(size, unsigned(size));
    const QByteArray container = seal(key, plain);
    // containerSize() has to foretell the exact length from the plain size alone, for every size
    // in the table.
    QCOMPARE(container.size(), containerSize(size));
    QCOMPARE(container.left(kMagicBytes), QByteArray(kMagic));
    // Whole, and in pieces that straddle every edge: 1 byte, odd sizes, a chunk and a bit.
    for (qint64 piece :
         {container.size() + 1, qint64(1), qint64(7), kChunkBytes + kChunkOverhead + 3}) {
        if (piece == 1 && size > kChunkBytes)
            continue; // byte by byte is slow and shows nothing more past one chunk
        const auto back = openStreamed(key, container, piece);
        QVERIFY2(back, qPrintable(QStringLiteral("piece %1").arg(piece)));
        QCOMPARE(*back, plain);
    }
}

void TestFileCrypto::resentBodyIsTheSame()
{
    const Key key = countingKey();
    const QByteArray plain = randomBytes(2 * kChunkBytes + 3, 7);
    // The total size is given up front and fixes the division: 2 * kChunkBytes + 3 bytes make
    // three chunks, the last of 3 bytes.
    Encryptor encryptor(key, plain.size());
    // One complete pass, header first and then each chunk in order, as an upload sends it.
    auto sealAll = [&] {
        QByteArray out = encryptor.header();
        for (qint64 i = 0; i < encryptor.chunkCount(); ++i)
            if (!encryptor.next(plain.sliced(i * kChunkBytes, encryptor.plainLength(i)), out))
                return QByteArray();
        return out;
    };
    const QByteArray first = sealAll();
    QByteArray dummy;
    QVERIFY(!encryptor.next(QByteArrayView(), dummy)); // every chunk is sealed
    // Goes back to the first chunk but keeps the stream header, so an upload that starts over
    // sends the very same bytes.
    encryptor.rewind();
    QCOMPARE(sealAll(), first);
    // Two files never share a stream header.
    QVERIFY(seal(key, plain).mid(kPrefixBytes, kStreamHeaderBytes) !=
            first.mid(kPrefixBytes, kStreamHeaderBytes));
}

void TestFileCrypto::damaged_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<bool>("otherKey");

    const Key key = countingKey();
    // Three chunks, two full ones and a last one of 100 bytes, so that there are a first, a middle
    // and a last to damage.
    const QByteArray plain = randomBytes(2 * kChunkBytes + 100, 3);
    const QByteArray good = seal(key, plain);
    const qint64 sealedChunk = kChunkBytes + kChunkOverhead;
    const qint64 firstChunk = kHeaderBytes;
    const qint64 lastChunk = kHeaderBytes + 2 * sealedChunk;
    // Works on a copy and turns over a single bit, the smallest damage there is.
    auto flipped = [&](qint64 at) {
        QByteArray b = good;
        b[at] = char(b[at] ^ 0x01);
        return b;
    };
    QTest::newRow("bit in the magic") << flipped(2) << false;
    QTest::newRow("bit in the version") << flipped(6) << false;
    QTest::newRow("bit in the chunk size") << flipped(7) << false;
    QTest::newRow("bit in the stream header") << flipped(kPrefixBytes + 5) << false;
    QTest::newRow("bit in the first chunk") << flipped(firstChunk + 1000) << false;
    QTest::newRow("bit in a chunk's tag") << flipped(firstChunk + sealedChunk - 1) << false;
    QTest::newRow("bit in the last chunk") << flipped(good.size() - 20) << false;
    // Leaves two whole, undamaged chunks. Each opens by itself, so only the missing end gives the
    // cut away.
    QTest::newRow("truncated at a chunk edge") << good.left(lastChunk) << false;
    QTest::newRow("truncated mid-chunk") << good.left(firstChunk + 500) << false;
    QTest::newRow("last chunk cut short") << good.left(good.size() - 1) << false;
    QTest::newRow("header only") << good.left(kHeaderBytes) << false;
    QTest::newRow("prefix only") << good.left(kPrefixBytes) << false;
    QTest::newRow("bytes appended") << good + QByteArray("x") << false;
    // Both chunks are full ones, so the length and every offset stay right; only their order is
    // wrong.
    QByteArray swapped = good;
    swapped.replace(firstChunk, sealedChunk, good.mid(firstChunk + sealedChunk, sealedChunk));
    swapped.replace(firstChunk + sealedChunk, sealedChunk, good.mid(firstChunk, sealedChunk));
    QTest::newRow("chunks swapped") << swapped << false;
    QByteArray dropped = good;
    dropped.remove(firstChunk, sealedChunk);
    QTest::newRow("a chunk left out") << dropped << false;
    // A flipped lowest bit turns version 1 into 0; this row tries the next higher number as well.
    QByteArray version2 = good;
    version2[6] = char(2);
    QTest::newRow("header of another version") << version2 << false;
    QTest::newRow("another account's key") << good << true;
    QTest::newRow("empty object") << QByteArray() << false;
    // The bytes are fine in themselves, but where a sealed file is due a clear one must not be
    // taken in its place.
    QTest::newRow("clear file where a sealed one was sent") << plain << false;
}

void TestFileCrypto::damaged()
{
    QFETCH(QByteArray, object);
    QFETCH(bool, otherKey);
    const Key key = otherKey ? countingKey(100) : countingKey();
    // The opener for a whole object and the one for a stream have to refuse the same damage;
    // 4096-byte pieces put it in the middle of a download.
    QVERIFY(!open(key, object));
    QVERIFY(!openStreamed(key, object, 4096));
}

void TestFileCrypto::clearFilesPass_data()
{
    // A paste made before encryption, whatever its bytes: its document has no sealed name, so it
    // is read as it is, even when it begins like a container or is one.
    QTest::addColumn<QByteArray>("clear");
    QTest::newRow("random") << randomBytes(kChunkBytes + 9, 11);
    QTest::newRow("two bytes") << QByteArray("ab");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("the magic alone") << QByteArray(kMagic);
    QTest::newRow("the magic, then text") << QByteArray("QLYENC and then some words");
    // Has to come back still sealed: whether to open is decided by the caller's flag, not by the
    // look of the bytes or by having a key that fits.
    QTest::newRow("a container under the same key") << seal(countingKey(), randomBytes(70000, 2));
}

void TestFileCrypto::clearFilesPass()
{
    QFETCH(QByteArray, clear);
    for (qint64 piece : {qint64(1000), qint64(1)}) {
        if (piece == 1 && clear.size() > 100)
            continue;
        // A refusal turns into "-", which no row contains, so it cannot pass for the expected
        // content.
        QCOMPARE(openStreamed(countingKey(), clear, piece, false).value_or("-"), clear);
    }
    // No key is needed for a clear file.
    Decryptor noKey(std::nullopt, false);
    QByteArray out;
    QVERIFY(noKey.feed(clear, out) && noKey.finish(out));
    QCOMPARE(out, clear);
}

void TestFileCrypto::sealedNeedsTheKey()
{
    Decryptor noKey(std::nullopt, true);
    QByteArray out;
    // The refusal may come from either call. What counts is that one of them fails and that
    // nothing was written to out.
    QVERIFY(!noKey.feed(seal(countingKey(), "x"), out) || !noKey.finish(out));
    QVERIFY(out.isEmpty());
}

void TestFileCrypto::names()
{
    const Key key = countingKey();
    // From the shortest name to one of 255 characters, which shows that a long name still fits the
    // limit on sealed names.
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("Ärger mit Öl.pdf"),
                                QString(255, QLatin1Char('n'))}) {
        const QString sealed = sealName(key, name);
        QVERIFY(sealed.size() <= kSealedNameMaxChars);
        QVERIFY(!sealed.contains(QLatin1String("pdf")));
        QCOMPARE(openName(key, sealed).status, OpenedName::Status::Opened);
        QCOMPARE(openName(key, sealed).name, name);
        // A wrong key gives NotOpened, apart from NoName below, where the key fits but the content
        // is no name.
        QCOMPARE(openName(countingKey(1), sealed).status, OpenedName::Status::NotOpened);
    }
    QCOMPARE(openName(key, QStringLiteral("not base64!")).status, OpenedName::Status::NotOpened);
    QCOMPARE(openName(key, QString()).status, OpenedName::Status::NotOpened);
    // Sealed under this very key, but no name inside: the sender's doing, not a password's.
    auto sealedBytes = [&](const QByteArray &plain) {
        return QString::fromLatin1(seal(key, plain).toBase64());
    };
    // Nothing at all, then three kinds of broken UTF-8: bytes that never occur in it, a sequence
    // cut off after its first byte, and an encoded surrogate.
    for (const QByteArray &noName : {QByteArray(), QByteArray("\xff\xfe.txt"),
                                     QByteArray("caf\xc3"), QByteArray("\xed\xa0\x80.txt")})
        QCOMPARE(openName(key, sealedBytes(noName)).status, OpenedName::Status::NoName);
    const auto text = keyToText(key);
    QCOMPARE(keyFromText(text).value_or(Key{}), key);
    QVERIFY(!keyFromText(QStringLiteral("AAAA")));
}

// Needs no display: the tests run with a core application only.
QTEST_GUILESS_MAIN(TestFileCrypto)
#include "tst_file_crypto.moc"

/*
 * Drives the encryption code through its public calls and its internal helpers, comparing results
 * with fixed expectations, published cipher vectors and a JSON file of stored values. Encryption
 * settings, the current key source, the protected store and the preferences instance are shared
 * static state, so init() rebuilds them before each test function and each data row. Tests that
 * encrypt or decrypt first set a key source; the key is then derived from it and the fill
 * alphabet. The loading and saving tests go through an in-memory store that answers from the event
 * loop, so they wait with QTRY_VERIFY before checking results.
 */
#include "cloud/encrypt.h"
#include "cloud/encrypt_internal.h"
#include "platform/preferences.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quillory;
namespace detail = quillory::encrypt_detail;

namespace {

// Test settings: never the build's values.
const QString kFill = QStringLiteral("k3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0sE");
// Thirty-two Base64 characters without padding, which decode to 24 bytes, the size of an AES-192
// key. The malformed-settings rows are made by shortening or altering this value.
const QString kKeySourceKey = QStringLiteral("5q2Y0k9pQm7TzXvB3nL8wRcD1fHsJ4gA");

// The hex text must decode to no more bytes than the key holds, because the copy takes its length
// from the decoded data. Shorter input leaves the remaining bytes zero through the `{}`
// initialisation.
detail::Key192 keyFromHex(const char *hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    detail::Key192 key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// A protected store that answers from memory, one event-loop turn later like the real one.
class FakeSecretStore : public SecretStore
{
public:
    // One answer serves each read whatever the name, so during init() both the "cryptorKey" and
    // the "fileKey" request receive it.
    ReadResult answer;
    // When set, writes fail with this text; when empty, they succeed.
    std::optional<QString> writeError;
    QList<QPair<QString, QString>> writes;
    QStringList reads;

    void read(const QString &name, ReadDone done) override
    {
        reads << name;
        // The answer is copied when the read starts, so changing `answer` afterwards does not
        // affect a read already under way.
        QTimer::singleShot(0, [done = std::move(done), a = answer] { done(a); });
    }
    void write(const QString &name, const QString &value, WriteDone done) override
    {
        // A failing write leaves no trace in `writes`, as with a store that refused the value. The
        // callback still runs, carrying the error.
        if (!writeError)
            writes << qMakePair(name, value);
        QTimer::singleShot(0, [done = std::move(done), e = writeError] { done(e); });
    }
};

// Runs the step and returns the message of the EncryptError it throws, or an empty string if it
// throws nothing. Callers look for non-empty text in the result, so a step that wrongly succeeds
// fails their check. Exceptions of other types pass through.
QString expectError(const std::function<void()> &step)
{
    try {
        step();
    } catch (const EncryptError &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot named like another with `_data`
// added is not a test itself: it fills the table whose rows the other one fetches with QFETCH.
class TestEncrypt : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();

    void convertTo32Chars_data();
    void convertTo32Chars();
    void encryptedLength_data();
    void encryptedLength();
    void keySourceLength_data();
    void keySourceLength();
    void roundTrip_data();
    void roundTrip();
    void sameTextSameResultOtherKeyDiffers();
    void decryptErrors_data();
    void decryptErrors();
    void badPadding_data();
    void badPadding();
    void keySourceErrors_data();
    void keySourceErrors();
    void configureRejectsMalformedSettings_data();
    void configureRejectsMalformedSettings();

    void cbcKnownAnswers();
    void ctrKnownAnswers();
    void ctrCounterIs128BitBigEndian_data();
    void ctrCounterIs128BitBigEndian();
    void base64Rfc4648_data();
    void base64Rfc4648();
    void interopVectors();

    void initOrder_data();
    void initOrder();
    void initWithoutPreferences();
    void createKeySourceWritesOnlyTheProtectedStore();
    void createKeySourceReportsWriteFailure();

private:
    // Members are destroyed in reverse order, so the preferences object goes before the temporary
    // directory that holds its file.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    // Shared with Encrypt, so a test can still set answers and inspect the recorded names and
    // values while the code under test uses the store.
    std::shared_ptr<FakeSecretStore> m_store;
};

void TestEncrypt::init()
{
    // Some tests configure other alphabets or keys, and that setting is static. Restoring it here
    // keeps one row's settings from reaching the next.
    Encrypt::configure({kFill, kKeySourceKey});
    Encrypt::setKeySourceForTesting(QString());
    m_store = std::make_shared<FakeSecretStore>();
    Encrypt::setSecretStore(m_store);
    // The old preferences object must go before its directory does: the assignment to `m_dir`
    // below deletes the previous temporary directory along with its file.
    m_preferences.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath("preferences.ini"));
    Preferences::setInstance(m_preferences.get());
}

void TestEncrypt::cleanupTestCase()
{
    // The preferences instance is a raw pointer to an object this test owns, so it is withdrawn
    // before the members are destroyed.
    Encrypt::setSecretStore(nullptr);
    Preferences::setInstance(nullptr);
}

// The expected texts follow from these steps: remove `=`, keep at most 32 characters, fill
// position i with alphabet[i-1], then walk from position 1 and replace a character equal to its
// left neighbour by its successor in the alphabet. For "A", position 1 gets alphabet[0], 'k', and
// position 31 gets alphabet[30], 's', so the alphabet's last character 'E' does not appear.
void TestEncrypt::convertTo32Chars_data()
{
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");

    const QString abc32 = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
    QTest::newRow("32 distinct neighbours: itself") << kFill << abc32 << abc32;
    QTest::newRow("longer: first 32") << kFill << abc32 + "ghij" << abc32;
    // Removal has to come before the cut. Cutting to 32 first would spend three places on `=` and
    // leave the end to be filled from the alphabet.
    QTest::newRow("= removed anywhere, then cut")
        << kFill << "AB=CD==EFGHIJKLMNOPQRSTUVWXYZabcdefgh" << abc32;
    // The filler index depends on the position, not on how many fillers were used: position 2
    // takes alphabet[1], '3', so 'k' is skipped.
    QTest::newRow("only trailing = removed") << kFill << "AB=="
                                             << "AB3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    QTest::newRow("one character") << kFill << "A"
                                   << "Ak3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    // Every filler equals the character it follows, so each is replaced by its successor and
    // the next position is compared with the replacement.
    QTest::newRow("one character, alphabet's first") << kFill << "k"
                                                     << "k3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0sE";
    // The second 'Z' equals the first and becomes 'x', the character after 'Z' in the alphabet.
    // Position 2 is then filled with '3', which differs from 'x' and stays.
    QTest::newRow("equal neighbours") << kFill << "ZZ"
                                      << "Zx3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    // The second 'Z' becomes 'x', and the third is compared with that 'x' rather than with the
    // original 'Z', so it stays.
    QTest::newRow("three equal: replaced one compared next") << kFill << "ZZZ"
                                                             << "ZxZJq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    // A repeated character that the alphabet lacks is replaced by the alphabet's first character,
    // here 'k'.
    QTest::newRow("character missing from alphabet") << kFill << "++"
                                                     << "+k3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    // 'E' is the alphabet's last character, so its successor wraps round to the first, 'k'.
    QTest::newRow("wrap after the last position") << kFill << "EE"
                                                  << "Ek3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    QTest::newRow("case is significant") << kFill << "Kk"
                                         << "Kk3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0s";
    // Repeats in the alphabet: the first occurrence counts.
    const QString repeats = QStringLiteral("7ab7cdefghijklmnopqrstuvwxyz0123");
    // The second '7' is found at index 0, not 3, and becomes 'a'. The fillers 'a', 'b' and '7'
    // then each equal their left neighbour and move on to 'b', '7' and 'a', until 'c' at position
    // 5 differs and stays.
    QTest::newRow("first occurrence in alphabet") << repeats << "77"
                                                  << "7ab7acdefghijklmnopqrstuvwxyz012";
    // The replacement may equal its neighbour again; it is not tested a second time.
    const QString doubled = QStringLiteral("0cc123456789ABCDEFGHIJKLMNOPQRST");
    // 'c' is first found at index 1 and its successor at index 2 is also 'c', so the replacement
    // changes nothing. Repeating the test until the neighbours differed would loop here for ever.
    QTest::newRow("replacement not compared again") << doubled << "cc"
                                                    << "cccc123456789ABCDEFGHIJKLMNOPQRS";
}

void TestEncrypt::convertTo32Chars()
{
    QFETCH(QString, fill);
    QFETCH(QString, source);
    QFETCH(QString, expected);
    Encrypt::configure({fill, kKeySourceKey});
    const QString got = Encrypt::convertTo32Chars(source);
    QCOMPARE(got, expected);
    QCOMPARE(got.size(), 32);
}

// The length is that of the Base64 text. For n UTF-8 bytes the cipher has (n / 16 + 1) * 16 bytes,
// and Base64 writes 4 characters for each started group of 3: 16 bytes give 24, 32 give 44 and 48
// give 64.
void TestEncrypt::encryptedLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");

    QTest::newRow("empty: one padding block") << QString() << 24;
    QTest::newRow("15 bytes") << QString(15, 'a') << 24;
    QTest::newRow("16 bytes: whole padding block") << QString(16, 'a') << 44;
    // U+00E9 takes two UTF-8 bytes, so 8 characters fill a whole block and need a second one for
    // padding. Counting characters instead would give 24.
    QTest::newRow("16 UTF-8 bytes in 8 characters") << QString(8, QChar(0xE9)) << 44;
    QTest::newRow("31 bytes") << QString(31, 'a') << 44;
    QTest::newRow("32 bytes") << QString(32, 'a') << 64;
}

void TestEncrypt::encryptedLength()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    Encrypt::setKeySourceForTesting(QStringLiteral("NaHI8e3j"));
    QCOMPARE(Encrypt::encrypt(text).size(), length);
}

// A key source keeps the password's UTF-8 byte count and adds no cipher padding, so only Base64
// rounds the length up: 7 bytes become 12 characters, of which two are `=`.
void TestEncrypt::keySourceLength_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("ending");

    QTest::newRow("6 bytes") << "secret" << 8 << "";
    QTest::newRow("7 bytes") << "secret7" << 12 << "==";
    QTest::newRow("8 bytes") << "password" << 12 << "=";
    QTest::newRow("6 bytes in 3 characters") << QString(3, QChar(0xFC)) << 8 << "";
    // Six bytes with the spaces, four without. Both give 8 characters, but four bytes would end in
    // "==", so the ending column is what detects trimming.
    QTest::newRow("spaces kept") << " pass " << 8 << "";
    QTest::newRow("empty") << "" << 0 << "";
}

void TestEncrypt::keySourceLength()
{
    QFETCH(QString, password);
    QFETCH(int, length);
    QFETCH(QString, ending);
    const QString keySource = Encrypt::makeKeySource(password);
    QCOMPARE(keySource.size(), length);
    // `remove` changes the string in place, hence the copy. The count is needed because
    // endsWith("=") is also true for "==", and endsWith("") is true for every text.
    const qsizetype padding = keySource.size() - QString(keySource).remove('=').size();
    QCOMPARE(padding, ending.size());
    QVERIFY(keySource.endsWith(ending));
}

void TestEncrypt::roundTrip_data()
{
    // The plain bytes as encrypted (null: the text's UTF-8) and the text decryption gives.
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QString>("text");
    auto row = [](const char *name, const QString &text) {
        QTest::newRow(name) << QByteArray() << text;
    };

    row("empty", QString());
    row("ASCII", QStringLiteral("The quick brown fox jumps over the lazy dog."));
    row("multi-byte", QStringLiteral("Grüße, Ελληνικά, 世界, \U0001F600\U0001F680"));
    row("16 bytes", QStringLiteral("0123456789abcdef"));
    // The explicit length 7 keeps the NUL in the text; without it the conversion would stop after
    // 'a'.
    row("control characters and NUL", QString::fromUtf16(u"a\0b\r\n\tc", 7));
    // Built from QChar: fromUtf16 and fromUtf8 would drop the mark themselves.
    row("leading byte-order mark", QChar(0xFEFF) + QStringLiteral("after a BOM"));
    // If decryption dropped the mark, this row would return an empty text.
    row("byte-order mark alone", QString(QChar(0xFEFF)));
    // Encryption streams through a 12 KiB buffer; these sizes straddle its edges.
    for (const int size : {12287, 12288, 12289, 12290, 24575, 24576, 24577, 65536})
        QTest::addRow("%d bytes", size) << QByteArray() << QString(size, 'q');
    // The emoji takes four UTF-8 bytes at offsets 12287 to 12290: the first is the last byte of
    // one 12 KiB buffer and the other three open the next. The three-byte characters after it keep
    // the stream multi-byte.
    row("multi-byte across the buffer edge",
        QString(12287, 'q') + QStringLiteral("\U0001F600") + QString(100, QChar(0x4E16)));
    // Plain bytes made elsewhere, not valid UTF-8: each malformed sequence is one U+FFFD, at the
    // end too (a sequence cut short there is not dropped).
    const QChar fffd(0xFFFD);
    QTest::newRow("ends inside a 3-byte sequence")
        << QByteArray("ab\xE4\xB8") << QStringLiteral("ab") + fffd;
    QTest::newRow("ends inside a 4-byte sequence") << QByteArray("\xF0\x9F\x98") << QString(fffd);
    QTest::newRow("ends with a lone lead byte")
        << QByteArray("x\xC3") << QStringLiteral("x") + fffd;
    // The literal is split because a hex escape takes as many hex digits as follow it: "\x80b"
    // would be read as a single escape.
    QTest::newRow("a stray continuation byte")
        << QByteArray("a\x80" "b") << QStringLiteral("a") + fffd + QStringLiteral("b");
}

void TestEncrypt::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(QString, text);
    Encrypt::setKeySourceForTesting(Encrypt::makeKeySource(QStringLiteral("correct horse")));
    // Encrypt::encrypt takes text, which cannot carry malformed UTF-8. These rows therefore
    // encrypt raw bytes with the internal helper, under the key derived from the same key source
    // and alphabet that decrypt() uses.
    if (!plain.isNull()) {
        const detail::Key192 key =
            detail::pasteKey(Encrypt::makeKeySource(QStringLiteral("correct horse")), kFill);
        QCOMPARE(Encrypt::decrypt(detail::cbcEncryptBase64(key, Encrypt::iv(), plain)), text);
        return;
    }
    const QString encrypted = Encrypt::encrypt(text);
    QCOMPARE(Encrypt::decrypt(encrypted), text);
    // Our encoder against Qt's, over the whole stream.
    const QByteArray cipher = detail::base64DecodeStrict(encrypted);
    QCOMPARE(encrypted, QString::fromLatin1(cipher.toBase64()));
    // A text that fills its last block still gains a whole padding block: 16 bytes become 32.
    QCOMPARE(cipher.size(), (text.toUtf8().size() / 16 + 1) * 16);
}

// Equal text under an equal key gives equal output. Other tests rely on this: they compare the
// encryption of a probe text to tell whether two key sources are the same.
void TestEncrypt::sameTextSameResultOtherKeyDiffers()
{
    Encrypt::setKeySourceForTesting(QStringLiteral("NaHI8e3j"));
    const QString first = Encrypt::encrypt(QStringLiteral("same"));
    QCOMPARE(Encrypt::encrypt(QStringLiteral("same")), first);
    Encrypt::setKeySourceForTesting(QStringLiteral("NaHI8e3k"));
    QVERIFY(Encrypt::encrypt(QStringLiteral("same")) != first);
}

void TestEncrypt::decryptErrors_data()
{
    QTest::addColumn<QString>("encrypted");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not a multiple of four") << "AAAAAAAAAAAAAAAAAAAAAA="
                                            << "multiple of four";
    QTest::newRow("= inside") << "AAAA=AAAAAAAAAAAAAAAAAAA"
                              << "not in the standard alphabet";
    QTest::newRow("= before last two") << "AAAAAAAAAAAAAAAAAAAAA==="
                                       << "not in the standard alphabet";
    QTest::newRow("whitespace") << "AAAAAAAAAAAA AAAAAAAAAAA"
                                << "not in the standard alphabet";
    // The newline is the 24th character, so the length is a multiple of four and it takes the
    // alphabet check to refuse it.
    QTest::newRow("trailing newline") << "AAAAAAAAAAAAAAAAAAAAAAA\n"
                                      << "not in the standard alphabet";
    QTest::newRow("URL-safe alphabet") << "AAAAAAAAAAAAAAAAAAAAA-_A"
                                       << "not in the standard alphabet";
    QTest::newRow("non-ASCII") << QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA\u00C4A")
                               << "not in the standard alphabet";
    // U+0141 has the low byte 0x41, which is 'A'. Narrowing the characters to 8 bits before the
    // check would accept this text.
    QTest::newRow("character above U+00FF aliasing 'A'")
        << QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA\u0141A") << "not in the standard alphabet";
    // Twenty-two Base64 characters carry 132 bits, of which 16 bytes use 128. 'B' has the value 1,
    // so the four bits left over are 0001, and leftover bits must be zero.
    QTest::newRow("bits after the last byte") << "AAAAAAAAAAAAAAAAAAAAAB=="
                                              << "bits after";
    QTest::newRow("empty text") << ""
                                << "not one or more whole 16-byte blocks";
    // Twenty characters are valid Base64 for 15 bytes, so this row and the next pass the decoder
    // and are refused for their byte count.
    QTest::newRow("partial block (15 bytes)") << "AAAAAAAAAAAAAAAAAAAA"
                                              << "15 bytes";
    QTest::newRow("17 bytes") << "AAAAAAAAAAAAAAAAAAAAAAA="
                              << "17 bytes";
}

void TestEncrypt::decryptErrors()
{
    QFETCH(QString, encrypted);
    QFETCH(QString, reason);
    Encrypt::setKeySourceForTesting(QStringLiteral("NaHI8e3j"));
    const QString error = expectError([&] { Encrypt::decrypt(encrypted); });
    QVERIFY2(error.startsWith("decrypt: "), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// The last byte of the plain text is the padding count: it must be 1 to 16, and that many bytes at
// the end must all hold it. The rows break the range at both ends, then the equality.
void TestEncrypt::badPadding_data()
{
    QTest::addColumn<QByteArray>("lastBlock");

    QTest::newRow("count 0") << QByteArray(15, 'x') + QByteArray(1, 0);
    QTest::newRow("count 17") << QByteArray(15, 'x') + QByteArray(1, 17);
    QTest::newRow("count 255") << QByteArray(16, char(0xFF));
    QTest::newRow("count 3, bytes differ") << QByteArray(13, 'x') + QByteArray("\x03\x02\x03", 3);
    // The last byte claims a full block of padding, but the block's first byte is 15. This shows
    // that the comparison reaches the far end of the block.
    QTest::newRow("count 16, one byte differs") << QByteArray(1, 15) + QByteArray(15, 16);
}

void TestEncrypt::badPadding()
{
    QFETCH(QByteArray, lastBlock);
    const QString keySource = QStringLiteral("NaHI8e3j");
    Encrypt::setKeySourceForTesting(keySource);
    // Cipher text whose plain form ends in `lastBlock`: encrypt it and drop the padding block
    // that encryption adds.
    const detail::Key192 key = detail::pasteKey(keySource, kFill);
    // The literal is exactly 16 bytes, so `lastBlock` lands on a block of its own. The 32 bytes
    // encrypt to 48, and keeping the first 32 leaves those blocks decrypting as before, since a
    // CBC block depends only on itself and the one before it.
    const QByteArray plain = QByteArray("a whole block...") + lastBlock;
    const QByteArray cipher =
        detail::base64DecodeStrict(detail::cbcEncryptBase64(key, Encrypt::iv(), plain))
            .left(plain.size());
    const QString error = expectError([&] { Encrypt::decrypt(detail::base64Encode(cipher)); });
    QVERIFY2(error.contains("padding is not valid"), qPrintable(error));
}

void TestEncrypt::keySourceErrors_data()
{
    QTest::addColumn<QString>("keySource");
    QTest::addColumn<QString>("reason");

    QTest::newRow("before init: empty") << ""
                                        << "key source is empty";
    // Not empty as given, but `=` is removed before the key is derived, which leaves nothing.
    QTest::newRow("only =") << "===="
                            << "key source is empty";
    QTest::newRow("character outside Base64") << "abc-def"
                                              << "cannot be decoded";
    QTest::newRow("whitespace") << "abc def"
                                << "cannot be decoded";
}

void TestEncrypt::keySourceErrors()
{
    QFETCH(QString, keySource);
    QFETCH(QString, reason);
    Encrypt::setKeySourceForTesting(keySource);
    // Well-formed Base64 of 16 bytes, so neither its form nor its length can cause the decrypt
    // error and the key source must.
    const QString valid = QStringLiteral("Nyz+g45jzh7xZyK6Ew0rsA==");
    // An empty text also needs a key, because it still encrypts to one padding block.
    for (const QString &text : {QString(), QStringLiteral("some text")}) {
        const QString encryptError = expectError([&] { Encrypt::encrypt(text); });
        QVERIFY2(encryptError.startsWith("encrypt: ") && encryptError.contains(reason),
                 qPrintable(encryptError));
    }
    // The key comes first: even a malformed text reports the key source.
    for (const QString &text : {valid, QStringLiteral("not base64!")}) {
        const QString decryptError = expectError([&] { Encrypt::decrypt(text); });
        QVERIFY2(decryptError.startsWith("decrypt: ") && decryptError.contains(reason),
                 qPrintable(decryptError));
    }
}

void TestEncrypt::configureRejectsMalformedSettings_data()
{
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("keySourceKey");

    QTest::newRow("alphabet too short") << kFill.left(31) << kKeySourceKey;
    QTest::newRow("alphabet with +") << "+" + kFill.mid(1) << kKeySourceKey;
    // U+00E9 counts as a letter in Unicode, so a general letter test would let it through; the
    // alphabet has to be limited to ASCII.
    QTest::newRow("alphabet non-ASCII letter")
        << QStringLiteral("\u00E9") + kFill.mid(1) << kKeySourceKey;
    QTest::newRow("key 31 characters") << kFill << kKeySourceKey.left(31);
    // The total is still 32 characters, but the two `=` mean only 22 bytes, too few for the
    // 24-byte key. A length check on the text alone would not notice.
    QTest::newRow("key with padding") << kFill << kKeySourceKey.left(30) + "==";
    QTest::newRow("key URL-safe") << kFill << "-" + kKeySourceKey.mid(1);
}

void TestEncrypt::configureRejectsMalformedSettings()
{
    QFETCH(QString, fill);
    QFETCH(QString, keySourceKey);
    try {
        Encrypt::configure({fill, keySourceKey});
        // QFAIL returns from the function, so settings that are accepted fail the row here.
        QFAIL("accepted");
    } catch (const std::invalid_argument &e) {
        // The message must not disclose the key. Characters 1 to 20 are the same in each altered
        // key above, so the search works for each row.
        QVERIFY2(!QString::fromUtf8(e.what()).contains(keySourceKey.mid(1, 20)), e.what());
    }
}

void TestEncrypt::cbcKnownAnswers()
{
    // NIST SP 800-38A F.2.3 (CBC-AES192.Encrypt) and F.2.4 (CBC-AES192.Decrypt).
    const auto key = keyFromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain =
        QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray cipher =
        QByteArray::fromHex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                            "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");

    // Encryption pads: the published blocks, then one block of sixteen 0x10 bytes.
    const QByteArray encrypted =
        detail::base64DecodeStrict(detail::cbcEncryptBase64(key, iv, plain));
    // The 64 plain bytes are four whole blocks, and padding adds a fifth.
    QCOMPARE(encrypted.size(), 80);
    QCOMPARE(encrypted.left(64).toHex(), cipher.toHex());
    // cbcDecryptBlocks leaves the padding in place; unpaddedLength then reads it and reports how
    // many bytes are text, here 80 - 16 = 64.
    const QByteArray decrypted = detail::cbcDecryptBlocks(key, iv, encrypted);
    QCOMPARE(decrypted.mid(64).toHex(), QByteArray(16, 0x10).toHex());
    QCOMPARE(detail::unpaddedLength(decrypted), 64);

    QCOMPARE(detail::cbcDecryptBlocks(key, iv, cipher).toHex(), plain.toHex());
}

void TestEncrypt::ctrKnownAnswers()
{
    // NIST SP 800-38A F.5.3 (CTR-AES192.Encrypt) and F.5.4 (CTR-AES192.Decrypt).
    const auto key = keyFromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    const QByteArray counter = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const QByteArray plain =
        QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray cipher =
        QByteArray::fromHex("1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
                            "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050");

    QCOMPARE(detail::ctr(key, counter, plain).toHex(), cipher.toHex());
    // CTR combines the data with a key stream by XOR, so the same function both encrypts and
    // decrypts.
    QCOMPARE(detail::ctr(key, counter, cipher).toHex(), plain.toHex());
    // A last partial block uses the start of its key-stream block; no padding.
    QCOMPARE(detail::ctr(key, counter, plain.left(37)).toHex(), cipher.left(37).toHex());
}

void TestEncrypt::ctrCounterIs128BitBigEndian_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("next");

    QTest::newRow("low byte") << QByteArray::fromHex("00000000000000000000000000000000")
                              << QByteArray::fromHex("00000000000000000000000000000001");
    // A counter that advanced only its low 32 bits would wrap to zero here and lose the carry into
    // the next byte. The following row does the same for 64 bits.
    QTest::newRow("carry past 32 bits") << QByteArray::fromHex("000000000000000000000000ffffffff")
                                        << QByteArray::fromHex("00000000000000000000000100000000");
    QTest::newRow("carry past 64 bits") << QByteArray::fromHex("0000000000000000ffffffffffffffff")
                                        << QByteArray::fromHex("00000000000000010000000000000000");
    QTest::newRow("wrap of 128 bits") << QByteArray::fromHex("ffffffffffffffffffffffffffffffff")
                                      << QByteArray::fromHex("00000000000000000000000000000000");
}

void TestEncrypt::ctrCounterIs128BitBigEndian()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, next);
    const auto key = keyFromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    // Two blocks: the first uses `start`, the second the counter after one increment.
    const QByteArray zeros(32, '\0');
    // Encrypting zeros yields the key stream; its second block must be the first block of a
    // stream that starts at the incremented counter.
    const QByteArray stream = detail::ctr(key, start, zeros);
    QCOMPARE(stream.mid(16).toHex(), detail::ctr(key, next, zeros.left(16)).toHex());
}

void TestEncrypt::base64Rfc4648_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("f") << QByteArray("f") << "Zg==";
    QTest::newRow("fo") << QByteArray("fo") << "Zm8=";
    QTest::newRow("foo") << QByteArray("foo") << "Zm9v";
    QTest::newRow("foob") << QByteArray("foob") << "Zm9vYg==";
    QTest::newRow("fooba") << QByteArray("fooba") << "Zm9vYmE=";
    QTest::newRow("foobar") << QByteArray("foobar") << "Zm9vYmFy";
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which are the two symbols
    // that differ between the standard and the URL-safe alphabet.
    QTest::newRow("all 62 and 63") << QByteArray::fromHex("fbffbf") << "+/+/";
}

void TestEncrypt::base64Rfc4648()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, encoded);
    QCOMPARE(detail::base64Encode(data), encoded);
    QCOMPARE(detail::base64DecodeStrict(encoded), data);
}

void TestEncrypt::interopVectors()
{
    QFile file(QStringLiteral(QUILLORY_TEST_DATA_DIR "/interop_vectors.json"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
    // The stored results were made under the file's own settings, so these must be in force before
    // the comparisons below. init() restores the usual ones for the next test.
    Encrypt::configure({doc["fillAlphabet"].toString(), doc["keySourceKey"].toString()});

    const QJsonArray keySources = doc["keySources"].toArray();
    // A missing or misspelt name in the JSON yields an empty array, and the loop would then pass
    // without comparing anything. The other two arrays are guarded in the same way.
    QVERIFY(!keySources.isEmpty());
    for (const auto &v : keySources) {
        const QJsonObject o = v.toObject();
        QCOMPARE(Encrypt::makeKeySource(o["password"].toString()), o["keySource"].toString());
    }
    const QJsonArray derivations = doc["derivations"].toArray();
    QVERIFY(!derivations.isEmpty());
    for (const auto &v : derivations) {
        const QJsonObject o = v.toObject();
        QCOMPARE(Encrypt::convertTo32Chars(o["keySource"].toString()),
                 o["convertTo32Chars"].toString());
    }
    const QJsonArray pastes = doc["pastes"].toArray();
    QVERIFY(!pastes.isEmpty());
    for (const auto &v : pastes) {
        const QJsonObject o = v.toObject();
        Encrypt::setKeySourceForTesting(o["keySource"].toString());
        // Both directions are compared with the stored values. A plain round trip would still
        // succeed if encryption and decryption had changed together.
        QCOMPARE(Encrypt::encrypt(o["text"].toString()), o["encrypted"].toString());
        QCOMPARE(Encrypt::decrypt(o["encrypted"].toString()), o["text"].toString());
    }
}

// The order of preference is the protected store, then the preferences, then the key source
// already in use. An unreachable store is treated like one without a value.
void TestEncrypt::initOrder_data()
{
    using Status = SecretStore::ReadResult::Status;
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("protectedValue");
    QTest::addColumn<QString>("preferenceValue"); // null: the preferences hold no value
    QTest::addColumn<QString>("expected");

    QTest::newRow("protected store wins") << int(Status::Found) << "FromStore"
                                          << "FromPrefs"
                                          << "FromStore";
    QTest::newRow("no value: preferences") << int(Status::NoValue) << ""
                                           << "FromPrefs"
                                           << "FromPrefs";
    QTest::newRow("unreachable: preferences") << int(Status::Unreachable) << ""
                                              << "FromPrefs"
                                              << "FromPrefs";
    QTest::newRow("nothing anywhere: kept") << int(Status::NoValue) << "" << QString() << "Kept";
    QTest::newRow("unreachable, nothing: kept")
        << int(Status::Unreachable) << "" << QString() << "Kept";
}

void TestEncrypt::initOrder()
{
    QFETCH(int, status);
    QFETCH(QString, protectedValue);
    QFETCH(QString, preferenceValue);
    QFETCH(QString, expected);

    m_store->answer.status = SecretStore::ReadResult::Status(status);
    m_store->answer.value = protectedValue;
    m_store->answer.error = QStringLiteral("no session bus");
    if (!preferenceValue.isNull())
        m_preferences->setValue(QStringLiteral("cryptorKey"), preferenceValue);
    // A marker that shows whether init() replaced the key source: in the last two rows neither
    // source has a value, so it must still be in use afterwards.
    Encrypt::setKeySourceForTesting(QStringLiteral("Kept"));

    bool done = false;
    Encrypt::init([&] { done = true; });
    QVERIFY(!done); // asynchronous: the starter does not wait
    QTRY_VERIFY(done);
    // Both names are requested, in this order, whatever the first answer was.
    QCOMPARE(m_store->reads,
             (QStringList{QStringLiteral("cryptorKey"), QStringLiteral("fileKey")}));
    // Encrypting under the loaded key source equals encrypting under the expected one.
    const QString loaded = Encrypt::encrypt(QStringLiteral("probe"));
    Encrypt::setKeySourceForTesting(expected);
    QCOMPARE(loaded, Encrypt::encrypt(QStringLiteral("probe")));
}

void TestEncrypt::initWithoutPreferences()
{
    // The preferences object itself stays alive in `m_preferences`; only the shared pointer to it
    // is withdrawn, so init() finds nowhere to fall back to.
    Preferences::setInstance(nullptr);
    m_store->answer.status = SecretStore::ReadResult::Status::NoValue;
    Encrypt::setKeySourceForTesting(QStringLiteral("Kept"));
    const QString before = Encrypt::encrypt(QStringLiteral("probe"));
    bool done = false;
    Encrypt::init([&] { done = true; });
    QTRY_VERIFY(done);
    QCOMPARE(Encrypt::encrypt(QStringLiteral("probe")), before);
}

void TestEncrypt::createKeySourceWritesOnlyTheProtectedStore()
{
    Encrypt::setKeySourceForTesting(QStringLiteral("OldSource"));
    const QString before = Encrypt::encrypt(QStringLiteral("probe"));
    bool called = false;
    // Starts with a text so that success is visible: the callback has to replace it with an empty
    // optional.
    std::optional<QString> error = QStringLiteral("not called");
    Encrypt::createKeySource(QStringLiteral("pässword "), [&](std::optional<QString> e) {
        called = true;
        error = e;
    });
    QTRY_VERIFY(called);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    QCOMPARE(m_store->writes.size(), 1);
    QCOMPARE(m_store->writes[0].first, QStringLiteral("cryptorKey"));
    // The password's trailing space and its non-ASCII letter must both reach the key source
    // unchanged.
    QCOMPARE(m_store->writes[0].second, Encrypt::makeKeySource(QStringLiteral("pässword ")));
    QVERIFY(!m_preferences->value(QStringLiteral("cryptorKey")).isValid());
    // Creating a key source stores it but does not switch to it: encryption goes on under
    // "OldSource".
    QCOMPARE(Encrypt::encrypt(QStringLiteral("probe")), before);
}

void TestEncrypt::createKeySourceReportsWriteFailure()
{
    // init() makes a new store for each test, so this failure does not carry over to others.
    m_store->writeError = QStringLiteral("The keyring is locked");
    std::optional<QString> error;
    bool called = false;
    Encrypt::createKeySource(QStringLiteral("password"), [&](std::optional<QString> e) {
        called = true;
        error = e;
    });
    QTRY_VERIFY(called);
    // The store's own message must arrive unaltered, with no prefix added.
    QCOMPARE(error, std::optional<QString>(QStringLiteral("The keyring is locked")));
}

// Supplies a main with a QCoreApplication but no GUI; its event loop delivers the fake store's
// delayed answers. The include below is needed because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestEncrypt)
#include "tst_encrypt.moc"

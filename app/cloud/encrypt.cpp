/*
 * Turns paste text into Base64 cipher text and back with AES-192-CBC, and makes the key source
 * that the paste key comes from. configure() puts the checked settings and init() puts the key
 * source into the context's EncryptState; encrypt() and decrypt() need both. On each call those
 * two derive 32 characters from the key source and the fill alphabet, decode them to 24 key bytes,
 * and wipe that key when done. createKeySource() takes another route: it encrypts the password in
 * CTR mode under the key-source key and writes the result to the protected store.
 */
#include "encrypt.h"

#include "cloud/cloud_state.h"
#include "encrypt_internal.h"
#include "platform/preferences.h"

#include <QStringDecoder>
#include <QTimer>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace quillory {

namespace encrypt_detail {

namespace {

// The index of a character is its 6-bit value. The elements are char16_t so that the encoder can
// write them straight into a QString's buffer.
constexpr char16_t kAlphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Valid values are 0 to 63, so bit 7 is set only in this mark. The decoder relies on that: it ORs
// several values together and tests 0x80 once.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto &v : table)
        v = kInvalid;
    // The bound is 64, not the array's size, because the array also holds the terminating NUL.
    // Character code 0 therefore stays invalid, which decodeChar needs.
    for (std::uint8_t i = 0; i < 64; ++i)
        table[kAlphabet[i]] = i;
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// Characters above U+00FF would alias a table entry through the low byte; map them to one that
// is always invalid.
inline std::uint32_t decodeChar(char16_t c)
{
    // The low byte of U+0141 is 0x41, the code of "A"; going to entry 0 instead gives kInvalid.
    return kDecode[c > 0xFF ? 0 : c];
}

// The hot loop ORs four pre-shifted 6-bit values straight into the three output bytes (in
// memory order) and learns from one flag bit whether any character was invalid.
constexpr std::uint32_t kBadFlag = 0x01000000;
using ShiftedTable = std::array<std::uint32_t, 256>;

// Builds the table for one place in a group of four. For "QUJD" the values 16, 20, 9 and 3 shift
// to 0x400000, 0x14000, 0x240 and 3, together 0x414243. With the bytes swapped into output order
// the OR is 0x434241, whose lowest byte is the first output byte, "A". Valid entries stay below
// bit 24, so kBadFlag survives the OR.
constexpr ShiftedTable makeShifted(int position)
{
    ShiftedTable table{};
    for (int c = 0; c < 256; ++c) {
        const std::uint32_t v = kDecode[c];
        if (v == kInvalid) {
            table[c] = kBadFlag;
            continue;
        }
        // Bits of the 24-bit group, most significant first: v sits at 18 - 6 * position.
        const std::uint32_t group = v << (18 - 6 * position);
        // Byte k of the output is bits 23-16, 15-8, 7-0 of the group; store it at byte k.
        table[c] = ((group >> 16) & 0xFF) | (((group >> 8) & 0xFF) << 8) | ((group & 0xFF) << 16);
    }
    return table;
}
constexpr ShiftedTable kShifted[4] = {makeShifted(0), makeShifted(1), makeShifted(2),
                                      makeShifted(3)};

struct CtxDeleter
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that a later
// failure cannot show a leftover reason from this one.
[[noreturn]] void throwOpenSsl(const char *what)
{
    char reason[256] = "no OpenSSL detail";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw EncryptError(std::string(what) + " (" + reason + ")");
}

// Fetched once: an implicit fetch on every call costs more than encrypting a short paste.
// Never freed, because OpenSSL's own exit handler may already have run at static destruction.
const EVP_CIPHER *fetchCipher(const char *name)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher)
        throwOpenSsl(name);
    return cipher;
}

const EVP_CIPHER *cbcCipher()
{
    // Initialised on the first call. If the fetch throws, the static stays uninitialised and the
    // next call tries again.
    static const EVP_CIPHER *const cipher = fetchCipher("AES-192-CBC");
    return cipher;
}

const EVP_CIPHER *ctrCipher()
{
    static const EVP_CIPHER *const cipher = fetchCipher("AES-192-CTR");
    return cipher;
}

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

int checkedLength(qsizetype n)
{
    // EVP counts in int; leave room for the padding block.
    if (n > INT_MAX - 32)
        throw EncryptError("the data is too large to encrypt (" + std::to_string(n) + " bytes)");
    return static_cast<int>(n);
}

// Shared by both modes and both directions; for CTR, `iv` is the first counter block. EVP takes
// the key and the vector as bare pointers without lengths, so the vector's size has to be checked
// here, while Key192 fixes the key's size by its type.
CipherCtx startCipher(const EVP_CIPHER *cipher, bool encrypt, const Key192 &key, QByteArrayView iv)
{
    if (iv.size() != 16)
        throw EncryptError("the initialisation vector is " + std::to_string(iv.size()) +
                           " bytes, not 16");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throwOpenSsl("cannot allocate a cipher context");
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), bytes(iv), encrypt ? 1 : 0, nullptr) != 1)
        throwOpenSsl("cannot start AES-192");
    return ctx;
}

// Writes 4 * ceil(n / 3) characters; "=" padding only for a last group shorter than 3 bytes,
// so a caller may encode a stream group by group as long as every piece but the last is a
// multiple of 3 bytes.
char16_t *encodeBase64(const unsigned char *in, qsizetype n, char16_t *o)
{
    // Each group of 3 bytes becomes one 24-bit number, cut into four 6-bit indexes. The top one
    // needs no mask because nothing lies above bit 23.
    qsizetype i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v =
            std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    // The missing bytes count as zero bits: "A" gives 0x410000 and so "QQ==", "AB" gives 0x414200
    // and so "QUI=". base64DecodeStrict insists on those zero bits.
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = o[3] = u'=';
        o += 4;
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = u'=';
        o += 4;
    }
    return o;
}

// Derives into a fixed buffer; both the public text form and the key decoding use it.
void derive(QStringView source, QStringView fill, char16_t (&out)[32])
{
    if (fill.size() != 32)
        throw EncryptError("the fill alphabet is not configured (it must have 32 characters)");
    char16_t t[32];
    int length = 0;
    for (const QChar c : source) {
        // The "=" of the key source's own Base64 padding must not reach the result, where the
        // strict decoder would reject it or return fewer than 24 bytes.
        if (c == u'=')
            continue;
        if (length == 32)
            break;
        t[length++] = c.unicode();
    }
    if (length == 0)
        throw EncryptError("the key source is empty (no key source has been loaded)");

    // The first character has no predecessor and is taken as it is. Later ones are compared with
    // the output so far, not with the source, so one replacement can cause the next.
    out[0] = t[0];
    for (int p = 1; p < 32; ++p) {
        // The fill is read at p - 1, not from its start: after an 11-character source, place 11
        // takes fill[10].
        char16_t candidate = p < length ? t[p] : fill[p - 1].unicode();
        if (candidate == out[p - 1]) {
            // indexOf gives -1 for a character outside the alphabet, so that one wraps to 0.
            const qsizetype at = fill.indexOf(QChar(candidate));
            candidate = fill[(at + 1) % 32].unicode();
        }
        out[p] = candidate;
    }
}

} // namespace

QString cbcEncryptBase64(const Key192 &key, QByteArrayView iv, QByteArrayView plain)
{
    const int n = checkedLength(plain.size());
    // Padding adds a whole block when the text already fills its last one: 20 bytes give 32, 16
    // give 32, and an empty text gives 16. The string is sized once from this, so the encoder must
    // produce exactly that many characters.
    const qsizetype cipherSize = n + 16 - n % 16;
    QString out(4 * ((cipherSize + 2) / 3), Qt::Uninitialized);
    auto *o = reinterpret_cast<char16_t *>(out.data());
    CipherCtx ctx = startCipher(cbcCipher(), true, key, iv);

    // Encrypt and encode piece by piece through a small buffer instead of holding the whole
    // cipher text: for a large paste that memory would be fresh pages on every call. The chunk
    // is a multiple of the block size; up to 2 bytes carry over to keep Base64 groups whole.
    constexpr int kChunk = 16 * 3 * 256;
    unsigned char buffer[2 + kChunk + 16];
    int carry = 0;
    // A full chunk is a multiple of both 16 and 3 and leaves no carry. For 20 bytes, EVP writes
    // one block and keeps 4 bytes back; 15 bytes become 20 characters and 1 carries over. The
    // final block makes that 17 bytes, or 24 characters, for the expected 44.
    for (int offset = 0; offset < n; offset += kChunk) {
        const int take = std::min(kChunk, n - offset);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), buffer + carry, &written, bytes(plain) + offset, take) !=
            1)
            throwOpenSsl("AES-192-CBC encryption failed");
        const int filled = carry + written;
        // Only whole groups may be encoded before the end, since a shorter one would put "=" in
        // the middle of the text.
        const int whole = filled / 3 * 3;
        o = encodeBase64(buffer, whole, o);
        carry = filled - whole;
        std::memmove(buffer, buffer + whole, carry);
    }
    int last = 0;
    // Writes the padded last block behind the carried bytes. It runs for empty input too, where
    // the loop above does nothing.
    if (EVP_EncryptFinal_ex(ctx.get(), buffer + carry, &last) != 1)
        throwOpenSsl("AES-192-CBC encryption failed");
    [[maybe_unused]] const char16_t *end = encodeBase64(buffer, carry + last, o);
    Q_ASSERT(end == reinterpret_cast<const char16_t *>(out.constData()) + out.size());
    return out;
}

QByteArray cbcDecryptBlocks(const Key192 &key, QByteArrayView iv, QByteArray cipher)
{
    // With EVP's padding turned off below, a partial block could not be finished, so odd sizes are
    // refused first. The caller strips the padding with unpaddedLength().
    if (cipher.isEmpty() || cipher.size() % 16 != 0)
        throw EncryptError("the cipher text is " + std::to_string(cipher.size()) +
                           " bytes, not one or more whole 16-byte blocks");
    const int n = checkedLength(cipher.size());
    CipherCtx ctx = startCipher(cbcCipher(), false, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // In place: EVP allows the output to be exactly the input.
    auto *data = reinterpret_cast<unsigned char *>(cipher.data());
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(ctx.get(), data, &written, data, n) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), data + written, &last) != 1)
        throwOpenSsl("AES-192-CBC decryption failed");
    Q_ASSERT(written + last == n);
    return cipher;
}

// The last byte tells how many padding bytes there are, and each of them must hold that same
// count: 32 bytes ending in twelve bytes of 12 leave 20.
qsizetype unpaddedLength(QByteArrayView data)
{
    if (data.isEmpty())
        throw EncryptError("the padding is not valid: there is no data");
    const auto count = static_cast<std::uint8_t>(data.back());
    // The comparison with the data's size keeps the loop's start from going negative. When the
    // count is already wrong, the loop is skipped.
    bool ok = count >= 1 && count <= 16 && count <= data.size();
    for (qsizetype i = data.size() - (ok ? count : 0); ok && i < data.size(); ++i)
        ok = static_cast<std::uint8_t>(data[i]) == count;
    if (!ok)
        throw EncryptError("the padding is not valid (wrong key source or damaged text)");
    return data.size() - count;
}

// The output is as long as the input, with no padding. CTR only combines the data with a key
// stream, so running it again with the same key and counter gives the input back.
QByteArray ctr(const Key192 &key, QByteArrayView counter, QByteArrayView data)
{
    const int n = checkedLength(data.size());
    QByteArray out(n, Qt::Uninitialized);
    CipherCtx ctx = startCipher(ctrCipher(), true, key, counter);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int written = 0;
    int last = 0;
    if (EVP_EncryptUpdate(ctx.get(), o, &written, bytes(data), n) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + written, &last) != 1)
        throwOpenSsl("AES-192-CTR encryption failed");
    Q_ASSERT(written + last == n);
    return out;
}

QString base64Encode(QByteArrayView data)
{
    QString out(4 * ((data.size() + 2) / 3), Qt::Uninitialized);
    encodeBase64(bytes(data), data.size(), reinterpret_cast<char16_t *>(out.data()));
    return out;
}

QByteArray base64DecodeStrict(QStringView text)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        throw EncryptError("not well-formed Base64: " + std::to_string(n) +
                           " characters, not a multiple of four");
    // Has to come before the padding test below, which reads the last two characters.
    if (n == 0)
        return {};
    const char16_t *s = text.utf16();
    const int pad = s[n - 1] != u'=' ? 0 : (s[n - 2] == u'=' ? 2 : 1);
    QByteArray out(n / 4 * 3 - pad, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());

    // One pass: an invalid character (or one above U+00FF) leaves a mark in `bad`; the position
    // is only looked for when there is something to report.
    std::uint32_t bad = 0;
    // A padded last group stays out of the fast loop, because its "=" would count as invalid there
    // and it yields fewer than 3 bytes.
    const qsizetype full = pad ? n - 4 : n;
    for (qsizetype i = 0; i < full; i += 4, o += 3) {
        const char16_t c0 = s[i], c1 = s[i + 1], c2 = s[i + 2], c3 = s[i + 3];
        const std::uint32_t v = kShifted[0][c0 & 0xFF] | kShifted[1][c1 & 0xFF] |
                                kShifted[2][c2 & 0xFF] | kShifted[3][c3 & 0xFF];
        bad |= (v & kBadFlag) | ((c0 | c1 | c2 | c3) >> 8);
        o[0] = std::uint8_t(v);
        o[1] = std::uint8_t(v >> 8);
        o[2] = std::uint8_t(v >> 16);
    }
    // The loop's marks can sit in various bits, for instance bit 0 for U+0141. They are reduced to
    // 0x80, the bit that an invalid character sets in the tail, so that one test covers both.
    bad = bad ? 0x80 : 0;
    bool leftoverBits = false;
    if (pad) {
        const std::uint32_t a = decodeChar(s[n - 4]), b = decodeChar(s[n - 3]);
        const std::uint32_t c = pad == 1 ? decodeChar(s[n - 2]) : 0;
        bad |= a | b | c;
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        o[0] = std::uint8_t(v >> 16);
        if (pad == 1)
            o[1] = std::uint8_t(v >> 8);
        // "QQ==" decodes to "A", and "QR==" would give the same byte with a stray low bit.
        // Refusing the second leaves one accepted spelling for each byte sequence.
        leftoverBits = (bad & 0x80) == 0 && (pad == 1 ? (c & 0x3) : (b & 0xF)) != 0;
    }
    if (bad & 0x80) {
        // A second, slower pass finds the first offender. An "=" before the padding is found as
        // well, since it is not in the alphabet.
        qsizetype at = 0;
        while (at < n - pad && decodeChar(s[at]) != kInvalid)
            ++at;
        throw EncryptError("not well-formed Base64: character " + std::to_string(at) +
                           " is not in the standard alphabet or is a misplaced \"=\"");
    }
    if (leftoverBits)
        throw EncryptError("not well-formed Base64: the bits after the last byte are not zero");
    return out;
}

QString convertTo32Chars(QStringView keySource, QStringView fillAlphabet)
{
    char16_t out[32];
    derive(keySource, fillAlphabet, out);
    return QString(reinterpret_cast<const QChar *>(out), 32);
}

Key192 pasteKey(QStringView keySource, QStringView fillAlphabet)
{
    char16_t chars[32];
    // Stays outside the try block so that its errors, a missing alphabet or an empty key source,
    // reach the caller with their own text.
    derive(keySource, fillAlphabet, chars);
    Key192 key{};
    try {
        const QByteArray decoded = base64DecodeStrict(QStringView(chars, 32));
        // Thrown only to reach the handler below, which wipes the characters and replaces the
        // message.
        if (decoded.size() != 24)
            throw EncryptError("wrong length");
        std::copy(decoded.begin(), decoded.end(), key.begin());
        // constData() does not detach, so the wipe hits the buffer that was decoded into and not a
        // copy.
        OPENSSL_cleanse(const_cast<char *>(decoded.constData()), decoded.size());
    } catch (const EncryptError &) {
        OPENSSL_cleanse(chars, sizeof chars);
        // The decoder's own text would point into the key; say only what went wrong.
        throw EncryptError("the paste key cannot be decoded: the key source holds a character "
                           "outside standard Base64");
    }
    OPENSSL_cleanse(chars, sizeof chars);
    return key;
}

} // namespace encrypt_detail

namespace {

using encrypt_detail::Key192;

} // namespace

// The cipher's state, one per module context.
struct EncryptState
{
    // Empty until init() finds a value; until then derive() throws, and with it encrypt() and
    // decrypt().
    QString keySource;
    QString fillAlphabet;
    // Read only by makeKeySource(); encrypting and decrypting pastes does not involve it.
    Key192 keySourceKey{};
    bool configured = false;
    std::shared_ptr<SecretStore> store;
};

namespace {

using State = EncryptState;

State &state()
{
    // A reference to the context's own pointer, so that the assignment below stores the new state
    // in the context.
    std::shared_ptr<EncryptState> &s = CloudState::current().encrypt;
    if (!s)
        s = std::make_shared<EncryptState>();
    return *s;
}

// Makes the keychain store when none is set, which is how setSecretStore(nullptr) brings back the
// default on the next use.
std::shared_ptr<SecretStore> secretStore()
{
    State &s = state();
    if (!s.store)
        s.store = std::make_shared<KeychainSecretStore>();
    return s.store;
}

// Wipes the derived key however the step ends.
struct PasteKey
{
    Key192 key;
    explicit PasteKey(const QString &keySource)
        : key(encrypt_detail::pasteKey(keySource, state().fillAlphabet))
    {}
    // OPENSSL_cleanse, because a compiler may drop a plain memset on memory that is about to go
    // away.
    ~PasteKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

void readPreferences(const std::function<void()> &done)
{
    Preferences *preferences = Preferences::instance();
    if (!preferences) {
        if (done)
            done();
        return;
    }
    // A missing value leaves the key source as it was, and `done` is called either way. The state
    // is looked up when the answer arrives, not captured beforehand.
    preferences->getString(QString::fromLatin1(Encrypt::kStoreName),
                           [done](std::optional<QString> value) {
                               if (value)
                                   state().keySource = *value;
                               if (done)
                                   done();
                           });
}

} // namespace

void Encrypt::configure(const EncryptSettings &settings)
{
    const QString &fill = settings.fillAlphabet;
    bool fillOk = fill.size() == 32;
    // Letters and digits all belong to standard Base64, so a fill character can always be decoded.
    // That is why pasteKey() can put a decoding failure down to the key source.
    for (const QChar c : fill)
        fillOk = fillOk && c.unicode() < 128 && c.isLetterOrNumber();
    if (!fillOk)
        throw std::invalid_argument("the fill alphabet setting must be 32 ASCII letters or digits");

    QByteArray key;
    try {
        key = encrypt_detail::base64DecodeStrict(settings.keySourceKey);
    } catch (const EncryptError &) {
        // An undecodable setting is treated as one of the wrong length, so both end in the same
        // message, without the decoder's details.
        key.clear();
    }
    if (settings.keySourceKey.size() != 32 || key.size() != 24)
        throw std::invalid_argument(
            "the key-source key setting must be 32 standard Base64 characters (24 bytes)");

    // The state is touched only after both settings have passed, so a refused call leaves the
    // earlier configuration in place.
    State &s = state();
    s.fillAlphabet = fill;
    std::copy(key.begin(), key.end(), s.keySourceKey.begin());
    OPENSSL_cleanse(key.data(), key.size());
    s.configured = true;
}

void Encrypt::setSecretStore(std::shared_ptr<SecretStore> store)
{
    state().store = std::move(store);
}

std::shared_ptr<SecretStore> Encrypt::protectedStore()
{
    return secretStore();
}

void Encrypt::init(std::function<void()> done)
{
    secretStore()->read(
        QString::fromLatin1(kStoreName), [done = std::move(done)](SecretStore::ReadResult result) {
            using Status = SecretStore::ReadResult::Status;
            switch (result.status) {
            case Status::Found:
                // A found value ends the search: the preferences store is not asked. The other two
                // results both go on to it, and only the unreachable store is reported.
                state().keySource = std::move(result.value);
                if (done)
                    done();
                return;
            case Status::Unreachable:
                std::fprintf(stdout,
                             "Encrypt: the protected store cannot be reached (%s); reading the key "
                             "source from the preferences store\n",
                             result.error.toLocal8Bit().constData());
                std::fflush(stdout);
                break;
            case Status::NoValue:
                break;
            }
            readPreferences(done);
        });
}

void Encrypt::createKeySource(const QString &password, SecretStore::WriteDone done)
{
    QString keySource;
    try {
        keySource = makeKeySource(password);
    } catch (const EncryptError &e) {
        // Report like a store failure, and as late as one: callers expect it after returning.
        QTimer::singleShot(0, [done = std::move(done), reason = QString::fromUtf8(e.what())] {
            if (done)
                done(reason);
        });
        return;
    }
    secretStore()->write(QString::fromLatin1(kStoreName), keySource, std::move(done));
}

QString Encrypt::makeKeySource(const QString &password)
{
    const State &s = state();
    if (!s.configured)
        throw EncryptError("cannot make a key source: the key-source key is not configured");
    // The counter is the same each time, so a password gives the same key source wherever the
    // key-source key is the same. An 8-byte password becomes 12 characters with one "=", of which
    // derive() uses 11 and fills the other 21 places.
    static const QByteArray firstCounter(16, '\0');
    return encrypt_detail::base64Encode(
        encrypt_detail::ctr(s.keySourceKey, firstCounter, password.toUtf8()));
}

QString Encrypt::encrypt(const QString &text)
{
    try {
        const PasteKey key(state().keySource);
        // The UTF-8 temporary lives until the end of the whole expression, so the view passed to
        // the cipher stays valid throughout.
        return encrypt_detail::cbcEncryptBase64(key.key, iv(), text.toUtf8());
    } catch (const EncryptError &e) {
        throw EncryptError(std::string("encrypt: ") + e.what());
    }
}

QString Encrypt::decrypt(const QString &encrypted)
{
    try {
        const PasteKey key(state().keySource);
        // The order mirrors encrypt() backwards: Base64, cipher blocks, padding, UTF-8. Each step
        // checks its input and throws before the next one sees it.
        QByteArray data = encrypt_detail::base64DecodeStrict(encrypted);
        data = encrypt_detail::cbcDecryptBlocks(key.key, iv(), std::move(data));
        // Every character comes back, a leading byte-order mark included (fromUtf8 drops it).
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        return utf8.decode(QByteArrayView(data.constData(), encrypt_detail::unpaddedLength(data)));
    } catch (const EncryptError &e) {
        throw EncryptError(std::string("decrypt: ") + e.what());
    }
}

QString Encrypt::convertTo32Chars(const QString &keySource)
{
    return encrypt_detail::convertTo32Chars(keySource, state().fillAlphabet);
}

const QByteArray &Encrypt::iv()
{
    static const QByteArray zeros(16, '\0');
    return zeros;
}

void Encrypt::setKeySourceForTesting(const QString &keySource)
{
    state().keySource = keySource;
}

} // namespace quillory

// Encrypt::encrypt / decrypt against raw OpenSSL AES-192-CBC with PKCS #7 padding plus Base64
// of the same bytes, cipher fetched once. Two raw forms:
//  - Raw:      output buffers allocated once and reused, the floor for any implementation;
//  - RawFresh: output buffers allocated per call, as any function returning a new string must.
// For 1 MiB the difference is the cost of faulting in fresh pages, which a QString result pays
// on every call too. The remaining gap is the key derivation and the UTF-16 <-> UTF-8 steps.

#include "cloud/encrypt.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <QString>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using quillory::Encrypt;

namespace {

const QString kKeySource = QStringLiteral("NqXY8P/4MGc=");

// Each benchmark calls this before it touches Encrypt. The static local runs the configuration
// once per process, however many benchmarks call it.
void setUp()
{
    static const bool ready = [] {
        Encrypt::configure({QStringLiteral("C7qXb2C9mW4nR7tq8kZ1vH3yP5sJ0dLg"),
                            QStringLiteral("Vr0q7bE1x9ZkTq3mYc5uHn2LwA8sPj4D")});
        Encrypt::setKeySourceForTesting(kKeySource);
        return true;
    }();
    (void)ready;
}

// Repeats a to z, so index 26 is "a" again. The text is pure ASCII: its UTF-8 form has exactly as
// many bytes as the text has characters, which lets the benchmarks report state.range(0) as bytes
// processed.
QString textOf(std::int64_t size)
{
    QString text(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(u'a' + i % 26));
    return text;
}

// The key the derivation gives for kKeySource, so the raw side does not derive it.
std::vector<unsigned char> rawKey()
{
    // The derived key is Base64 text, while OpenSSL wants the bytes. AES-192 reads 24 of them from
    // the pointer it is given, which is what 32 Base64 characters without padding decode to.
    const QByteArray key = QByteArray::fromBase64(Encrypt::convertTo32Chars(kKeySource).toLatin1());
    return {key.begin(), key.end()};
}

// The static keeps the fetched cipher for the whole process, so the provider lookup is not paid
// again on each iteration.
const EVP_CIPHER *cbc()
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    return cipher;
}

const unsigned char kIv[16] = {};

void BM_QuilloryEncrypt(benchmark::State &state)
{
    setUp();
    const QString text = textOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Encrypt::encrypt(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawEncrypt(benchmark::State &state)
{
    setUp();
    const std::vector<unsigned char> key = rawKey();
    const QByteArray plain = textOf(state.range(0)).toUtf8();
    // PKCS #7 adds 1 to 16 bytes, so 16 spare bytes cover any input. 100 bytes of text become 112,
    // within the 116 reserved.
    std::vector<unsigned char> cipher(plain.size() + 16);
    // Base64 writes 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL, hence the + 1. The 112 cipher bytes of the smallest case give 152
    // characters plus the NUL.
    std::vector<unsigned char> base64(4 * ((cipher.size() + 2) / 3) + 1);
    for (auto _ : state) {
        // Created and freed inside the loop, so the raw figure includes the cost of a context per
        // message.
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        EVP_EncryptInit_ex2(ctx, cbc(), key.data(), kIv, nullptr);
        EVP_EncryptUpdate(ctx, cipher.data(), &n,
                          reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
        // Update writes only whole blocks and Final appends the padded rest after them. For 100
        // bytes n is 96 and last is 16, so the message is n + last = 112 bytes long.
        EVP_EncryptFinal_ex(ctx, cipher.data() + n, &last);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(EVP_EncodeBlock(base64.data(), cipher.data(), n + last));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawFreshEncrypt(benchmark::State &state)
{
    setUp();
    const std::vector<unsigned char> key = rawKey();
    const QByteArray plain = textOf(state.range(0)).toUtf8();
    // The exact padded size: 100 + 16 - 4 = 112. A length that is already a multiple of 16 gains a
    // full block, so 4096 becomes 4112.
    const std::size_t cipherSize = plain.size() + 16 - plain.size() % 16;
    for (auto _ : state) {
        // Plain new[] leaves the bytes uninitialised, so the first write to them comes from the
        // cipher. std::make_unique would zero the buffer first and add a pass over memory to the
        // figure.
        std::unique_ptr<unsigned char[]> cipher(new unsigned char[cipherSize]);
        std::unique_ptr<unsigned char[]> base64(new unsigned char[4 * ((cipherSize + 2) / 3) + 1]);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        EVP_EncryptInit_ex2(ctx, cbc(), key.data(), kIv, nullptr);
        EVP_EncryptUpdate(ctx, cipher.get(), &n,
                          reinterpret_cast<const unsigned char *>(plain.data()), plain.size());
        EVP_EncryptFinal_ex(ctx, cipher.get() + n, &last);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(EVP_EncodeBlock(base64.get(), cipher.get(), n + last));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_QuilloryDecrypt(benchmark::State &state)
{
    setUp();
    // Encrypted before the loop, so only the decryption is timed.
    const QString encrypted = Encrypt::encrypt(textOf(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Encrypt::decrypt(encrypted));
    // Counts the bytes of the text, not of the longer Base64 input, so the rates compare directly
    // with those of encryption.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawDecrypt(benchmark::State &state)
{
    setUp();
    const std::vector<unsigned char> key = rawKey();
    const std::string encoded = Encrypt::encrypt(textOf(state.range(0))).toStdString();
    // Room for every 4 characters decoding to 3 bytes, padding included: 152 characters need 114
    // bytes although only 112 are cipher text.
    std::vector<unsigned char> cipher(encoded.size() / 4 * 3);
    std::vector<unsigned char> plain(cipher.size());
    for (auto _ : state) {
        int decoded = EVP_DecodeBlock(
            cipher.data(), reinterpret_cast<const unsigned char *>(encoded.data()), encoded.size());
        // EVP_DecodeBlock counts the "=" padding as zero bytes.
        decoded -= (encoded.back() == '=') + (encoded[encoded.size() - 2] == '=');
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        EVP_DecryptInit_ex2(ctx, cbc(), key.data(), kIv, nullptr);
        EVP_DecryptUpdate(ctx, plain.data(), &n, cipher.data(), decoded);
        // Final holds the last block back until it has checked and removed the padding: 112 cipher
        // bytes give n = 96 and last = 4. A result other than 1 means the padding is invalid, for
        // instance after a wrong key, and the run stops rather than report a time for a failed
        // decryption.
        if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &last) != 1)
            std::abort();
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(n + last);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// Each Arg is a text length in characters and reaches the benchmark as state.range(0). Raw and
// Encrypt forms need the same three sizes for their rows to be comparable.
BENCHMARK(BM_QuilloryEncrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawEncrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_QuilloryDecrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawDecrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);

// Takes the same steps as BM_RawDecrypt, but allocates both buffers in every iteration, so that
// the difference between the two is the cost of fresh memory.
void BM_RawFreshDecrypt(benchmark::State &state)
{
    setUp();
    const std::vector<unsigned char> key = rawKey();
    const std::string encoded = Encrypt::encrypt(textOf(state.range(0))).toStdString();
    const std::size_t size = encoded.size() / 4 * 3;
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> cipher(new unsigned char[size]);
        std::unique_ptr<unsigned char[]> plain(new unsigned char[size]);
        int decoded = EVP_DecodeBlock(
            cipher.get(), reinterpret_cast<const unsigned char *>(encoded.data()), encoded.size());
        // CBC needs whole blocks, so the zero bytes that stand for "=" must go. With 4096
        // characters of text, 5484 Base64 characters decode to 4113 bytes, and one "=" brings that
        // back to 4112, or 257 blocks.
        decoded -= (encoded.back() == '=') + (encoded[encoded.size() - 2] == '=');
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0, last = 0;
        EVP_DecryptInit_ex2(ctx, cbc(), key.data(), kIv, nullptr);
        EVP_DecryptUpdate(ctx, plain.get(), &n, cipher.get(), decoded);
        if (EVP_DecryptFinal_ex(ctx, plain.get() + n, &last) != 1)
            std::abort();
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(n + last);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RawFreshEncrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawFreshDecrypt)->Arg(100)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();

// Chunk throughput of the file container (docs/encryption.md) against libsodium's secret stream
// called directly on the same 16 MiB buffer in the same 64 KiB chunks: what the container's own
// bookkeeping (buffers, the streamed reader) costs on top of the cipher.
#include "quillory/contract/file_crypto.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

namespace fc = quillory::contract::file_crypto;

namespace {

// Must stay a multiple of fc::kChunkBytes: the loops below take a full chunk at each step and have
// no case for a shorter last one. With 64 KiB chunks this makes 256 of them.
constexpr qint64 kBytes = 16 * 1024 * 1024;

const QByteArray &plain()
{
    static const QByteArray data(kBytes, 'q');
    return data;
}

fc::Key key()
{
    fc::Key k{};
    k.fill(7);
    return k;
}

void BM_RawPush(benchmark::State &state)
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium did not start");
    const fc::Key k = key();
    // Holds one sealed chunk, the text plus its overhead; each push overwrites the one before.
    std::vector<unsigned char> out(fc::kChunkBytes + fc::kChunkOverhead);
    const unsigned char ad[8] = {};
    for (auto _ : state) {
        // The state advances with every chunk, so each pass starts a new stream with its own
        // header.
        crypto_secretstream_xchacha20poly1305_state s;
        unsigned char header[24];
        crypto_secretstream_xchacha20poly1305_init_push(&s, header, k.data());
        for (qint64 at = 0; at < kBytes; at += fc::kChunkBytes)
            crypto_secretstream_xchacha20poly1305_push(
                &s, out.data(), nullptr,
                reinterpret_cast<const unsigned char *>(plain().constData() + at), fc::kChunkBytes,
                ad, sizeof ad, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_ContainerSeal(benchmark::State &state)
{
    const fc::Key k = key();
    QByteArray out;
    for (auto _ : state) {
        fc::Encryptor encryptor(k, kBytes);
        for (qint64 i = 0; i < encryptor.chunkCount(); ++i) {
            // clear() makes the array null again, so no pass gathers the whole 16 MiB in it.
            out.clear();
            encryptor.next(QByteArrayView(plain()).sliced(i * fc::kChunkBytes, fc::kChunkBytes),
                           out);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_RawPull(benchmark::State &state)
{
    if (sodium_init() < 0)
        return state.SkipWithError("libsodium did not start");
    const fc::Key k = key();
    // Sealed by the container itself, once and outside the timing, so both opening benchmarks work
    // on the same layout.
    const QByteArray sealed = fc::seal(k, plain());
    std::vector<unsigned char> out(fc::kChunkBytes);
    const auto *p = reinterpret_cast<const unsigned char *>(sealed.constData());
    for (auto _ : state) {
        crypto_secretstream_xchacha20poly1305_state s;
        // The stream header follows the container's prefix, and the first sealed chunk starts at
        // kHeaderBytes.
        crypto_secretstream_xchacha20poly1305_init_pull(&s, p + fc::kPrefixBytes, k.data());
        const qint64 sealedChunk = fc::kChunkBytes + fc::kChunkOverhead;
        for (qint64 at = fc::kHeaderBytes; at < sealed.size(); at += sealedChunk) {
            unsigned char tag;
            unsigned long long n;
            // Chunks have to be pulled in the order they were pushed, because the state moves on
            // with each. The container's prefix is the associated data: it is authenticated with
            // every chunk, so it must be the same bytes as at sealing.
            crypto_secretstream_xchacha20poly1305_pull(&s, out.data(), &n, &tag, p + at,
                                                       sealedChunk, p, fc::kPrefixBytes);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// As a download feeds it: pieces of 64 KiB that do not line up with the chunks.
void BM_ContainerOpenStreamed(benchmark::State &state)
{
    const fc::Key k = key();
    const QByteArray sealed = fc::seal(k, plain());
    QByteArray out;
    for (auto _ : state) {
        fc::Decryptor decryptor(k, true);
        // The pieces start at offset 0, header included, so their edges drift against the sealed
        // chunks, which are also longer than 64 KiB by their overhead. The decryptor has to carry
        // partial chunks from one feed() to the next. The last piece is shorter, hence the
        // std::min.
        for (qint64 at = 0; at < sealed.size(); at += 65536) {
            out.clear();
            decryptor.feed(
                QByteArrayView(sealed).sliced(at, std::min<qint64>(65536, sealed.size() - at)),
                out);
        }
        out.clear();
        // The end of the input is known only here, so a stream that did not open completely turns
        // into a benchmark error instead of a rate.
        if (!decryptor.finish(out))
            state.SkipWithError("did not open");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

} // namespace

// One iteration handles the whole 16 MiB, so milliseconds keep the times readable.
BENCHMARK(BM_RawPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerOpenStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

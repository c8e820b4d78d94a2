// Throughput of our CRC-32, Blowfish and AES paths against a baseline timed in the same run:
// zlib's crc32(), the crypto library's Blowfish (legacy provider) and a bare EVP loop.
// Figures are best-of-N after a warm-up; only the ratios are comparable between runs.
//   bench_crypto [--smoke]      (a smoke run: 1 MiB buffers, one round)

#include "bench/common/benchutil.h"
#include "crypto/crc32.h"
#include "crypto/encryptor.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <zlib.h>

namespace {

constexpr int minRuns = 9;
constexpr int maxRuns = 200;
constexpr double minSeconds = 2.0;

using BenchUtil::seconds;

// Times in seconds. They start far above any real run, so the first timed round replaces them.
struct Best {
    double ours = 1e9;
    double baseline = 1e9;
};

// Runs the two alternately, so that a burst of load elsewhere on the machine hits both, and
// keeps the best time of each. The first round warms caches and faults in every page.
Best compare(const std::function<void()>& ours, const std::function<void()>& baseline)
{
    // This warm-up pair is left untimed, so its page faults count neither towards the best times
    // nor towards the total.
    ours();
    baseline();
    Best best;
    double total = 0;
    // Short bodies get more rounds: the best of many is what survives a busy machine.
    for (int i = 0; BenchUtil::anotherRound(i, total, minRuns, maxRuns, minSeconds); ++i) {
        const double o = seconds(ours), b = seconds(baseline);
        best.ours = std::min(best.ours, o);
        best.baseline = std::min(best.baseline, b);
        total += o + b;
    }
    return best;
}

// Xorshift generator with a fixed non-zero seed, keeping the low byte of each state. The output is
// the same in every run, and a shorter array is a prefix of a longer one: the 16-byte keys below
// equal the first 16 bytes of the data. That is fine for timing, but two calls never give
// independent bytes.
QByteArray filled(int size)
{
    QByteArray a(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        a[i] = char(x);
    }
    return a;
}

int failures = 0; // goals
bool broken = false; // checks

// Buffer sizes: those of a full run, or 1 MiB for a smoke run.
int mib(int full)
{
    return BenchUtil::pick(1, full) << 20;
}

// The size in the report's words.
QByteArray sizeText(qsizetype bytes)
{
    return QByteArray::number(bytes >> 20) + " MiB";
}

// Prints one comparison; ratio = our speed / baseline speed.
void report(const QByteArray& what, double bytes, Best best, double goal)
{
    const double ours = best.ours, baseline = best.baseline;
    const double ratio = baseline / ours;
    const bool met = ratio >= goal;
    if (!met)
        ++failures;
    std::printf("%-36s ours %7.2f GB/s  baseline %7.2f GB/s  ratio %5.2f  (goal >= %.2f%s)\n",
        what.constData(), bytes / ours / 1e9, bytes / baseline / 1e9, ratio, goal,
        met ? "" : ", MISSED");
}

volatile quint32 sink;

void benchCrc()
{
    const QByteArray data = filled(mib(64));
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    const size_t n = size_t(data.size());
    quint32 a = 0, b = 0, c = 0;
    const auto zlib = [&] { a = quint32(::crc32(0, p, uInt(n))); };
    const Best ours = compare([&] { b = Encryptor::crc32Value(data.constData(), n); }, zlib);
    const Best portable = compare([&] { c = Crc32::updatePortable(0, p, n); }, zlib);
    if (a != b || a != c) {
        std::printf("CRC-32 results differ!\n");
        broken = true;
    }
    sink = a;
    std::printf("CRC-32 kernel: %s\n",
        Crc32::hasFoldingKernel() ? "carry-less multiply folding" : "portable tables");
    report("CRC-32, " + sizeText(data.size()) + " vs zlib", double(n), ours, 1.0);
    report("CRC-32 portable, " + sizeText(data.size()) + " vs zlib", double(n), portable, 0.0);
}

void benchBlowfish()
{
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = ctx ? OSSL_PROVIDER_load(ctx, "legacy") : nullptr;
    OSSL_PROVIDER* defaults = ctx ? OSSL_PROVIDER_load(ctx, "default") : nullptr;
    EVP_CIPHER* bf = legacy && defaults ? EVP_CIPHER_fetch(ctx, "BF-ECB", nullptr) : nullptr;
    auto release = [&] {
        EVP_CIPHER_free(bf);
        if (defaults)
            OSSL_PROVIDER_unload(defaults);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(ctx);
    };
    if (!bf) {
        std::printf("Blowfish: legacy provider not available, skipped\n");
        release();
        return;
    }
    const QByteArray data = filled(mib(16));
    const QByteArray key = filled(16);
    QByteArray ref(data.size() + 16, '\0');
    QByteArray ours(data.size(), '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    auto evp = [&](bool encrypt, const QByteArray& in) {
        int n = 0, tail = 0;
        auto* out = reinterpret_cast<uchar*>(ref.data());
        EVP_CipherInit_ex(c, bf, nullptr, nullptr, nullptr, encrypt);
        EVP_CIPHER_CTX_set_key_length(c, 16);
        EVP_CipherInit_ex(
            c, nullptr, nullptr, reinterpret_cast<const uchar*>(key.constData()), nullptr, encrypt);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_CipherUpdate(c, out, &n, reinterpret_cast<const uchar*>(in.constData()), in.size());
        EVP_CipherFinal_ex(c, out + n, &tail);
    };
    const Best enc = compare([&] { Encryptor::encrypt(Encryptor::Blowfish, data, key, ours); },
        [&] { evp(true, data); });
    if (ref.left(data.size()) != ours) {
        std::printf("Blowfish results differ!\n");
        broken = true;
    }
    const QByteArray cipher = ours;
    const Best dec = compare([&] { Encryptor::decrypt(Encryptor::Blowfish, cipher, key, ours); },
        [&] { evp(false, cipher); });
    if (ours != data) {
        std::printf("Blowfish round trip failed!\n");
        broken = true;
    }
    report("Blowfish encrypt, " + sizeText(data.size()) + " vs library", data.size(), enc, 0.8);
    report("Blowfish decrypt, " + sizeText(data.size()) + " vs library", data.size(), dec, 0.8);
    EVP_CIPHER_CTX_free(c);
    release();
}

void benchAes()
{
    const QByteArray data = filled(mib(64));
    const QByteArray keyMaterial = filled(16);
    const QByteArray key = Encryptor::sha256(keyMaterial);
    const QByteArray iv = filled(16);
    QByteArray ref(data.size() + 48, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* aes = EVP_aes_256_cbc();
    auto evp = [&](bool encrypt, const uchar* in, int size) {
        int n = 0, tail = 0;
        auto* out = reinterpret_cast<uchar*>(ref.data());
        EVP_CipherInit_ex(c, aes, nullptr, reinterpret_cast<const uchar*>(key.constData()),
            reinterpret_cast<const uchar*>(iv.constData()), encrypt);
        EVP_CipherUpdate(c, out, &n, in, size);
        EVP_CipherFinal_ex(c, out + n, &tail);
        return n + tail;
    };
    const auto* plainBytes = reinterpret_cast<const uchar*>(data.constData());

    // Our output arrays are reused across rounds, as a caller that keeps its buffer would.
    QByteArray cipher;
    const Best enc = compare([&] { Encryptor::encrypt(Encryptor::AES, data, keyMaterial, cipher); },
        [&] { evp(true, plainBytes, data.size()); });
    QByteArray plain;
    const auto* cipherBytes = reinterpret_cast<const uchar*>(cipher.constData()) + 16;
    const Best dec =
        compare([&] { Encryptor::decrypt(Encryptor::AES, cipher, keyMaterial, plain); },
            [&] { evp(false, cipherBytes, cipher.size() - 16); });
    if (plain != data) {
        std::printf("AES round trip failed!\n");
        broken = true;
    }
    report("AES-256-CBC encrypt, " + sizeText(data.size()) + " vs EVP", data.size(), enc, 0.9);
    report("AES-256-CBC decrypt, " + sizeText(data.size()) + " vs EVP", data.size(), dec, 0.9);

    // The channel encrypts many short messages: per-call overhead matters there.
    const QByteArray small = filled(64);
    const int calls = BenchUtil::pick(2000, 200000);
    QByteArray out;
    const Best perCall = compare(
        [&] {
            for (int i = 0; i < calls; ++i)
                Encryptor::encrypt(Encryptor::AES, small, keyMaterial, out);
        },
        [&] {
            for (int i = 0; i < calls; ++i)
                evp(true, reinterpret_cast<const uchar*>(small.constData()), small.size());
        });
    std::printf("%-36s ours %7.0f/s  reused EVP context %7.0f/s  ratio %5.2f  (no goal)\n",
        "AES-256-CBC encrypt, 64-byte calls", calls / perCall.ours, calls / perCall.baseline,
        perCall.baseline / perCall.ours);
    EVP_CIPHER_CTX_free(c);
}

} // namespace

int main(int argc, char** argv)
{
    BenchUtil::takeSmokeFlag(argc, argv);
    BenchUtil::printMachine();
    benchCrc();
    benchBlowfish();
    benchAes();
    if (broken)
        return BenchUtil::CheckFailed;
    std::printf("%s\n", failures ? "some goals missed" : "all goals met");
    return BenchUtil::goalStatus(failures == 0);
}

/*
 * Checks the hashing, checksum, cipher and byte-mixing functions of Encryptor, and the separate
 * Crc32 kernels, against published vectors, against OpenSSL called directly, and against their own
 * inverses. hex(), repeatTo16() and pattern() build the inputs, and evpCrypt() is the independent
 * second opinion for both ciphers. initTestCase tries to obtain Blowfish from OpenSSL's legacy
 * provider and leaves the result in bfEcb; the Blowfish tests make that extra comparison only when
 * it is not null. Besides results, the tests fix what happens to the output array on failure, when
 * it is also the input, and when its buffer is shared or reused.
 */
#include "crypto/crc32.h"
#include "crypto/encryptor.h"
#include "parlox/deployment.h"

#include <QtTest>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace {

// Two digits make one byte, so a SHA-256 digest is written with 64 of them.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Appends whole copies and cuts the excess. The key must not be empty, or the loop would never
// end.
QByteArray repeatTo16(const QByteArray& key)
{
    QByteArray out;
    while (out.size() < 16)
        out += key;
    return out.left(16);
}

// Deterministic filler, so that a failing row can be reproduced.
QByteArray pattern(int size, quint32 seed = 1)
{
    // The bytes start out uninitialised, which is fine because the loop writes each of them.
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30 of the state, because the low bits of such a generator repeat after
        // short periods.
        out[i] = char(seed >> 23);
    }
    return out;
}

// Raw single-pass EVP call, independent of Encryptor's buffer handling.
QByteArray evpCrypt(const EVP_CIPHER* cipher, bool encrypt, const QByteArray& key,
    const QByteArray& iv, const QByteArray& data, bool padding)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding adds at most one block, which is 16 bytes for AES and 8 for Blowfish, so 32 spare
    // bytes are enough.
    QByteArray out(data.size() + 32, Qt::Uninitialized);
    int n = 0, tail = 0;
    const auto* k = reinterpret_cast<const uchar*>(key.constData());
    // ECB has no IV; its callers pass an empty array, which becomes a null pointer here.
    const auto* v = iv.isEmpty() ? nullptr : reinterpret_cast<const uchar*>(iv.constData());
    auto* o = reinterpret_cast<uchar*>(out.data());
    const auto* in = reinterpret_cast<const uchar*>(data.constData());
    // The cipher is set first without a key, because the key length can only be changed once the
    // cipher is known and has to be settled before the key itself is handed over. The chain stops
    // at the first call that fails.
    bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0)
        && EVP_CIPHER_CTX_set_key_length(ctx.get(), key.size())
        && EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, v, encrypt ? 1 : 0)
        && EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0)
        && EVP_CipherUpdate(ctx.get(), o, &n, in, data.size())
        && EVP_CipherFinal_ex(ctx.get(), o + n, &tail);
    // An empty result means failure, but it is also what empty input without padding gives.
    return ok ? out.left(n + tail) : QByteArray();
}

// At 32 bytes this key is used by Encryptor as it stands, without hashing, so it can be compared
// with the published vectors.
const QByteArray nistAesKey =
    hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QByteArray nistAesIv = hex("000102030405060708090a0b0c0d0e0f");
const QByteArray nistAesPlain = hex("6bc1bee22e409f96e93d7e117393172a"
                                    "ae2d8a571e03ac9c9eb76fac45af8e51"
                                    "30c81c46a35ce411e5fbc1191a0a52ef"
                                    "f69f2445df4f9b17ad2b417be66c3710");
// Four blocks for four blocks of plain text, without a padding block. aesNistVectors has to add
// one before Encryptor can decrypt it.
const QByteArray nistAesCipher = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"
                                     "9cfc4e967edb808d679f777bc6702c7d"
                                     "39f23369a9d9bacfa530e26304231461"
                                     "b2eb05e2c39be9fcda6c19078c6a9d1b");

} // namespace

// QTest runs initTestCase before the tests and cleanupTestCase after them, so the OpenSSL objects
// below are shared by the Blowfish tests in between.
class TestEncryptor : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void sha256_data();
    void sha256();
    void hmacSha256_data();
    void hmacSha256();

    void crc32_data();
    void crc32();
    void crcKernelsMatchReference();
    void crcChaining();

    void blowfishVectors_data();
    void blowfishVectors();
    void blowfishManyBlocks_data();
    void blowfishManyBlocks();
    void blowfishRefused_data();
    void blowfishRefused();
    void blowfishUsesFirst16KeyBytes();

    void aesNistVectors();
    void aesLengths_data();
    void aesLengths();
    void aesFreshIv();
    void aesKeyDerivation_data();
    void aesKeyDerivation();
    void aesWrongKey();
    void aesMalformedInput_data();
    void aesMalformedInput();

    void unknownCipher_data();
    void unknownCipher();
    void outputAliasesInput_data();
    void outputAliasesInput();
    void outputBufferHandling_data();
    void outputBufferHandling();

    void shiftBytes_data();
    void shiftBytes();
    void shortKeyUsesPresharedKey_data();
    void shortKeyUsesPresharedKey();
    void xorBytes_data();
    void xorBytes();
    void randomBytes_data();
    void randomBytes();

private:
    // Stays null if the context cannot be created, and then no provider is loaded either.
    OSSL_LIB_CTX* legacyCtx = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* defaultProvider = nullptr;
    // Belongs to legacyCtx and must be released before it. Null means that the cross-checks are
    // left out, not that a test fails.
    EVP_CIPHER* bfEcb = nullptr;
};

void TestEncryptor::initTestCase()
{
    // Blowfish cross-checks run against the library's implementation when its legacy
    // provider is installed; a private library context keeps the global one untouched.
    legacyCtx = OSSL_LIB_CTX_new();
    if (legacyCtx) {
        // Loading a provider by name stops OpenSSL from adding the default one by itself, so both
        // are asked for.
        legacy = OSSL_PROVIDER_load(legacyCtx, "legacy");
        defaultProvider = OSSL_PROVIDER_load(legacyCtx, "default");
    }
    if (legacy && defaultProvider)
        bfEcb = EVP_CIPHER_fetch(legacyCtx, "BF-ECB", nullptr);
    if (!bfEcb)
        qInfo("no legacy provider: Blowfish is checked against the published vectors only");
}

void TestEncryptor::cleanupTestCase()
{
    // Released in the reverse order of creation: the cipher, its providers, then the context that
    // holds them. The two free functions accept null, so only the unload calls are guarded.
    EVP_CIPHER_free(bfEcb);
    if (defaultProvider)
        OSSL_PROVIDER_unload(defaultProvider);
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(legacyCtx);
}

void TestEncryptor::sha256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("FIPS 180-2 empty message")
        << QByteArray() << hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("FIPS 180-2 one block 'abc'") << QByteArrayLiteral(
        "abc") << hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room for the end marker and the 8-byte length in the same 64-byte
    // block (56 + 1 + 8 = 65), so the padding spills into a second one.
    QTest::newRow("FIPS 180-2 two blocks 448 bits")
        << QByteArrayLiteral("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

void TestEncryptor::sha256()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, digest);
    QCOMPARE(Encryptor::sha256(data), digest);
}

void TestEncryptor::hmacSha256_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("mac");
    QTest::newRow("RFC 4231 case 1")
        << QByteArray(20, '\x0b') << QByteArrayLiteral("Hi There")
        << hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    QTest::newRow("RFC 4231 case 2")
        << QByteArrayLiteral("Jefe") << QByteArrayLiteral("what do ya want for nothing?")
        << hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    QTest::newRow("RFC 4231 case 3")
        << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
        << hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe");
    QTest::newRow("RFC 4231 case 4")
        << hex("0102030405060708090a0b0c0d0e0f10111213141516171819") << QByteArray(50, '\xcd')
        << hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    // Both inputs empty: a MAC must still come out, and not an empty array.
    QTest::newRow("RFC 2104 construction, empty key and message (Python hmac)")
        << QByteArray() << QByteArray()
        << hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // SHA-256 works on 64-byte blocks, so a key of 131 bytes is hashed first and the digest takes
    // its place.
    QTest::newRow("RFC 4231 case 6 (key longer than a block)")
        << QByteArray(131, '\xaa')
        << QByteArrayLiteral("Test Using Larger Than Block-Size Key - Hash Key First")
        << hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

void TestEncryptor::hmacSha256()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, mac);
    // The message goes first and the key second, the other way round from the columns.
    QCOMPARE(Encryptor::hmacSha256(message, key), mac);
}

void TestEncryptor::crc32_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("crc");
    QTest::newRow("empty data") << QByteArray() << hex("00000000");
    QTest::newRow("'abc', least significant byte first")
        << QByteArrayLiteral("abc") << hex("c2412435");
    // The expected bytes run from the least significant one up, so 0xCBF43926 is written 26 39 f4
    // cb.
    QTest::newRow("CRC-32 check value '123456789' (0xCBF43926)")
        << QByteArrayLiteral("123456789") << hex("2639f4cb");
    QTest::newRow("one zero byte (0xD202EF8D)") << QByteArray(1, '\0') << hex("8def02d2");
    QTest::newRow("1000 x 'a' (0x9A38DA03), long enough to fold")
        << QByteArray(1000, 'a') << hex("03da389a");
}

void TestEncryptor::crc32()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, crc);
    QCOMPARE(Encryptor::crc32(data), crc);
    const auto* p = reinterpret_cast<const uchar*>(data.constData());
    // Repeats the call on a deep copy, since the result must not depend on where the bytes lie in
    // memory.
    QCOMPARE(Encryptor::crc32(data),
        Encryptor::crc32(QByteArray(data.constData(), data.size()))); // fresh alignment
    QCOMPARE(qToLittleEndian(Crc32::updateBytewise(0, p, size_t(data.size()))),
        qFromLittleEndian<quint32>(crc.constData()));
}

void TestEncryptor::crcKernelsMatchReference()
{
    // The folding kernel may be called only when the CPU has the instruction, so the flag guards
    // each direct call below.
    const bool folding = Crc32::hasFoldingKernel();
    if (!folding)
        qInfo("no carry-less multiply on this CPU: checking the portable kernel only");

    // Large enough for the longest case: 3 MiB read from offset 13 still ends inside the 64 spare
    // bytes.
    const QByteArray buffer = pattern(3 * 1024 * 1024 + 64);
    const auto* base = reinterpret_cast<const uchar*>(buffer.constData());
    // Compares the kernels with the byte-wise reference and returns a description of the first
    // mismatch, or an empty string. The QVERIFY2 stays in the loops, where a failure ends the test
    // itself.
    auto check = [&](size_t offset, size_t size, quint32 seed) {
        const quint32 ref = Crc32::updateBytewise(seed, base + offset, size);
        if (Crc32::updatePortable(seed, base + offset, size) != ref)
            return QStringLiteral("portable kernel, offset %1, size %2").arg(offset).arg(size);
        if (folding && Crc32::updateFolding(seed, base + offset, size) != ref)
            return QStringLiteral("folding kernel, offset %1, size %2").arg(offset).arg(size);
        if (Crc32::update(seed, base + offset, size) != ref)
            return QStringLiteral("dispatcher, offset %1, size %2").arg(offset).arg(size);
        return QString();
    };
    // Every length around the block and fold boundaries, at every alignment.
    for (size_t size = 0; size <= 300; ++size)
        for (size_t offset = 0; offset < 16; ++offset) {
            // The multiplication gives each length its own starting value, cut to 32 bits, so
            // kernels that mishandle a non-zero start are caught. Size 0 starts from 0.
            const QString failure = check(offset, size, quint32(size * 2654435761u));
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
    // Long runs for the main loops. 65535 is one short of a power of two and so leaves a tail as
    // well.
    for (size_t size : { size_t(4096), size_t(65535), size_t(1) << 20, size_t(3) << 20 })
        for (size_t offset : { 0, 1, 7, 13 }) {
            const QString failure = check(offset, size, 0);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
}

void TestEncryptor::crcChaining()
{
    const QByteArray data = pattern(5000, 7);
    const quint32 whole = Encryptor::crc32Value(data.constData(), data.size());
    // The splits sit at both ends and around 64 bytes. At 0 or 5000 one part is empty, and an
    // empty part must hand the checksum on unchanged.
    for (int split : { 0, 1, 3, 63, 64, 65, 1000, 4999, 5000 }) {
        const quint32 first = Encryptor::crc32Value(data.constData(), split);
        // The checksum of the first part is the starting value for the second: at split 65 the
        // remaining 4935 bytes continue from it and must reach the value of the whole.
        QCOMPARE(
            Encryptor::crc32Value(data.constData() + split, data.size() - split, first), whole);
    }
}

void TestEncryptor::blowfishVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher");
    // The key schedule cycles through the key bytes, so a published k-byte key with k dividing
    // 16, repeated to 16 bytes, is the same key.
    const QByteArray variableKey = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    const QByteArray variablePlain = hex("fedcba9876543210");
    const struct {
        int length;
        const char* cipher;
    } variable[] = { { 1, "f9ad597c49db005e" }, { 2, "e91d21c1d961a6d6" },
        { 4, "be1e639408640f05" }, { 8, "e87a244e2cc85e82" }, { 16, "93142887ee3be15c" } };
    // The 2-byte row uses f0e1 eight times over, and the 16-byte row uses the key as it is.
    for (const auto& row : variable)
        QTest::addRow("Schneier variable-key set, %d-byte key", row.length)
            << repeatTo16(variableKey.left(row.length)) << variablePlain << hex(row.cipher);

    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } ecb[] = { { "0000000000000000", "0000000000000000", "4ef997456198dd78" },
        { "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a" },
        { "3000000000000000", "1000000000000001", "7d856f9a613063f2" },
        { "0123456789abcdef", "1111111111111111", "61f9c3802281b096" },
        { "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d" } };
    // These keys are 8 bytes long, so two copies fill the 16 bytes that Encryptor requires.
    for (const auto& row : ecb)
        QTest::addRow("Schneier ECB set, key %s doubled", row.key)
            << repeatTo16(hex(row.key)) << hex(row.plain) << hex(row.cipher);
}

void TestEncryptor::blowfishVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);
    QByteArray out;
    // A single 8-byte block gives exactly 8 bytes back, since Encryptor adds neither padding nor
    // an IV for Blowfish.
    QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, plain, key, out));
    QCOMPARE(out.toHex(), cipher.toHex());
    QVERIFY(Encryptor::decrypt(Encryptor::Blowfish, cipher, key, out));
    QCOMPARE(out.toHex(), plain.toHex());
    // Padding is switched off in OpenSSL to match; otherwise it would append a block.
    if (bfEcb)
        QCOMPARE(evpCrypt(bfEcb, true, key, QByteArray(), plain, false).toHex(), cipher.toHex());
}

void TestEncryptor::blowfishManyBlocks_data()
{
    QTest::addColumn<int>("blocks");
    // The counts lie on both sides of 4 and 8, to catch mistakes where a group of blocks ends.
    // 1001 leaves one block over from either group size, and 0 must give an empty result.
    for (int blocks : { 0, 1, 3, 4, 5, 7, 8, 9, 1001 })
        QTest::addRow("%d blocks", blocks) << blocks;
}

// Several blocks are processed side by side; each must still come out as if alone.
void TestEncryptor::blowfishManyBlocks()
{
    QFETCH(int, blocks);
    const QByteArray key = pattern(16, 99);
    // The block count is also the seed, so the rows do not simply repeat a prefix of the same
    // data.
    const QByteArray plain = pattern(8 * blocks, quint32(blocks));
    QByteArray cipher;
    QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, plain, key, cipher));
    QCOMPARE(cipher.size(), plain.size());

    // Blocks do not depend on each other in this mode, so encrypting them one at a time and
    // joining the pieces must give the same bytes.
    QByteArray oneByOne;
    for (int i = 0; i < blocks; ++i) {
        QByteArray block;
        QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, plain.mid(8 * i, 8), key, block));
        oneByOne += block;
    }
    QCOMPARE(cipher, oneByOne);
    if (bfEcb)
        QCOMPARE(cipher, evpCrypt(bfEcb, true, key, QByteArray(), plain, false));

    QByteArray back;
    QVERIFY(Encryptor::decrypt(Encryptor::Blowfish, cipher, key, back));
    QCOMPARE(back, plain);
}

void TestEncryptor::blowfishRefused_data()
{
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<int>("keySize");
    // Data must come in whole 8-byte blocks, and 20 leaves 4 over.
    QTest::newRow("20 bytes of data") << 20 << 16;
    QTest::newRow("7 bytes of data") << 7 << 16;
    // The data is valid here at 24 bytes, so the refusal can only come from the key being shorter
    // than 16.
    QTest::newRow("15-byte key") << 24 << 15;
    QTest::newRow("empty key") << 8 << 0;
}

void TestEncryptor::blowfishRefused()
{
    QFETCH(int, dataSize);
    QFETCH(int, keySize);
    const QByteArray before = QByteArrayLiteral("untouched");
    // Both directions must refuse and leave the output as it was. AES decryption behaves
    // differently and empties it, see aesMalformedInput.
    for (bool encrypt : { true, false }) {
        QByteArray out = before;
        const bool ok = encrypt ? Encryptor::encrypt(Encryptor::Blowfish, QByteArray(dataSize, 'd'),
                            QByteArray(keySize, 'k'), out)
                                : Encryptor::decrypt(Encryptor::Blowfish, QByteArray(dataSize, 'd'),
                                    QByteArray(keySize, 'k'), out);
        QVERIFY(!ok);
        QCOMPARE(out, before);
    }
}

void TestEncryptor::blowfishUsesFirst16KeyBytes()
{
    const QByteArray plain = pattern(24);
    const QByteArray key = pattern(16, 5);
    QByteArray expected, out;
    QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, plain, key, expected));
    // With the tail the key is 20 bytes long. Longer keys are accepted, but the extra bytes have
    // no effect.
    QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, plain, key + QByteArrayLiteral("tail"), out));
    QCOMPARE(out, expected);
    // Empty data is not an error. out still holds the ciphertext from the call before, so it must
    // be cleared.
    QVERIFY(Encryptor::encrypt(Encryptor::Blowfish, QByteArray(), key, out));
    QVERIFY(out.isEmpty());
}

void TestEncryptor::aesNistVectors()
{
    const EVP_CIPHER* cbc = EVP_aes_256_cbc();
    // F.2.6: our decryption expects padding, so append the encrypted block of sixteen 0x10
    // bytes chained on the last ciphertext block.
    const QByteArray padBlock =
        evpCrypt(cbc, true, nistAesKey, nistAesCipher.right(16), QByteArray(16, '\x10'), false);
    QCOMPARE(padBlock.size(), 16);
    QByteArray plain;
    // The layout Encryptor expects is the IV, the data blocks, then the padded last block: 16 + 64
    // + 16 bytes.
    QVERIFY(Encryptor::decrypt(
        Encryptor::AES, nistAesIv + nistAesCipher + padBlock, nistAesKey, plain));
    QCOMPARE(plain.toHex(), nistAesPlain.toHex());

    // F.2.5: the IV is ours to draw, so check the ciphertext under the IV we drew.
    QByteArray out;
    QVERIFY(Encryptor::encrypt(Encryptor::AES, nistAesPlain, nistAesKey, out));
    // The plain text already fills its last block, so the padding takes a whole extra one.
    QCOMPARE(out.size(), 16 + 64 + 16);
    // The first 16 bytes are the IV that was drawn. Encrypting again under it with OpenSSL must
    // give the rest.
    QCOMPARE(out.mid(16).toHex(),
        evpCrypt(cbc, true, nistAesKey, out.left(16), nistAesPlain, true).toHex());
    // Ties the helper to the published ciphertext as well, so that the comparison above does not
    // rest on evpCrypt alone.
    const QByteArray withNistIv = evpCrypt(cbc, true, nistAesKey, nistAesIv, nistAesPlain, false);
    QCOMPARE(withNistIv.toHex(), nistAesCipher.toHex());
}

void TestEncryptor::aesLengths_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("encryptedSize");
    // The size is 16 for the IV plus the data rounded up to the next multiple of 16, where a full
    // block still gains another. So 0 gives 16 + 16, and 16 gives 16 + 32.
    QTest::newRow("empty") << 0 << 32;
    QTest::newRow("15 bytes") << 15 << 32;
    QTest::newRow("16 bytes") << 16 << 48;
    QTest::newRow("17 bytes") << 17 << 48;
    // 51188 is 4 short of 3200 blocks, so the padding takes 4 bytes: 51200 + 16 = 51216.
    QTest::newRow("51188 bytes (largest chunk with checksum)") << 51188 << 51216;
    QTest::newRow("1 MiB") << (1 << 20) << (1 << 20) + 32;
}

void TestEncryptor::aesLengths()
{
    QFETCH(int, size);
    QFETCH(int, encryptedSize);
    const QByteArray data = pattern(size);
    // Shorter than 32 bytes, so the cipher runs with its SHA-256 instead.
    const QByteArray key = QByteArrayLiteral("session key 16 b");
    QByteArray cipher, plain;
    QVERIFY(Encryptor::encrypt(Encryptor::AES, data, key, cipher));
    QCOMPARE(cipher.size(), encryptedSize);
    QVERIFY(Encryptor::decrypt(Encryptor::AES, cipher, key, plain));
    QCOMPARE(plain.size(), data.size());
    QVERIFY(plain == data);
}

void TestEncryptor::aesFreshIv()
{
    const QByteArray data = QByteArrayLiteral("same data, same key");
    QByteArray a, b;
    // Only the IV can make the two results differ, since data and key are the same. In CBC mode a
    // different IV changes the first block, and through the chaining the ones after it.
    QVERIFY(Encryptor::encrypt(Encryptor::AES, data, QByteArrayLiteral("k"), a));
    QVERIFY(Encryptor::encrypt(Encryptor::AES, data, QByteArrayLiteral("k"), b));
    QVERIFY(a.left(16) != b.left(16));
    QVERIFY(a.mid(16) != b.mid(16));
}

void TestEncryptor::aesKeyDerivation_data()
{
    QTest::addColumn<QByteArray>("encryptKey");
    QTest::addColumn<QByteArray>("decryptKey");
    QTest::addColumn<bool>("sameKey");
    const QByteArray k16 = pattern(16, 3);
    const QByteArray k40 = pattern(40, 4);
    // Keys below 32 bytes are replaced by their SHA-256. The digest is 32 bytes long and is taken
    // as it is, so both sides end up with the same cipher key.
    QTest::newRow("16 bytes and their SHA-256") << k16 << Encryptor::sha256(k16) << true;
    QTest::newRow("empty and the SHA-256 of empty")
        << QByteArray() << Encryptor::sha256(QByteArray()) << true;
    // If short keys were filled up with zeros instead of hashed, these two would be equal and
    // decryption would succeed.
    QTest::newRow("31 bytes are hashed, not cut")
        << k40.left(31) << k40.left(31) + QByteArray(1, '\0') << false;
    // From 32 bytes on only the first 32 count, so the tail may be missing or, as in the next row,
    // different.
    QTest::newRow("40 bytes and their first 32") << k40 << k40.left(32) << true;
    QTest::newRow("40 bytes with another tail")
        << k40 << k40.left(32) + QByteArrayLiteral("othertail") << true;
    // The zero-extended key has 32 bytes and is used directly, while the 16-byte one is hashed.
    QTest::newRow("16 bytes and themselves zero-extended")
        << k16 << k16 + QByteArray(16, '\0') << false;
}

void TestEncryptor::aesKeyDerivation()
{
    QFETCH(QByteArray, encryptKey);
    QFETCH(QByteArray, decryptKey);
    QFETCH(bool, sameKey);
    const QByteArray data = pattern(100, 11);
    QByteArray cipher, plain;
    QVERIFY(Encryptor::encrypt(Encryptor::AES, data, encryptKey, cipher));
    const bool ok = Encryptor::decrypt(Encryptor::AES, cipher, decryptKey, plain);
    if (sameKey) {
        QVERIFY(ok);
        QCOMPARE(plain, data);
    } else {
        // The return value is not checked, because a wrong key can produce padding that looks
        // valid by chance. The data must differ in either case.
        QVERIFY(plain != data);
    }
}

void TestEncryptor::aesWrongKey()
{
    const QByteArray data = pattern(100, 12);
    QByteArray cipher;
    QVERIFY(Encryptor::encrypt(Encryptor::AES, data, QByteArrayLiteral("right key"), cipher));
    // Garbage ends in valid padding about once in 256 tries, so nearly all of the 64 keys should
    // be refused. The IV is drawn anew on each run and the exact count can vary, hence the loose
    // limit of 32.
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        // Filled beforehand, so that an empty array after a refusal shows that it was cleared.
        QByteArray out = QByteArrayLiteral("previous contents");
        if (!Encryptor::decrypt(Encryptor::AES, cipher, pattern(16, quint32(1000 + i)), out)) {
            QVERIFY(out.isEmpty());
            ++refused;
        } else {
            QVERIFY(out != data); // padding happened to look valid: garbage
        }
    }
    QVERIFY2(refused > 32, "a wrong key normally breaks the padding");
}

void TestEncryptor::aesMalformedInput_data()
{
    QTest::addColumn<int>("size");
    // The shortest valid input is 32 bytes, an IV and one block, and beyond that the length must
    // be a multiple of 16. The rows fall below the minimum or between two multiples.
    QTest::newRow("empty") << 0;
    QTest::newRow("IV only") << 16;
    QTest::newRow("31 bytes") << 31;
    QTest::newRow("33 bytes") << 33;
    QTest::newRow("47 bytes") << 47;
}

void TestEncryptor::aesMalformedInput()
{
    QFETCH(int, size);
    QByteArray out = QByteArrayLiteral("previous contents");
    QVERIFY(!Encryptor::decrypt(Encryptor::AES, pattern(size), QByteArrayLiteral("k"), out));
    // A failed AES decryption empties the output, so no earlier contents or partial plain text
    // stay behind.
    QVERIFY(out.isEmpty());
}

void TestEncryptor::unknownCipher_data()
{
    QTest::addColumn<int>("cipher");
    // None of these may equal Encryptor::AES or Encryptor::Blowfish; a new cipher that takes one
    // of the numbers needs another value here.
    for (int cipher : { -1, 0, 1, 4, 255 })
        QTest::addRow("selector %d", cipher) << cipher;
}

void TestEncryptor::unknownCipher()
{
    QFETCH(int, cipher);
    const QByteArray before = QByteArrayLiteral("untouched");
    QByteArray out = before;
    // Data and key have lengths that both ciphers accept, so the selector is the only reason for
    // the refusal. The same goes for the 32 bytes given to decrypt.
    QVERIFY(!Encryptor::encrypt(cipher, QByteArray(16, 'd'), QByteArray(16, 'k'), out));
    QCOMPARE(out, before);
    QVERIFY(!Encryptor::decrypt(cipher, QByteArray(32, 'd'), QByteArray(16, 'k'), out));
    // Neither direction may touch the output, which differs from an AES decryption that fails on
    // its input.
    QCOMPARE(out, before);
}

void TestEncryptor::outputAliasesInput_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("size");
    // 100 bytes grow to 16 + 112 = 128 when encrypted, so the output does not fit into the input's
    // length.
    QTest::newRow("AES") << int(Encryptor::AES) << 100;
    // Blowfish takes whole blocks only, and 96 bytes are twelve of them.
    QTest::newRow("Blowfish") << int(Encryptor::Blowfish) << 96;
}

// encrypt(c, buf, key, buf) must read the whole input before overwriting it.
void TestEncryptor::outputAliasesInput()
{
    QFETCH(int, cipher);
    QFETCH(int, size);
    const QByteArray key = pattern(16, 21);
    const QByteArray data = pattern(size, 22);
    QByteArray buffer = data;
    // After the copy both arrays share one buffer, and a write would then move to a new one and
    // hide any overlap. Detaching first makes input and output really the same memory.
    buffer.detach();
    QVERIFY(Encryptor::encrypt(cipher, buffer, key, buffer));
    QVERIFY(buffer != data);
    QVERIFY(Encryptor::decrypt(cipher, buffer, key, buffer));
    QCOMPARE(buffer, data);
}

void TestEncryptor::outputBufferHandling_data()
{
    QTest::addColumn<int>("cipher");
    QTest::newRow("AES") << int(Encryptor::AES);
    QTest::newRow("Blowfish") << int(Encryptor::Blowfish);
}

// The output's buffer may be reused, but never when another array shares it, and what it
// held before must not leak into the result.
void TestEncryptor::outputBufferHandling()
{
    QFETCH(int, cipher);
    const QByteArray key = pattern(16, 31);
    const QByteArray data = pattern(64, 32);

    // These first results go into empty arrays and serve as the reference for the two cases with
    // an existing buffer.
    QByteArray expected;
    QVERIFY(Encryptor::encrypt(cipher, data, key, expected));
    QByteArray plainExpected;
    QVERIFY(Encryptor::decrypt(cipher, expected, key, plainExpected));
    QCOMPARE(plainExpected, data);

    QByteArray big(4096, 'x');
    // Shares its buffer with big until one of them is written. Writing decrypted data straight
    // into that memory would change big too.
    QByteArray shared = big;
    QVERIFY(Encryptor::decrypt(cipher, expected, key, shared));
    QCOMPARE(shared, data);
    QCOMPARE(big, QByteArray(4096, 'x'));

    QByteArray reused(4096, 'y');
    // constData does not detach, so this is the address of the array's own buffer before the call.
    const char* const buffer = reused.constData();
    QVERIFY(Encryptor::decrypt(cipher, expected, key, reused));
    // The result is 64 bytes, so the array must shrink from 4096 and none of the old 'y' bytes may
    // show.
    QCOMPARE(reused, data);
    // Nothing else refers to this buffer and it is large enough, so the same memory must be used
    // again.
    QCOMPARE(reused.constData(), buffer);
}

void TestEncryptor::shiftBytes_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("shifted");
    // Each result byte is data + 3 * key + offset, cut to 8 bits. The keys in these rows have at
    // least 8 bytes because shorter ones are replaced, see shortKeyUsesPresharedKey.
    const QByteArray key8 = hex("0102030405060708");
    // With zero data and offset 0x80 the keys 1, 2 and 3 give 0x83, 0x86 and 0x89.
    QTest::newRow("key longer than data: extra key bytes ignored")
        << hex("000000") << hex("010203040506070809") << 0x80 << hex("838689");
    // The eighth byte is 5 + 3 * 8 = 29 = 0x1d. The key does not start over after that, so the
    // last two bytes get just the 5.
    QTest::newRow("data longer than key: offset alone past the key")
        << QByteArray(10, '\0') << key8 << 5 << hex("080b0e1114171a1d0505");
    // 0xff + 3 * 0xff + 0x80 is 1148, and 1148 - 4 * 256 = 124 = 0x7c.
    QTest::newRow("sums wrap modulo 256")
        << hex("ff80") << hex("ffffffffffffffff") << 0x80 << hex("7cfd");
    QTest::newRow("offset 0, zero key is identity")
        << hex("00112233") << QByteArray(8, '\0') << 0 << hex("00112233");
    QTest::newRow("empty data") << QByteArray() << key8 << 0x80 << QByteArray();
}

void TestEncryptor::shiftBytes()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, key);
    QFETCH(int, offset);
    QFETCH(QByteArray, shifted);
    QCOMPARE(Encryptor::shiftBytes(data, key, quint8(offset)).toHex(), shifted.toHex());
    // Subtracting the same amounts modulo 256 restores the data, also where the sum has wrapped.
    QCOMPARE(Encryptor::unshiftBytes(shifted, key, quint8(offset)).toHex(), data.toHex());
}

void TestEncryptor::shortKeyUsesPresharedKey_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("preshared");
    // Below 8 bytes the key that was passed is ignored and the built-in one takes its place. The
    // 7-byte and 8-byte rows mark the border.
    QTest::newRow("empty key") << QByteArray() << true;
    QTest::newRow("3-byte key") << QByteArrayLiteral("abc") << true;
    QTest::newRow("7-byte key") << QByteArrayLiteral("abcdefg") << true;
    QTest::newRow("8-byte key") << QByteArrayLiteral("abcdefgh") << false;
}

void TestEncryptor::shortKeyUsesPresharedKey()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, preshared);
    const QByteArray presharedKey = QByteArrayLiteral(PARLOX_PRESHARED_KEY);
    // The data below must be longer than this key, so a change of its length shows up here first.
    QCOMPARE(presharedKey.size(), 42);
    const QByteArray data = pattern(50, 41); // past the pre-shared key's end too
    const QByteArray shifted = Encryptor::shiftBytes(data, key, 0x80);
    QCOMPARE(shifted.size(), data.size());
    // One line covers both outcomes: the results must be equal when the built-in key was used and
    // differ when it was not.
    QCOMPARE(shifted == Encryptor::shiftBytes(data, presharedKey, 0x80), preshared);
    if (!preshared) {
        // The sum is formed as int and cut to a byte: 'a' is 0x61, three times that is 0x123, and
        // 0x23 of it counts.
        QCOMPARE(uchar(shifted[0]), uchar(data[0] + 3 * key[0] + 0x80));
        // Index 8 is the first one past the 8-byte key, so only the offset is added.
        QCOMPARE(uchar(shifted[8]), uchar(data[8] + 0x80));
    }
    QCOMPARE(Encryptor::unshiftBytes(shifted, key, 0x80), data);
}

void TestEncryptor::xorBytes_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("equal arrays") << QByteArrayLiteral("ab") << QByteArrayLiteral("ab")
                                  << hex("0000");
    // Byte by byte, 0f and ff give f0, f0 and ff give 0f, and 55 and 0f give 5a.
    QTest::newRow("bits") << hex("0ff055") << hex("ffff0f") << hex("f00f5a");
    // Arrays of unequal length give an empty result, which looks the same as the result for two
    // empty ones. A caller who needs to tell them apart has to compare the sizes.
    QTest::newRow("different lengths")
        << QByteArrayLiteral("ab") << QByteArrayLiteral("abc") << QByteArray();
    QTest::newRow("both empty") << QByteArray() << QByteArray() << QByteArray();
}

void TestEncryptor::xorBytes()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, result);
    QCOMPARE(Encryptor::xorBytes(a, b).toHex(), result.toHex());
    // Swapping the arguments must not matter; for unequal lengths it also puts the longer array
    // first.
    QCOMPARE(Encryptor::xorBytes(b, a).toHex(), result.toHex());
}

void TestEncryptor::randomBytes_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("size");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("16, the size every caller uses") << 16 << 16;
    QTest::newRow("127") << 127 << 127;
    QTest::newRow("beyond 127 still served") << 1000 << 1000;
    // A negative count gives an empty array instead of a failure.
    QTest::newRow("negative") << -1 << 0;
}

void TestEncryptor::randomBytes()
{
    QFETCH(int, n);
    QFETCH(int, size);
    const QByteArray a = Encryptor::randomBytes(n);
    QCOMPARE(a.size(), size);
    // Two draws of 16 bytes practically never agree, while empty ones always do, so the comparison
    // is made only for the longer sizes.
    if (size >= 16)
        QVERIFY(a != Encryptor::randomBytes(n));
}

// Runs the slots without creating an application object, as nothing tested here needs widgets or
// an event loop.
QTEST_APPLESS_MAIN(TestEncryptor)
#include "tst_encryptor.moc"

/*
 * Tests PeerSession as a list of entries, as plain bytes and as an encrypted file. fill() and
 * peersOf() move test data in and out of a store, while firstVersionFile() and currentFile()
 * produce the two file formats that loading accepts. A current file is a 15-byte header, a 32-byte
 * MAC and the ciphertext; one of the first version is ciphertext alone. Loading adds to the
 * entries already held, so several tests put one in beforehand to see that it survives. init()
 * provides a new directory for each run, so files do not carry over.
 */
#include "crypto/encryptor.h"
#include "storage/peersession.h"
#include "testdata.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Holds the fields of an entry for comparison by value. It is filled by position in braces, so the
// order of the members must stay as it is.
struct Peer {
    QString id;
    QByteArray key;
    QByteArray data;
    int state;
};
using Peers = QList<Peer>;

// QCOMPARE needs this for Peer and for lists of it. It has to be in the same namespace as Peer to
// be found by argument-dependent lookup.
bool operator==(const Peer& a, const Peer& b)
{
    return a.id == b.id && a.key == b.key && a.data == b.data && a.state == b.state;
}

} // namespace

// Test data columns need these types registered as meta-types. The macro has to be used at global
// scope, which is why the unnamed namespace is closed here and opened again further down.
Q_DECLARE_METATYPE(Peer)
Q_DECLARE_METATYPE(Peers)

namespace QTest {
template<>
char* toString(const Peer& p)
{
    // Qt Test frees the text with delete[], so it has to come from qstrdup. Key and data are shown
    // in hex because they may contain NULs.
    return qstrdup(QByteArray(p.id.toUtf8() + " key=" + p.key.toHex() + " data=" + p.data.toHex()
        + " state=" + QByteArray::number(p.state))
                       .constData());
}
} // namespace QTest

namespace {

// 16 bytes long; the failure tests cut it to 15 for loading and to 8 for saving, and both must be
// refused.
const QByteArray StorageKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");
// A key as random as they come: it holds both bytes the format has to escape.
const QByteArray PeerKey = B("\x01\0\\\x7f\xff\0\0\\0abcdefghi");

// The IDs in peers have to differ, because addSession accepts the same ID twice while getSession
// returns a single entry. The fields are set through the reference that getSession returns.
void fill(PeerSession& store, const Peers& peers)
{
    for (const Peer& p : peers) {
        store.addSession(p.id);
        PeerSessionEntry& e = store.getSession(p.id);
        e.key = p.key;
        e.data = p.data;
        e.state = p.state;
    }
}

// The result follows the order of ids, not that of the store. The ID is taken from the entry
// itself: a missing entry comes back with an empty one, so the comparison fails instead of hiding
// the loss.
Peers peersOf(PeerSession& store, const QStringList& ids)
{
    Peers peers;
    for (const QString& id : ids) {
        const PeerSessionEntry& e = store.getSession(id);
        peers.append(Peer { e.ID, e.key, e.data, e.state });
    }
    return peers;
}

// HMAC-SHA256 straight from OpenSSL, independent of the code under test.
QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    // An HMAC-SHA256 result is 32 bytes long.
    unsigned char out[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), out,
        &size);
    return QByteArray(reinterpret_cast<const char*>(out), int(size));
}

// 14 letters and the version byte at offset 14, 15 bytes in all. In a file the MAC follows at
// offset 15 and the ciphertext at 47.
const QByteArray FileHeader = QByteArrayLiteral("ParloxPeerList\x02");

// A file of the first version: the bare ciphertext.
QByteArray firstVersionFile(const Peers& peers)
{
    // Uses the current plain form, since both versions encrypt the same content under the same key
    // and differ in what stands before the ciphertext.
    PeerSession store;
    fill(store, peers);
    QByteArray cipher;
    Encryptor::encrypt(Encryptor::Blowfish, store.plainForm(), StorageKey, cipher);
    return cipher;
}

QByteArray currentFile(const Peers& peers)
{
    PeerSession store;
    fill(store, peers);
    QByteArray file;
    QBuffer buffer(&file);
    buffer.open(QIODevice::WriteOnly);
    store.saveSessions(&buffer, StorageKey);
    return file;
}

} // namespace

class tst_PeerSession : public QObject {
    Q_OBJECT

private slots:
    void init();
    void entries();
    void plainForm_data();
    void plainForm();
    void readPlainForm_data();
    void readPlainForm();
    void saveAndLoad();
    void loadFailures_data();
    void loadFailures();
    void saveFailures();
    void loadsFirstVersion();
    void everyBitFlipIsRefused();
    void damagedFileIsSetAside();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

// Qt Test calls this before each test function and again for each data row. Replacing the pointer
// deletes the previous directory together with its files.
void tst_PeerSession::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Has to be the name that saveSessions and loadSessions use when they are given a directory.
    m_file = m_dir->filePath(QStringLiteral("session2.dat"));
}

void tst_PeerSession::entries()
{
    PeerSession store;
    // An empty ID is refused, while a repeated one is added again. removeSession then takes out
    // both entries for 42, so the count goes from 3 to 1.
    store.addSession(QString());
    QCOMPARE(store.sessionCount(), 0);
    store.addSession(QStringLiteral("42"));
    store.addSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("42"));
    QCOMPARE(store.sessionCount(), 3);
    store.removeSession(QStringLiteral("42"));
    QCOMPARE(store.sessionCount(), 1);
    QVERIFY(store.existSession(QStringLiteral("7")));

    // An unknown ID still gives a reference that can be written to. What is written there must not
    // reach the list or show up in the next failed lookup.
    PeerSessionEntry& lost = store.getSession(QStringLiteral("1"));
    QVERIFY(lost.ID.isEmpty());
    lost.key = "not kept";
    lost.state = 3;
    const PeerSessionEntry& next = store.getSession(QStringLiteral("2"));
    QVERIFY(next.key.isEmpty());
    QCOMPARE(next.state, 0);
    store.clearSessions();
    QCOMPARE(store.sessionCount(), 0);
}

void tst_PeerSession::plainForm_data()
{
    QTest::addColumn<Peers>("peers");
    QTest::addColumn<QByteArray>("plain");

    // One NUL ends the list and seven more fill up the 8-byte block that Blowfish works on.
    QTest::newRow("no entries: end marker and padding") << Peers() << QByteArray(8, '\0');
    // The fields take 3 + 17 + 1 + 2 bytes, and the end marker makes it 24. Those are whole blocks
    // already, so no padding follows.
    QTest::newRow("new entry: empty data, state 0, whole blocks")
        << Peers { { QStringLiteral("42"), "0123456789abcdef", QByteArray(), 0 } }
        << B("42\0"
             "0123456789abcdef\0"
             "\0"
             "0\0"
             "\0");
    // A NUL becomes a backslash and the digit 0, and a backslash becomes two, so a raw NUL can
    // always be read as the end of a field. The 35 bytes up to the end marker are padded to 40.
    QTest::newRow("NUL and backslash escaped")
        << Peers { { QStringLiteral("7"), PeerKey, B("a\0b"), 12 } }
        << B("7\0"
             "\x01\\0\\\\\x7f\xff\\0\\0\\\\0abcdefghi\0"
             "a\\0b\0"
             "12\0"
             "\0")
            + QByteArray(5, '\0');
    // IDs are stored as UTF-8, so the accented letter takes two bytes, and the state is decimal
    // text. Here 20 bytes are padded to 24.
    QTest::newRow("two entries, negative state") << Peers { { QStringLiteral("1"), "k", "d", -1 },
        { QStringLiteral("\u00e9"), "k", "", 255 } }
                                                 << B("1\0k\0d\0-1\0"
                                                      "\xc3\xa9\0k\0\0"
                                                      "255\0"
                                                      "\0")
            + QByteArray(4, '\0');
}

void tst_PeerSession::plainForm()
{
    QFETCH(Peers, peers);
    QFETCH(QByteArray, plain);
    PeerSession store;
    fill(store, peers);
    QCOMPARE(store.plainForm(), plain);
}

void tst_PeerSession::readPlainForm_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<Peers>("peers"); // entries in the content before any damage

    // The literal is split before the 5 because \05 would be read as a single octal escape. Other
    // literals here are split before a digit for the same reason; joining them would change the
    // bytes.
    const QByteArray one = B("1\0k\0d\0"
                             "5\0");
    const Peer onePeer { QStringLiteral("1"), "k", "d", 5 };
    // These 14 bytes are not whole blocks: the reader asks for an end marker followed by NULs, not
    // for a certain length.
    QTest::newRow("end marker and padding")
        << one + QByteArray(6, '\0') << true << Peers { onePeer };
    QTest::newRow("end marker without padding") << one + '\0' << true << Peers { onePeer };
    // Field by field: an escaped backslash, an escaped NUL, a backslash with a NUL after it, and
    // state 0.
    QTest::newRow("escapes") << B("\\\\\0\\0\0\\\\\\0\0"
                                  "0\0\0")
                             << true << Peers { { QStringLiteral("\\"), B("\0"), B("\\\0"), 0 } };
    // The first raw byte of this ID is a backslash, so it is not mistaken for the end marker.
    QTest::newRow("ID starting with an escaped NUL") << B(
        "\\0x\0k\0d\0"
        "1\0\0") << true << Peers { { QString(QChar(0)) + QLatin1Char('x'), "k", "d", 1 } };
    QTest::newRow("empty key and data") << B("9\0\0\0"
                                             "0\0\0")
                                        << true << Peers { { QStringLiteral("9"), "", "", 0 } };
    // Even an empty list has an end marker, so having no bytes at all counts as damage.
    QTest::newRow("nothing at all") << QByteArray() << false << Peers();
    QTest::newRow("no end marker") << one << false << Peers { onePeer };
    QTest::newRow("bytes after the end marker") << one + B("\0\0x\0") << false << Peers { onePeer };
    // The empty ID looks the same as the end marker, and the k behind it is not padding, so the
    // content is refused.
    QTest::newRow("entry with an empty ID") << one
            + B("\0k\0d\0"
                "0\0\0") << false << Peers { onePeer };
    QTest::newRow("field without its NUL") << one + B("2\0k\0d") << false << Peers { onePeer };
    QTest::newRow("state missing") << one + B("2\0k\0d\0") << false << Peers { onePeer };
    QTest::newRow("state empty") << one + B("2\0k\0d\0\0\0") << false << Peers { onePeer };
    QTest::newRow("state not decimal")
        << one + B("2\0k\0d\0\x05\0\0") << false << Peers { onePeer };
    QTest::newRow("state with a sign") << one + B("2\0k\0d\0+1\0\0") << false << Peers { onePeer };
    // Larger than 2147483647, the highest value of a 32-bit int.
    QTest::newRow("state too large") << one
            + B("2\0k\0d\0"
                "99999999999\0\0") << false
                                     << Peers { onePeer };
    QTest::newRow("unknown escape") << one
            + B("2\0\\x\0d\0"
                "0\0\0") << false << Peers { onePeer };
    // The backslash has no character left to escape. If it took the NUL as that character, the key
    // would run on into the next field.
    QTest::newRow("escape at the field's end") << one
            + B("2\0k\\\0d\0"
                "0\0\0") << false << Peers { onePeer };
}

void tst_PeerSession::readPlainForm()
{
    QFETCH(QByteArray, plain);
    QFETCH(bool, sound);
    QFETCH(Peers, peers);
    PeerSession store;
    // Reading appends, so this entry is expected afterwards for sound and for damaged content.
    store.addSession(QStringLiteral("earlier"));
    QCOMPARE(store.appendPlainForm(plain), sound);
    QStringList ids { QStringLiteral("earlier") };
    Peers want { { QStringLiteral("earlier"), QByteArray(), QByteArray(), 0 } };
    // Damaged content adds nothing, not even the entries in front of the damage.
    for (const Peer& p : sound ? peers : Peers()) {
        ids.append(p.id);
        want.append(p);
    }
    QCOMPARE(store.sessionCount(), ids.size());
    QCOMPARE(peersOf(store, ids), want);
}

void tst_PeerSession::saveAndLoad()
{
    const Peers peers { { QStringLiteral("42"), PeerKey, B("some\0data"), 3 },
        { QStringLiteral("7"), "0123456789abcdef", QByteArray(), 0 },
        { QStringLiteral("10000"), QByteArray(), "x", 200 } };
    PeerSession store;
    fill(store, peers);
    QVERIFY(store.saveSessions(m_dir->path(), StorageKey));

    // Header, MAC over header and ciphertext, then the plain form Blowfish-encrypted under
    // the storage key.
    const QByteArray file = readFile(m_file);
    QVERIFY(file.startsWith(FileHeader));
    const QByteArray cipher = file.mid(15 + 32);
    QCOMPARE(cipher.size() % 8, 0);
    // The MAC has its own key, derived from the storage key with a fixed label, and covers the
    // header too, so a changed version byte is noticed.
    const QByteArray macKey = hmac(StorageKey, "ParloxPeerList integrity");
    QCOMPARE(file.mid(15, 32), hmac(macKey, FileHeader + cipher));
    QByteArray plain;
    QVERIFY(Encryptor::decrypt(Encryptor::Blowfish, cipher, StorageKey, plain));
    QCOMPARE(plain, store.plainForm());
    // In Qt's permission flags 0x0077 covers the bits for group and others, so access is left to
    // the owner alone.
    QCOMPARE(QFile::permissions(m_file) & 0x0077, QFileDevice::Permissions());

    PeerSession loaded;
    loaded.addSession(QStringLiteral("1"));
    QVERIFY(loaded.loadSessions(m_dir->path(), StorageKey));
    // The three entries from the file beside the one added before.
    QCOMPARE(loaded.sessionCount(), 4);
    QCOMPARE(
        peersOf(loaded, { QStringLiteral("42"), QStringLiteral("7"), QStringLiteral("10000") }),
        peers);
}

void tst_PeerSession::loadFailures_data()
{
    QTest::addColumn<QByteArray>("file"); // "-" for no file at all
    QTest::addColumn<QByteArray>("key");

    const Peers peers { { QStringLiteral("42"), PeerKey, "data", 1 } };
    const QByteArray good = firstVersionFile(peers);
    const QByteArray current = currentFile(peers);

    QTest::newRow("no file") << QByteArray("-") << StorageKey;
    QTest::newRow("current, wrong key")
        << current << QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    QTest::newRow("current, header only") << current.left(15) << StorageKey;
    // Taking off 8 bytes leaves whole blocks, so the length does not give the damage away and the
    // MAC has to.
    QTest::newRow("current, last block missing") << current.left(current.size() - 8) << StorageKey;
    // Offset 20 lies inside the MAC, which covers offsets 15 to 46.
    QTest::newRow("current, MAC damaged") << QByteArray(current).replace(20, 1, "!") << StorageKey;
    QTest::newRow("current, other version")
        << QByteArray(current).replace(14, 1, "\x03") << StorageKey;
    // The files from here on are of the first version and have no MAC, so a failure has to come
    // from the key size, the length or the decrypted content.
    QTest::newRow("wrong key") << good << QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    QTest::newRow("key too short") << good << StorageKey.left(15);
    QTest::newRow("not whole blocks") << good.left(good.size() - 1) << StorageKey;
    QTest::newRow("last block missing") << good.left(good.size() - 8) << StorageKey;
    // Unlike in the first row, the file exists here but holds no bytes.
    QTest::newRow("empty file") << QByteArray() << StorageKey;
}

void tst_PeerSession::loadFailures()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, key);
    if (file != "-")
        QVERIFY(writeFile(m_file, file));
    PeerSession store;
    store.addSession(QStringLiteral("7"));
    QVERIFY(!store.loadSessions(m_dir->path(), key));
    QVERIFY(store.existSession(QStringLiteral("7")));
    // No garbage entries out of a damaged or foreign file.
    QCOMPARE(store.sessionCount(), 1);
}

void tst_PeerSession::loadsFirstVersion()
{
    const Peers peers { { QStringLiteral("42"), PeerKey, B("some\0data"), 3 },
        { QStringLiteral("7"), "0123456789abcdef", QByteArray(), 0 } };
    QVERIFY(writeFile(m_file, firstVersionFile(peers)));
    PeerSession store;
    QVERIFY(store.loadSessions(m_dir->path(), StorageKey));
    QCOMPARE(peersOf(store, { QStringLiteral("42"), QStringLiteral("7") }), peers);
    QVERIFY(store.corruptFilePath().isEmpty());

    // The next save writes the current format, which reads back the same.
    QVERIFY(store.saveSessions(m_dir->path(), StorageKey));
    QVERIFY(readFile(m_file).startsWith(FileHeader));
    // A new store is needed, because loading into the filled one would add the same entries a
    // second time.
    PeerSession again;
    QVERIFY(again.loadSessions(m_dir->path(), StorageKey));
    QCOMPARE(peersOf(again, { QStringLiteral("42"), QStringLiteral("7") }), peers);
}

// Blowfish alone turns a flipped bit into one block of other bytes, which often still reads
// as entries; the file must refuse every one of them and add nothing.
void tst_PeerSession::everyBitFlipIsRefused()
{
    const QByteArray good = currentFile({ { QStringLiteral("42"), PeerKey, "data", 1 },
        { QStringLiteral("10000"), "k", QByteArray(), 0 } });
    // Bits 0 to 119 are in the header, 120 to 375 in the MAC and the rest in the ciphertext. Flips
    // in the header matter as well: a file that no longer starts with it must not get through as
    // one of the first version.
    for (int bit = 0; bit < good.size() * 8; ++bit) {
        QByteArray file = good;
        // Bit 20, for example, is in byte 2 with the mask 0x10.
        file[bit / 8] = char(file.at(bit / 8) ^ (1 << (bit % 8)));
        QBuffer buffer(&file);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        PeerSession store;
        QVERIFY2(!store.loadSessions(&buffer, StorageKey), qPrintable(QString::number(bit)));
        QCOMPARE(store.sessionCount(), 0);
    }
}

void tst_PeerSession::damagedFileIsSetAside()
{
    const QByteArray good = currentFile({ { QStringLiteral("42"), PeerKey, "data", 1 } });
    const QByteArray damaged = good.left(good.size() - 8);
    QVERIFY(writeFile(m_file, damaged));

    PeerSession store;
    store.addSession(QStringLiteral("7"));
    QVERIFY(!store.loadSessions(m_dir->path(), StorageKey));
    QCOMPARE(store.sessionCount(), 1);
    const QString aside = store.corruptFilePath();
    QVERIFY(!aside.isEmpty());
    QVERIFY(QFileInfo(aside).fileName().startsWith(QStringLiteral("session2.dat.corrupt-")));
    // The file must be moved and not copied, so that the next save finds the usual name free.
    QVERIFY(!QFile::exists(m_file));
    QCOMPARE(readFile(aside), damaged);

    // Saving afterwards starts a new file and leaves the damaged one alone.
    QVERIFY(store.saveSessions(m_dir->path(), StorageKey));
    QCOMPARE(readFile(aside), damaged);
    PeerSession reloaded;
    QVERIFY(reloaded.loadSessions(m_dir->path(), StorageKey));
    // Just the entry that store held at the time of saving; nothing was taken over from the
    // damaged file.
    QCOMPARE(reloaded.sessionCount(), 1);
    QVERIFY(reloaded.existSession(QStringLiteral("7")));

    // A missing file is nothing to set aside.
    QVERIFY(QFile::remove(m_file));
    QVERIFY(!reloaded.loadSessions(m_dir->path(), StorageKey));
    QVERIFY(reloaded.corruptFilePath().isEmpty());
}

void tst_PeerSession::saveFailures()
{
    PeerSession store;
    fill(store, Peers { { QStringLiteral("42"), PeerKey, "data", 1 } });
    // A key of 8 bytes is refused, and the attempt must not leave a file behind.
    QVERIFY(!store.saveSessions(m_dir->path(), StorageKey.left(8)));
    QVERIFY(!QFile::exists(m_file));
    QVERIFY(!store.saveSessions(m_dir->filePath(QStringLiteral("missing")), StorageKey));
    QVERIFY(!store.saveSessions(QString(), StorageKey));
    // On Linux each write to this device fails for lack of space. It is opened unbuffered so that
    // the failure reaches the write call itself and not a later flush.
    QFile full(QStringLiteral("/dev/full"));
    QVERIFY(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QVERIFY(!store.saveSessions(&full, StorageKey));
}

QTEST_GUILESS_MAIN(tst_PeerSession)
#include "tst_peersession.moc"

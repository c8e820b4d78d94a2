/*
 * Checks how UserSession holds conversation entries and how it writes them to and reads them from
 * session.dat. A test starts with an empty directory and puts any file it needs there itself, by
 * saving a store or by writing raw bytes. Loads end in one of three ways: with nothing to read
 * they succeed and empty the store, with a readable file in the current or the older format they
 * replace the entries, and with a damaged file they fail, keep the entries and move the file
 * aside. Saves are compared byte by byte, loaded again, and sent to targets that fail.
 */
#include "storage/usersession.h"
#include "testdata.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// 14 letters and the version byte make 15 bytes, and the entry count takes the next four. The
// first entry therefore begins at offset 19, which the damaged rows below rely on.
const QByteArray Header = QByteArray("ParloxSesnList") + '\x02';
// The stored history of an entry without messages: the length 14 in little-endian order, the inner
// magic, 4 bytes, the version byte 2 and a record count of 0. loadDamagedFile_data reaches the
// last two at 14 + 4 and 14 + 5 bytes after the start of the magic.
const QByteArray EmptyBlock = QByteArray::fromHex("0e000000") + "ParloxMesgList"
    + QByteArray::fromHex("01000000"
                          "02"
                          "00000000");

MessageRecord message(const QString& sender, const QByteArray& content)
{
    MessageRecord r;
    r.sender = sender;
    // A fixed time instead of the clock keeps the test data equal from run to run.
    r.time = QDateTime(QDate(2026, 12, 15), QTime(10, 15));
    r.content = content;
    return r;
}

// A store with one closed entry "42" and one open entry "7" with a draft and two messages.
void fill(UserSession& store)
{
    store.addSession(QStringLiteral("42"));
    store.addSession(QStringLiteral("7"));
    UserSessionEntry& e = store.getSession(QStringLiteral("7"));
    e.open = true;
    e.draft = "<p>draft</p>";
    MessageRecord a = message(QStringLiteral("7"), "hello");
    MessageRecord b = message(QStringLiteral("1"), "hi");
    e.messages.addRecord(a);
    e.messages.addRecord(b);
}

// Restricts the size of files this process may write, so that a save fails part-way even
// for root.
class FileSizeLimit {
public:
    // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. The signal is
    // therefore ignored before the limit drops, and the write fails with an error that the save
    // has to notice.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Copying the old limits leaves the hard limit as it was. Only the soft one drops, and a
        // process without privileges may raise that again, which the destructor needs.
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lifts the limit before the old signal handler returns, in the reverse order of the
    // constructor, so that no write in between can end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old;
    void (*m_oldHandler)(int);
};

} // namespace

class tst_UserSession : public QObject {
    Q_OBJECT

private slots:
    void init();

    void entries();
    void emptyEntryKeepsNothing();

    void saveOneClosedEntry();
    void saveAndLoad();
    void loadWithoutFile_data();
    void loadWithoutFile();
    void loadOlderFormat_data();
    void loadOlderFormat();

    void loadDamagedFile_data();
    void loadDamagedFile();
    void loadOtherVersionKeepsEntries();
    void saveFailureKeepsOldFile();
    void saveIntoMissingDirectory();
    void saveToFailingDevice();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

// Qt Test calls this before each test function and each data row. Assigning a new directory
// deletes the one before with its files, so no row sees the session.dat of another.
void tst_UserSession::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath(QStringLiteral("session.dat"));
}

void tst_UserSession::entries()
{
    UserSession store;
    QCOMPARE(store.firstOpenSession().ID, QString());
    // An empty ID adds no entry, so an empty ID in a returned entry can mean that nothing was
    // found.
    store.addSession(QString());
    QCOMPARE(store.sessionCount(), 0);
    store.addSession(QStringLiteral("42"));
    store.addSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("42"));
    QCOMPARE(store.sessionIDs(),
        (QStringList { QStringLiteral("42"), QStringLiteral("7"), QStringLiteral("42") }));
    // IDs match as a whole: "4" is not found although "42" starts with it.
    QVERIFY(!store.existSession(QStringLiteral("4")));
    QCOMPARE(store.firstOpenSession().ID, QString());

    // References stay valid while other entries come and go.
    UserSessionEntry& seven = store.getSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("8"));
    // One call removes both entries with this ID: of 42, 7, 42, 8 there remain 7 and 8, in their
    // order.
    store.removeSession(QStringLiteral("42"));
    QCOMPARE(store.sessionIDs(), (QStringList { QStringLiteral("7"), QStringLiteral("8") }));
    seven.open = true;
    // Comparing addresses shows that this is the same object as before the changes, not a copy. A
    // container that moves its elements when it grows or shrinks would break this.
    QCOMPARE(&store.firstOpenSession(), &seven);
    QVERIFY(store.existSession(QStringLiteral("7")));
    QVERIFY(!store.existSession(QStringLiteral("42")));
    store.clearSessions();
    QCOMPARE(store.sessionCount(), 0);
}

// Writes to the entry handed out for an unknown ID belong to no conversation and must not
// show up in the next unknown ID's entry.
void tst_UserSession::emptyEntryKeepsNothing()
{
    UserSession store;
    UserSessionEntry& lost = store.getSession(QStringLiteral("1"));
    lost.draft = "typed into nowhere";
    lost.open = true;
    MessageRecord r = message(QStringLiteral("1"), "x");
    lost.messages.addRecord(r);
    // This lookup has to come after the writes, since leftovers would show only here.
    const UserSessionEntry& next = store.getSession(QStringLiteral("2"));
    QVERIFY(next.ID.isEmpty());
    QVERIFY(next.draft.isEmpty());
    QVERIFY(!next.open);
    QCOMPARE(next.messages.recordCount(), 0);
    QCOMPARE(store.sessionCount(), 0);
    // Setting open on the lost entry must not make it the first open one either.
    QCOMPARE(store.firstOpenSession().messages.recordCount(), 0);
}

void tst_UserSession::saveOneClosedEntry()
{
    UserSession store;
    store.addSession(QStringLiteral("42"));
    QVERIFY(store.saveSessions(m_dir->path()));
    // After the header come the count 1, the ID as a length of 4 bytes with "42" in UTF-16, the
    // open field as a length of 2 with the bytes 02 00 for closed, and ffffffff for the draft,
    // which was never set and is null.
    QCOMPARE(readFile(m_file),
        Header
            + QByteArray::fromHex("01000000"
                                  "04000000"
                                  "34003200"
                                  "02000000"
                                  "0200"
                                  "ffffffff")
            + EmptyBlock);
    // The whole history of the user: not for other users' eyes.
    QCOMPARE(QFile::permissions(m_file) & 0x0077, QFileDevice::Permissions());
}

void tst_UserSession::saveAndLoad()
{
    UserSession store;
    fill(store);
    store.addSession(QStringLiteral("9"));
    // The zero byte and 0xff show that a draft is kept as raw bytes, not as text that ends at the
    // first zero.
    store.getSession(QStringLiteral("9")).draft = B("bin\0ary\xff");
    QVERIFY(store.saveSessions(m_dir->path()));

    UserSession loaded;
    loaded.addSession(QStringLiteral("gone after the load"));
    QVERIFY(loaded.loadSessions(m_dir->path()));
    QCOMPARE(loaded.sessionIDs(),
        (QStringList { QStringLiteral("42"), QStringLiteral("7"), QStringLiteral("9") }));
    for (const QString& id : loaded.sessionIDs()) {
        const UserSessionEntry& want = store.getSession(id);
        const UserSessionEntry& got = loaded.getSession(id);
        QCOMPARE(got.open, want.open);
        QCOMPARE(got.draft, want.draft);
        // QByteArray compares a null and an empty array as equal, so the line above would miss the
        // null draft of "42" coming back as merely empty.
        QCOMPARE(got.draft.isNull(), want.draft.isNull());
        QCOMPARE(got.messages.allRecords(), want.messages.allRecords());
    }
    QCOMPARE(loaded.firstOpenSession().ID, QStringLiteral("7"));
    QVERIFY(loaded.corruptFilePath().isEmpty());
    // Saving what was loaded gives the same file.
    const QByteArray first = readFile(m_file);
    QVERIFY(loaded.saveSessions(m_dir->path()));
    QCOMPARE(readFile(m_file), first);
}

// An empty directory column means the temporary directory itself, so "-" has to stand for the null
// path.
void tst_UserSession::loadWithoutFile_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<bool>("emptyFile");
    QTest::newRow("no file") << QString() << false;
    QTest::newRow("empty file") << QString() << true;
    QTest::newRow("missing directory") << QStringLiteral("missing") << false;
    QTest::newRow("no directory given") << QStringLiteral("-") << false;
}

void tst_UserSession::loadWithoutFile()
{
    QFETCH(QString, directory);
    QFETCH(bool, emptyFile);
    if (emptyFile)
        QVERIFY(writeFile(m_file, QByteArray()));
    directory = directory.isEmpty()       ? m_dir->path()
        : directory == QLatin1String("-") ? QString()
                                          : m_dir->filePath(directory);
    // Filled first, so that the count of 0 below shows that a load with nothing to read still
    // drops the old entries.
    UserSession store;
    fill(store);
    QVERIFY(store.loadSessions(directory));
    QCOMPARE(store.sessionCount(), 0);
    QVERIFY(store.corruptFilePath().isEmpty());
}

// The older format has no header and no count. A record is an ID field of 8 bytes, an open field
// (01 00 for open, 02 00 for closed), the draft up to four 07 bytes, and the history up to four
// more or the end of the file.
void tst_UserSession::loadOlderFormat_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QList<bool>>("open");
    QTest::addColumn<QList<QByteArray>>("drafts");
    QTest::addColumn<QList<QByteArray>>("histories"); // empty: no message

    QTest::newRow("one open record")
        << B("1234\0\0\0\0\x01\0draft\x07\x07\x07\x07history\x07\x07\x07\x07")
        << QStringList { QStringLiteral("1234") } << QList<bool> { true }
        << QList<QByteArray> { "draft" } << QList<QByteArray> { "history" };
    // The eight 07 bytes are two end marks in a row, one for an empty draft and one for an empty
    // history.
    QTest::newRow("blank padded, closed, empty history")
        << B("  77    \x02\0\x07\x07\x07\x07\x07\x07\x07\x07")
        << QStringList { QStringLiteral("77") } << QList<bool> { false } << QList<QByteArray> { "" }
        << QList<QByteArray> { "" };
    // The literal is split because a hex escape takes all hex digits that follow: \x07b in one
    // piece would be one number, not 07 and the letter b.
    QTest::newRow("two records, the second up to the end of the file")
        << B("1\0\0\0\0\0\0\0\x01\0a\x07\x07\x07\x07"
             "b\x07\x07\x07\x07"
             "2\0\0\0\0\0\0\0\x01\0c\x07\x07\x07\x07hist")
        << QStringList { QStringLiteral("1"), QStringLiteral("2") } << QList<bool> { true, true }
        << QList<QByteArray> { "a", "c" } << QList<QByteArray> { "b", "hist" };
    // An empty ID takes up only its 8 bytes: the next record starts right behind them, with no
    // other fields to skip.
    QTest::newRow("empty ID is skipped")
        << B("\0\0\0\0\0\0\0\0"
             "5\0\0\0\0\0\0\0\x01\0d\x07\x07\x07\x07h\x07\x07\x07\x07")
        << QStringList { QStringLiteral("5") } << QList<bool> { true } << QList<QByteArray> { "d" }
        << QList<QByteArray> { "h" };
    // In this and the next two rows the file ends before the draft. That gives no entry, yet the
    // load still succeeds.
    QTest::newRow("file ends after the open field")
        << B("1234\0\0\0\0\x01\0") << QStringList() << QList<bool>() << QList<QByteArray>()
        << QList<QByteArray>();
    QTest::newRow("file ends after the ID") << B("1234\0\0\0\0") << QStringList() << QList<bool>()
                                            << QList<QByteArray>() << QList<QByteArray>();
    QTest::newRow("short file") << B("12") << QStringList() << QList<bool>() << QList<QByteArray>()
                                << QList<QByteArray>();
    // The ID field is measured in bytes: the letter takes two, so six zeros fill it up to 8.
    QTest::newRow("UTF-8 ID") << B("\xc3\xa9\0\0\0\0\0\0\x01\0\x07\x07\x07\x07")
                              << QStringList { QStringLiteral("\u00e9") } << QList<bool> { true }
                              << QList<QByteArray> { "" } << QList<QByteArray> { "" };
}

void tst_UserSession::loadOlderFormat()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, ids);
    QFETCH(QList<bool>, open);
    QFETCH(QList<QByteArray>, drafts);
    QFETCH(QList<QByteArray>, histories);
    QVERIFY(writeFile(m_file, file));
    UserSession store;
    store.addSession(QStringLiteral("replaced"));
    QVERIFY(store.loadSessions(m_dir->path()));
    QCOMPARE(store.sessionIDs(), ids);
    for (int i = 0; i < ids.size(); ++i) {
        const UserSessionEntry& e = store.getSession(ids[i]);
        QCOMPARE(e.open, open[i]);
        QCOMPARE(e.draft, drafts[i]);
        // An empty history must give no record at all, not one with empty content.
        if (histories[i].isEmpty()) {
            QCOMPARE(e.messages.recordCount(), 0);
        } else {
            // The whole history text becomes the content of a single record with the ID 1; the
            // other expected fields keep their defaults.
            MessageRecord want;
            want.ID = 1;
            want.content = histories[i];
            QCOMPARE(e.messages.allRecords(), QList<MessageRecord> { want });
        }
    }
}

void tst_UserSession::loadDamagedFile_data()
{
    QTest::addColumn<QByteArray>("file");

    UserSession store;
    fill(store);
    QByteArray good;
    {
        QBuffer buffer(&good);
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(store.saveSessions(&buffer));
    }
    // Entry "42" is saved first, so the first inner magic belongs to its empty history and the
    // second to the messages of "7". Damage at the second is met only after a whole entry was
    // read, and even then the store must stay unchanged.
    const int innerMagic = good.indexOf("ParloxMesgList");
    const int secondBlock = good.indexOf("ParloxMesgList", innerMagic + 1);

    QTest::newRow("truncated") << good.left(good.size() - 3);
    // 19 bytes are the header and the count, which promises two entries that do not follow.
    QTest::newRow("cut after the header") << good.left(19);
    QTest::newRow("count larger than the file")
        << Header + QByteArray::fromHex("ffffff7f") + good.mid(19);
    QTest::newRow("count one too large") << Header + QByteArray::fromHex("03000000") + good.mid(19);
    // As a signed number this count is -1. A plain loop up to it would read nothing and could pass
    // for an empty store.
    QTest::newRow("negative count") << Header + QByteArray::fromHex("ffffffff") + good.mid(19);
    QTest::newRow("bad inner magic") << QByteArray(good).replace(secondBlock, 6, "Broken");
    QTest::newRow("bad inner version") << QByteArray(good).replace(innerMagic + 14 + 4, 1, "\x03");
    QTest::newRow("huge record count")
        << QByteArray(good).replace(innerMagic + 14 + 5, 4, QByteArray::fromHex("ffffff7f"));
    // Offset 19 holds the length of the first ID. In little-endian order these bytes make
    // 0xf0ffffff, about 4 GB.
    QTest::newRow("string length beyond the file")
        << QByteArray(good).replace(19, 4, QByteArray::fromHex("fffffff0"));
    // Both entries are intact here; the one byte left over is enough to make the load fail.
    QTest::newRow("trailing bytes") << good + "x";
    QTest::newRow("other format version") << QByteArray(good).replace(14, 1, "\x03");
    // A damaged header must not pass for the older format, which has no header at all.
    for (const int at : { 0, 5, 8, 13 }) {
        QByteArray flipped = good;
        // Flips one bit: at 0 it turns P (0x50) into T (0x54). Offsets 0 and 5 fall into what the
        // older format reads as the ID field, 8 and 13 lie behind it.
        flipped[at] = char(flipped.at(at) ^ 0x04);
        QTest::addRow("header bit flipped at %d", at) << flipped;
    }
    QTest::newRow("header three bytes damaged") << QByteArray(good).replace(2, 3, "xyz");
    // This row and the next two follow the older layout but break one rule each, so they must fail
    // rather than give an entry with wrong fields.
    QTest::newRow("older format, open field of many bytes")
        << B("1234\0\0\0\0open flag\0draft\x07\x07\x07\x07");
    QTest::newRow("older format, control bytes in the ID")
        << B("12\x01\x02\0\0\0\0\x01\0draft\x07\x07\x07\x07");
    QTest::newRow("older format, bytes after the ID padding")
        << B("12\0\0\0\0\0x\x01\0draft\x07\x07\x07\x07");
}

// A file that holds history we cannot read must survive: it is moved aside before anything
// can overwrite it, the store stays as it was, and the next save starts a new file.
void tst_UserSession::loadDamagedFile()
{
    QFETCH(QByteArray, file);
    QVERIFY(writeFile(m_file, file));

    UserSession store;
    store.addSession(QStringLiteral("before"));
    QVERIFY(!store.loadSessions(m_dir->path()));
    QCOMPARE(store.sessionIDs(), QStringList { QStringLiteral("before") });

    const QString aside = store.corruptFilePath();
    QVERIFY(!aside.isEmpty());
    QVERIFY(!QFile::exists(m_file));
    QCOMPARE(QFileInfo(aside).dir(), QDir(m_dir->path()));
    QVERIFY2(QFileInfo(aside).fileName().contains(
                 QRegularExpression(QStringLiteral("^session\\.dat\\.corrupt-\\d{8}-\\d{6}$"))),
        qPrintable(aside));
    QCOMPARE(readFile(aside), file);

    // Writes the entry kept through the failed load; the file moved aside must keep its bytes.
    QVERIFY(store.saveSessions(m_dir->path()));
    QCOMPARE(readFile(aside), file);
    UserSession reloaded;
    QVERIFY(reloaded.loadSessions(m_dir->path()));
    QCOMPARE(reloaded.sessionIDs(), QStringList { QStringLiteral("before") });

    // A second damaged file within the same second gets its own name.
    QVERIFY(writeFile(m_file, file));
    QVERIFY(!reloaded.loadSessions(m_dir->path()));
    QVERIFY(reloaded.corruptFilePath() != aside);
    QCOMPARE(readFile(aside), file);
    QCOMPARE(readFile(reloaded.corruptFilePath()), file);
}

void tst_UserSession::loadOtherVersionKeepsEntries()
{
    QVERIFY(writeFile(m_file, QByteArray("ParloxSesnList") + '\x03' + "future"));
    UserSession store;
    fill(store);
    QVERIFY(!store.loadSessions(m_dir->path()));
    QCOMPARE(store.sessionIDs(), (QStringList { QStringLiteral("42"), QStringLiteral("7") }));
    QCOMPARE(store.getSession(QStringLiteral("7")).messages.recordCount(), 2);
}

void tst_UserSession::saveFailureKeepsOldFile()
{
    UserSession store;
    fill(store);
    QVERIFY(store.saveSessions(m_dir->path()));
    const QByteArray old = readFile(m_file);

    // 64 KiB of draft push the new file past the 16 KiB limit set below.
    store.getSession(QStringLiteral("42")).draft = QByteArray(64 * 1024, 'x');
    {
        FileSizeLimit limit(16 * 1024);
        QVERIFY(!store.saveSessions(m_dir->path()));
    }
    QCOMPARE(readFile(m_file), old);
    // A half-written second file must not stay behind in the directory.
    QCOMPARE(
        QDir(m_dir->path()).entryList(QDir::Files), QStringList { QStringLiteral("session.dat") });
}

void tst_UserSession::saveIntoMissingDirectory()
{
    UserSession store;
    fill(store);
    QVERIFY(!store.saveSessions(m_dir->filePath(QStringLiteral("missing"))));
    QVERIFY(!store.saveSessions(QString()));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("missing"))));
    QVERIFY(QDir().mkpath(m_file)); // "session.dat" is a directory
    // The directory exists this time, but another directory holds the file's name, so the save
    // must report that it cannot put the file in place.
    QVERIFY(!store.saveSessions(m_dir->path()));
}

void tst_UserSession::saveToFailingDevice()
{
    UserSession store;
    fill(store);
    QFile full(QStringLiteral("/dev/full"));
    // Writes to /dev/full fail as on a full disk. Without a buffer the error comes at the write
    // itself, not at a later flush.
    QVERIFY(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    QVERIFY(!store.saveSessions(&full));
}

QTEST_GUILESS_MAIN(tst_UserSession)
#include "tst_usersession.moc"

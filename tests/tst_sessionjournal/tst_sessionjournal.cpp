// The journal beside "session.dat": what is saved as it happens comes back at the next
// load, a cut or damaged tail costs at most the record being written and is set aside, a
// journal that belongs to another state of the file is never applied, and the file stays
// what older versions read.

#include "storage/usersession.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

MessageRecord message(const QString& sender, const QByteArray& content, int type = 0)
{
    MessageRecord r;
    r.sender = sender;
    r.time = QDateTime(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);
    r.type = type;
    r.content = content;
    return r;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Everything a store holds, as text, for comparisons that show what differs.
QString describe(UserSession& store)
{
    QString out;
    for (const QString& id : store.sessionIDs()) {
        const UserSessionEntry& e = store.getSession(id);
        out += QStringLiteral("[%1 open=%2 draft=%3]")
                   .arg(id)
                   .arg(e.open)
                   .arg(QString::fromUtf8(e.draft));
        for (const MessageRecord& r : e.messages.allRecords())
            out +=
                QStringLiteral(" %1:%2:%3").arg(r.ID).arg(r.type).arg(QString::fromUtf8(r.content));
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace

class tst_SessionJournal : public QObject {
    Q_OBJECT

private slots:
    void init();
    void changesComeBack();
    void exitWritesTheFileWhole();
    void damagedTail_data();
    void damagedTail();
    void damagedHeaderCostsOnlyTheJournal();
    void journalOfAnotherFileIsNotApplied();
    void foldsWhenLong();

private:
    // A file folded with two conversations, then two saves of one record each; the last
    // one's record is the journal's last.
    void makeFixture(QByteArray* journal, int* lastRecordSize);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
    QString m_journal;
};

void tst_SessionJournal::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath(QStringLiteral("session.dat"));
    m_journal = m_dir->filePath(QStringLiteral("session.journal"));
}

void tst_SessionJournal::changesComeBack()
{
    UserSession store;
    store.addSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("8"));
    store.addSession(QStringLiteral("9"));
    MessageRecord r = message(QStringLiteral("7"), "first");
    store.getSession(QStringLiteral("7")).messages.addRecord(r);
    QVERIFY(store.saveChanges(m_dir->path())); // the first save writes the file whole
    const QByteArray folded = readFile(m_file);
    QVERIFY(QFile::exists(m_journal));
    QCOMPARE(QFile::permissions(m_journal) & 0x0077, QFileDevice::Permissions());

    // Each kind of change, over several saves.
    UserSessionEntry& seven = store.getSession(QStringLiteral("7"));
    MessageRecord sent = message(QStringLiteral("1"), "sending", 1);
    seven.messages.addRecord(sent);
    seven.draft = "half a sentence";
    seven.open = true;
    QVERIFY(store.saveChanges(m_dir->path()));
    seven.messages.setRecordType(sent.ID, 2);
    seven.messages.setRecordType(r.ID, 3);
    store.removeSession(QStringLiteral("8"));
    store.addSession(QStringLiteral("10"));
    MessageRecord other = message(QStringLiteral("10"), "hello");
    store.getSession(QStringLiteral("10")).messages.addRecord(other);
    store.getSession(QStringLiteral("10")).draft = "d";
    QVERIFY(store.saveChanges(m_dir->path()));
    seven.messages.removeRecord(r.ID);
    store.getSession(QStringLiteral("9")).messages.addRecord(other);
    store.getSession(QStringLiteral("9")).messages.clearRecords();
    MessageRecord after = message(QStringLiteral("9"), "after the clear");
    store.getSession(QStringLiteral("9")).messages.addRecord(after);
    QVERIFY(store.saveChanges(m_dir->path()));
    QVERIFY(store.saveChanges(m_dir->path())); // nothing changed: nothing written
    // The file itself was not written again.
    QCOMPARE(readFile(m_file), folded);

    UserSession loaded;
    QVERIFY(loaded.loadSessions(m_dir->path()));
    QVERIFY(loaded.damagedJournalPath().isEmpty());
    QCOMPARE(describe(loaded), describe(store));

    // Saving goes on in the same journal after a load.
    MessageRecord more = message(QStringLiteral("7"), "next run");
    loaded.getSession(QStringLiteral("7")).messages.addRecord(more);
    QVERIFY(loaded.saveChanges(m_dir->path()));
    QCOMPARE(readFile(m_file), folded);
    UserSession again;
    QVERIFY(again.loadSessions(m_dir->path()));
    QCOMPARE(describe(again), describe(loaded));
}

void tst_SessionJournal::exitWritesTheFileWhole()
{
    UserSession store;
    store.addSession(QStringLiteral("7"));
    QVERIFY(store.saveChanges(m_dir->path()));
    MessageRecord r = message(QStringLiteral("7"), "kept");
    store.getSession(QStringLiteral("7")).messages.addRecord(r);
    QVERIFY(store.saveChanges(m_dir->path()));

    // While the journal is in use the file is still one that readers without journals read:
    // the conversations as they were at the last whole write, nothing more.
    {
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        UserSession older;
        QVERIFY(older.loadSessions(&file));
        QCOMPARE(older.sessionIDs(), QStringList { QStringLiteral("7") });
        QCOMPARE(older.getSession(QStringLiteral("7")).messages.recordCount(), 0);
    }

    // At exit: the file whole, for readers without journals too, and an empty journal.
    QVERIFY(store.compactSessions(m_dir->path()));
    const QByteArray compacted = readFile(m_file);
    {
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        UserSession older;
        QVERIFY(older.loadSessions(&file));
        QCOMPARE(describe(older), describe(store));
    }
    // The next run appends to that journal from its first save on: the file stays.
    UserSession next;
    QVERIFY(next.loadSessions(m_dir->path()));
    QCOMPARE(describe(next), describe(store));
    MessageRecord more = message(QStringLiteral("7"), "next run");
    next.getSession(QStringLiteral("7")).messages.addRecord(more);
    QVERIFY(next.saveChanges(m_dir->path()));
    QCOMPARE(readFile(m_file), compacted);

    // A whole save in the older versions' form: no journal left to apply.
    QVERIFY(next.saveSessions(m_dir->path()));
    QVERIFY(!QFile::exists(m_journal));
    QByteArray expected;
    QBuffer buffer(&expected);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(next.saveSessions(&buffer));
    QCOMPARE(readFile(m_file), expected);
}

void tst_SessionJournal::makeFixture(QByteArray* journal, int* lastRecordSize)
{
    UserSession store;
    store.addSession(QStringLiteral("7"));
    store.addSession(QStringLiteral("8"));
    MessageRecord r = message(QStringLiteral("7"), "in the file");
    store.getSession(QStringLiteral("7")).messages.addRecord(r);
    QVERIFY(store.saveChanges(m_dir->path()));
    MessageRecord a = message(QStringLiteral("8"), "journal one");
    store.getSession(QStringLiteral("7")).messages.addRecord(a);
    QVERIFY(store.saveChanges(m_dir->path()));
    const qint64 before = QFileInfo(m_journal).size();
    MessageRecord b = message(QStringLiteral("8"), "journal two, the last");
    store.getSession(QStringLiteral("7")).messages.addRecord(b);
    QVERIFY(store.saveChanges(m_dir->path()));
    *journal = readFile(m_journal);
    *lastRecordSize = int(journal->size() - before);
}

void tst_SessionJournal::damagedTail_data()
{
    QTest::addColumn<int>("cut"); // bytes of the last record kept (-1: all)
    QTest::addColumn<int>("flip"); // bit flipped in the last record (-1: none)

    // The record's size is that of the fixture; make one to know it.
    init();
    QByteArray journal;
    int size = 0;
    makeFixture(&journal, &size);
    QVERIFY(size > 8);
    for (int cut = 1; cut < size; ++cut)
        QTest::addRow("cut after %d of %d bytes", cut, size) << cut << -1;
    for (int byte = 0; byte < size; ++byte)
        QTest::addRow("bit %d of byte %d flipped", byte % 8, byte) << -1 << byte * 8 + byte % 8;
}

void tst_SessionJournal::damagedTail()
{
    QFETCH(int, cut);
    QFETCH(int, flip);
    QByteArray journal;
    int size = 0;
    makeFixture(&journal, &size);
    const int start = journal.size() - size;
    if (cut >= 0)
        journal.truncate(start + cut);
    if (flip >= 0)
        journal[start + flip / 8] = char(journal.at(start + flip / 8) ^ (1 << (flip % 8)));
    writeFile(m_journal, journal);

    UserSession loaded;
    QVERIFY(loaded.loadSessions(m_dir->path()));
    // Everything before the damaged record is there; the damaged one is not.
    const QList<MessageRecord> records =
        loaded.getSession(QStringLiteral("7")).messages.allRecords();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).content, QByteArray("in the file"));
    QCOMPARE(records.at(1).content, QByteArray("journal one"));
    // The damaged journal is kept aside as it was.
    QVERIFY(!loaded.damagedJournalPath().isEmpty());
    QCOMPARE(readFile(loaded.damagedJournalPath()), journal);

    // Saving goes on, and what is saved now comes back.
    MessageRecord next = message(QStringLiteral("8"), "after the damage");
    loaded.getSession(QStringLiteral("7")).messages.addRecord(next);
    QVERIFY(loaded.saveChanges(m_dir->path()));
    UserSession again;
    QVERIFY(again.loadSessions(m_dir->path()));
    QVERIFY(again.damagedJournalPath().isEmpty());
    QCOMPARE(describe(again), describe(loaded));
}

void tst_SessionJournal::damagedHeaderCostsOnlyTheJournal()
{
    QByteArray journal;
    int size = 0;
    makeFixture(&journal, &size);
    journal[3] = char(journal.at(3) ^ 0x10);
    writeFile(m_journal, journal);
    UserSession loaded;
    QVERIFY(loaded.loadSessions(m_dir->path()));
    QCOMPARE(loaded.getSession(QStringLiteral("7")).messages.recordCount(), 1);
    QVERIFY(!loaded.damagedJournalPath().isEmpty());
    QVERIFY(!QFile::exists(m_journal));
    QVERIFY(loaded.corruptFilePath().isEmpty());
}

void tst_SessionJournal::journalOfAnotherFileIsNotApplied()
{
    QByteArray journal;
    int size = 0;
    makeFixture(&journal, &size);
    // Another program (an older version, say) writes the file whole and knows nothing of
    // the journal; its records are in that file or were never meant for it.
    UserSession older;
    older.addSession(QStringLiteral("7"));
    {
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(older.saveSessions(&file));
    }
    UserSession loaded;
    QVERIFY(loaded.loadSessions(m_dir->path()));
    QCOMPARE(loaded.getSession(QStringLiteral("7")).messages.recordCount(), 0);
    QVERIFY(loaded.damagedJournalPath().isEmpty());
}

void tst_SessionJournal::foldsWhenLong()
{
    UserSession store;
    store.addSession(QStringLiteral("7"));
    QVERIFY(store.saveChanges(m_dir->path()));
    const QByteArray folded = readFile(m_file);
    // About 5 MiB of messages, saved one by one: past the journal's length the file is
    // written whole again and the journal starts anew.
    const QByteArray text(64 * 1024, 'x');
    for (int i = 0; i < 80; ++i) {
        MessageRecord r = message(QStringLiteral("7"), text + QByteArray::number(i));
        store.getSession(QStringLiteral("7")).messages.addRecord(r);
        QVERIFY(store.saveChanges(m_dir->path()));
    }
    QVERIFY(readFile(m_file) != folded);
    QVERIFY(QFileInfo(m_journal).size() < 4 * 1024 * 1024);
    UserSession loaded;
    QVERIFY(loaded.loadSessions(m_dir->path()));
    QCOMPARE(loaded.getSession(QStringLiteral("7")).messages.recordCount(), 80);
    QCOMPARE(describe(loaded), describe(store));
}

QTEST_GUILESS_MAIN(tst_SessionJournal)
#include "tst_sessionjournal.moc"

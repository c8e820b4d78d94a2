// The full-text index of the history: what it finds, that it follows the history (new
// records, removed conversations, a history that changed under it), and that a missing or
// damaged file is made anew from the history.

#include "history/searchindex.h"
#include "storage/usersession.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Appends one record and creates the conversation on first use. The order of calls sets the
// positions that the tests expect, counted from 0 in each conversation; minute sets only the time,
// 10:minute UTC.
void add(UserSession& store, const QString& peer, const QByteArray& content, int minute = 0)
{
    if (!store.existSession(peer))
        store.addSession(peer);
    MessageRecord r;
    r.sender = peer;
    r.time = QDateTime(QDate(2024, 5, 1), QTime(10, minute), Qt::UTC);
    r.content = content;
    store.getSession(peer).messages.addRecord(r);
}

// Reads the items as UTF-8 and keeps their order, so expected hits have to be written already
// sorted, as where() returns them.
QStringList L(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out << QString::fromUtf8(item);
    return out;
}

// "peer:position" of every hit, sorted.
QStringList where(const QList<SearchHit>& hits)
{
    QStringList out;
    for (const SearchHit& h : hits)
        out << QStringLiteral("%1:%2").arg(h.peer).arg(h.position);
    // Search returns the newest hits first; sorting here lets the tables state which hits are
    // found without depending on that order.
    out.sort();
    return out;
}

// sync returns true while records are left to index, so the loop ends once the index has caught up
// with the store.
void syncAll(SearchIndex& index, UserSession& store)
{
    while (index.sync(store, 1000)) { }
}

} // namespace

class tst_SearchIndex : public QObject {
    Q_OBJECT

private slots:
    void init();
    void finds_data();
    void finds();
    void snippetMarksTheMatch();
    void followsTheHistory();
    void boundedSteps();
    void damagedFileIsMadeAnew_data();
    void damagedFileIsMadeAnew();
    void plainText_data();
    void plainText();

private:
    void fill(UserSession& store);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void tst_SearchIndex::init()
{
    // Runs before each test function and each table row. Replacing the old directory deletes it
    // with its files, so no index carries over from one row to the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("search.db"));
}

// Gives conversation 7 the positions 0 and 1 and conversation 8 the positions 0 to 2, five records
// in all. The hits in the tables refer to these positions, so a new record belongs at the end of
// its conversation.
void tst_SearchIndex::fill(UserSession& store)
{
    add(store, QStringLiteral("7"), "<div class=c>Meet me at the <b>station</b> at noon</div>", 1);
    add(store, QStringLiteral("7"), "<div class=c>今日は良い天気ですね</div>", 2);
    add(store, QStringLiteral("8"), "<div class=c>The STATION is closed &amp; empty</div>", 3);
    add(store, QStringLiteral("8"), "<div class=c>ok</div>", 4);
    add(store, QStringLiteral("8"),
        "<div class=c>see <file><type>f</type><name>/home/u/report-final.pdf</name></file></div>",
        5);
}

void tst_SearchIndex::finds_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("hits");

    QTest::newRow("word, any case")
        << QStringLiteral("station") << QString() << L({ "7:0", "8:0" });
    QTest::newRow("in one conversation")
        << QStringLiteral("station") << QStringLiteral("8") << L({ "8:0" });
    // The match may start and end in the middle of a word, so whole-word lookup would not be
    // enough.
    QTest::newRow("inside a word") << QStringLiteral("tati") << QString() << L({ "7:0", "8:0" });
    // The bold tags around the word must vanish without breaking the phrase.
    QTest::newRow("across markup") << QStringLiteral("the station at") << QString() << L({ "7:0" });
    QTest::newRow("no spaces between words")
        << QStringLiteral("天気で") << QString() << L({ "7:1" });
    QTest::newRow("entity decoded")
        << QStringLiteral("closed & empty") << QString() << L({ "8:0" });
    QTest::newRow("two characters") << QStringLiteral("ok") << QString() << L({ "8:1" });
    QTest::newRow("file name") << QStringLiteral("report-final") << QString() << L({ "8:2" });
    // Every record of fill() has this word in its div tag, so any hit would mean that tags were
    // indexed.
    QTest::newRow("markup itself is not text")
        << QStringLiteral("class") << QString() << QStringList();
    // The quote is searched for as a plain character. No record has one before the word, so the
    // result is empty and not a syntax error.
    QTest::newRow("quote in the query")
        << QStringLiteral("\"station") << QString() << QStringList();
    QTest::newRow("unknown conversation")
        << QStringLiteral("station") << QStringLiteral("99") << QStringList();
}

void tst_SearchIndex::finds()
{
    QFETCH(QString, query);
    QFETCH(QString, peer);
    QFETCH(QStringList, hits);
    UserSession store;
    fill(store);
    SearchIndex index;
    QVERIFY(index.open(m_path));
    syncAll(index, store);
    // Makes sure the whole history was indexed, so that an empty result below means no match
    // rather than an unfinished sync.
    QCOMPARE(index.indexedCount(), 5);
    QCOMPARE(where(index.search(query, peer)), hits);
    // The user's data: for the user's eyes only.
    QCOMPARE(QFile::permissions(m_path) & 0x0077, QFileDevice::Permissions());
}

void tst_SearchIndex::snippetMarksTheMatch()
{
    UserSession store;
    fill(store);
    SearchIndex index;
    QVERIFY(index.open(m_path));
    syncAll(index, store);
    const QList<SearchHit> hits = index.search(QStringLiteral("天気"));
    QCOMPARE(hits.size(), 1);
    // The snippet is the plain text of the message with the two markers put around the match; the
    // div tags are gone.
    QCOMPARE(hits.first().snippet,
        QStringLiteral("今日は良い") + SearchIndex::HitStart + QStringLiteral("天気")
            + SearchIndex::HitEnd + QStringLiteral("ですね"));
    QCOMPARE(hits.first().sender, QStringLiteral("7"));
    QCOMPARE(hits.first().time, QDateTime(QDate(2024, 5, 1), QTime(10, 2), Qt::UTC));
    // Newest first.
    const QList<SearchHit> both = index.search(QStringLiteral("station"));
    QCOMPARE(both.size(), 2);
    // The record in conversation 8 is from 10:03 and the one in 7 from 10:01, so 8 comes first.
    QCOMPARE(both.first().peer, QStringLiteral("8"));
}

void tst_SearchIndex::followsTheHistory()
{
    UserSession store;
    fill(store);
    {
        SearchIndex index;
        QVERIFY(index.open(m_path));
        syncAll(index, store);
        // A message arriving is found after the next step.
        add(store, QStringLiteral("7"), "a new platypus", 6);
        // Search reads only what has been synced, so a record just added stays unseen until the
        // next step.
        QVERIFY(index.search(QStringLiteral("platypus")).isEmpty());
        syncAll(index, store);
        // Conversation 7 already had two records, so the new one stands at position 2.
        QCOMPARE(where(index.search(QStringLiteral("platypus"))), L({ "7:2" }));
        // A conversation that is gone takes its messages along.
        store.removeSession(QStringLiteral("8"));
        syncAll(index, store);
        QCOMPARE(where(index.search(QStringLiteral("station"))), L({ "7:0" }));
    }
    // Another run, whose history is not the one indexed (loaded from an older file, say):
    // the index never shows what the history does not hold.
    UserSession other;
    // The index holds three records for conversation 7 and this history has three as well, so
    // comparing the counts would not reveal that the content differs.
    add(other, QStringLiteral("7"), "something else entirely", 1);
    add(other, QStringLiteral("7"), "and more", 2);
    add(other, QStringLiteral("7"), "and the third", 3);
    SearchIndex index;
    QVERIFY(index.open(m_path));
    // The file itself is sound, so it is kept, and it is left to sync to notice the other history
    // and replace the old entries.
    QVERIFY(!index.wasRebuilt());
    syncAll(index, other);
    QVERIFY(index.search(QStringLiteral("station")).isEmpty());
    QVERIFY(index.search(QStringLiteral("platypus")).isEmpty());
    QCOMPARE(where(index.search(QStringLiteral("third"))), L({ "7:2" }));
    QCOMPARE(index.indexedCount(), 3);
}

void tst_SearchIndex::boundedSteps()
{
    UserSession store;
    for (int i = 0; i < 25; ++i)
        add(store, QStringLiteral("7"), "message " + QByteArray::number(i));
    SearchIndex index;
    QVERIFY(index.open(m_path));
    // The second argument limits the records handled in one call. With 25 records the steps take
    // 10, 10 and 5, and the return values are true, true and false.
    QVERIFY(index.sync(store, 10));
    QCOMPARE(index.indexedCount(), 10);
    QVERIFY(index.sync(store, 10));
    QVERIFY(!index.sync(store, 10));
    QCOMPARE(index.indexedCount(), 25);
    // With nothing left to index, a further call returns false at once, so a caller looping on the
    // result comes to an end.
    QVERIFY(!index.sync(store, 10));
}

void tst_SearchIndex::damagedFileIsMadeAnew_data()
{
    QTest::addColumn<QByteArray>("damage"); // bytes written over the file's start; empty: removed

    QTest::newRow("missing") << QByteArray();
    QTest::newRow("not a database") << QByteArray("this is no database file at all");
    QTest::newRow("header overwritten") << QByteArray(100, '\xff');
}

void tst_SearchIndex::damagedFileIsMadeAnew()
{
    QFETCH(QByteArray, damage);
    UserSession store;
    fill(store);
    {
        // The inner scope closes the index, so the file is not in use when it is damaged or
        // removed.
        SearchIndex index;
        QVERIFY(index.open(m_path));
        syncAll(index, store);
    }
    // These are the side files of SQLite's write-ahead log. Without them the next open has only
    // the main file to go by. They may be gone already, so the result is not checked.
    QFile::remove(m_path + QStringLiteral("-wal"));
    QFile::remove(m_path + QStringLiteral("-shm"));
    if (damage.isEmpty()) {
        QVERIFY(QFile::remove(m_path));
    } else {
        QFile file(m_path);
        // ReadWrite does not truncate, so only the first bytes are overwritten and the rest of the
        // old database stays behind them.
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write(damage);
    }
    SearchIndex index;
    QVERIFY(index.open(m_path));
    QVERIFY(index.wasRebuilt());
    // A file made anew starts empty; the records come back only through sync.
    QVERIFY(index.search(QStringLiteral("station")).isEmpty());
    syncAll(index, store);
    QCOMPARE(where(index.search(QStringLiteral("station"))), (L({ "7:0", "8:0" })));
    // The new file has to be closed to group and others just like the first one.
    QCOMPARE(QFile::permissions(m_path) & 0x0077, QFileDevice::Permissions());
}

void tst_SearchIndex::plainText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");

    QTest::newRow("markup") << QByteArray("<div class=c align=left><font color=\"#ff0000\">hi "
                                          "<b>there</b></font></div>")
                            << QStringLiteral("hi there");
    // A line break and the border between two blocks each become one space, so words on separate
    // lines do not run together.
    QTest::newRow("lines") << QByteArray("<div class=c>one<br>two</div><div class=c>three</div>")
                           << QStringLiteral("one two three");
    // The number inside the tag goes as well, and no space takes its place.
    QTest::newRow("emoticon dropped")
        << QByteArray("a<emotion>12</emotion>b") << QStringLiteral("ab");
    // Only the part after the last separator is kept, here with Windows backslashes.
    QTest::newRow("image by name")
        << QByteArray("<file><type>i</type><name>C:\\pics\\cat.png</name></file>")
        << QStringLiteral("cat.png");
    // Decoded brackets stay text and are not taken for a tag. A numeric entity gives its
    // character, and an unknown name is left as written.
    QTest::newRow("entities") << QByteArray("&lt;tag&gt; &#26085; &bogus;")
                              << QStringLiteral("<tag> 日 &bogus;");
    // The length of 11 carries the zero byte and the hidden text into the array: 4 + 1 + 6.
    QTest::newRow("text after a NUL ignored")
        << QByteArray("seen\0hidden", 11) << QStringLiteral("seen");
    // A bracket followed by a space opens no tag, so the rest of the text is kept.
    QTest::newRow("lone bracket") << QByteArray("a < b") << QStringLiteral("a < b");
}

void tst_SearchIndex::plainText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    // Called without an index or a file, so the conversion is tested on its own.
    QCOMPARE(SearchIndex::plainText(content), text);
}

QTEST_GUILESS_MAIN(tst_SearchIndex)
#include "tst_searchindex.moc"

// The paged view of a conversation: the latest page first, earlier pages above it on
// demand, appended records at the end, and a changed send state shown in place.

#include "ui/chatlogic/conversationpager.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

namespace {

// Own is also the ownID given to the pager, which decides the header colour that lookProblems
// expects.
const QString Own = QStringLiteral("10001");
const QString Peer = QStringLiteral("10002");

// The text is what the helpers search for: shown() reads the number between "msg " and the full
// stop, and lookProblems() needs the line break and "second line". Times rise with the ID, so
// message 26 is stamped 12:00:26.
MessageRecord message(int ID, const QString& sender = Peer, int type = 0)
{
    MessageRecord r;
    r.ID = ID;
    r.sender = sender;
    r.time = QDateTime(QDate(2020, 1, 1), QTime(12, 0), Qt::UTC).addSecs(ID);
    r.type = type;
    r.content = "<div class=c>msg " + QByteArray::number(ID) + ".\nsecond line</div>";
    return r;
}

QList<MessageRecord> messages(int from, int to)
{
    QList<MessageRecord> list;
    for (int i = from; i <= to; ++i)
        list << message(i);
    return list;
}

// The message numbers the document shows, in order.
QList<int> shown(const QTextDocument& document)
{
    QList<int> numbers;
    const QString text = document.toPlainText();
    int pos = 0;
    // For "msg 16." the position moves past the four marker characters, the full stop ends the
    // number, and 16 is added. Moving on also keeps the next search from finding the same marker.
    while ((pos = text.indexOf(QLatin1String("msg "), pos)) >= 0) {
        pos += 4;
        const int end = text.indexOf(QLatin1Char('.'), pos);
        numbers << text.mid(pos, end - pos).toInt();
    }
    return numbers;
}

// Every shown record as the stylesheet makes it look: its header in the sender's colour,
// its line break kept. Returns what is wrong, or nothing.
QString lookProblems(const QTextDocument& document)
{
    QString problems;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // An empty block has no first fragment to read a format from, so it must be skipped before
        // the next line.
        if (block.begin() == block.end())
            continue;
        const QTextCharFormat format = block.begin().fragment().charFormat();
        // A named anchor on the first fragment marks a record's header; blocks without one are
        // bodies or spacing. A document without headers thus yields no problems, which is why the
        // tests check shown() as well.
        const QStringList names = format.anchorNames();
        if (names.isEmpty())
            continue;
        const QString expected =
            block.text().startsWith(Own) ? QStringLiteral("#339966") : QStringLiteral("#0066cc");
        if (format.foreground().color().name() != expected)
            problems += names.first() + QLatin1String(" header colour ")
                + format.foreground().color().name() + QLatin1Char(' ');
        // The line break in the content must have become a block boundary, so the body is the
        // block after the header and "second line" is the one after that.
        const QTextBlock body = block.next();
        if (!body.text().startsWith(QLatin1String("msg "))
            || body.next().text() != QLatin1String("second line"))
            problems +=
                names.first() + QLatin1String(" body [") + body.text() + QLatin1String("] ");
    }
    return problems;
}

QList<int> range(int from, int to)
{
    QList<int> list;
    for (int i = from; i <= to; ++i)
        list << i;
    return list;
}

RenderOptions options()
{
    RenderOptions o;
    o.ownID = Own;
    return o;
}

} // namespace

class TestConversationPager : public QObject {
    Q_OBJECT

private slots:
    void pages_data();
    void pages();
    void appendKeepsHistoryAndOrder();
    void sendStateShownInPlace();
    void emptyConversation();
};

// For 120 records in pages of 50, the first view is 71 to 120; showEarlier then adds 50 (from 21),
// 20 (from 1) and finally 0.
void TestConversationPager::pages_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QList<int>>("added"); // records each showEarlier adds, until 0

    QTest::newRow("fewer than a page") << 30 << 50 << QList<int> { 0 };
    QTest::newRow("exactly a page") << 50 << 50 << QList<int> { 0 };
    QTest::newRow("two pages and a bit") << 120 << 50 << QList<int> { 50, 20, 0 };
    QTest::newRow("page of one") << 3 << 1 << QList<int> { 1, 1, 0 };
}

void TestConversationPager::pages()
{
    QFETCH(int, count);
    QFETCH(int, pageSize);
    QFETCH(QList<int>, added);

    ConversationPager pager(options(), pageSize);
    pager.setRecords(messages(1, count));
    QTextDocument document;
    pager.showLatest(&document);
    // 120 records with a page of 50 start at 71; 30 records would give -19, so the start is held
    // at 1.
    int first = qMax(1, count - pageSize + 1);
    QCOMPARE(shown(document), range(first, count));
    QCOMPARE(pager.hasEarlier(), first > 1);
    // Each list ends in 0, so the last call runs with nothing left to add and must leave the
    // document as it was.
    for (int n : added) {
        QCOMPARE(pager.showEarlier(&document), n);
        first -= n;
        QCOMPARE(shown(document), range(first, count));
        QCOMPARE(pager.shownCount(), count - first + 1);
        QCOMPARE(lookProblems(document), QString());
    }
    QVERIFY(!pager.hasEarlier());
}

void TestConversationPager::appendKeepsHistoryAndOrder()
{
    ConversationPager pager(options(), 10);
    pager.setRecords(messages(1, 25));
    QTextDocument document;
    pager.showLatest(&document);
    // The view starts as 16 to 25. Appended records extend it at the bottom without pushing any
    // out at the top, even though it now exceeds the page size of 10.
    pager.append(&document, { message(26) });
    pager.append(&document, messages(27, 28));
    QCOMPARE(shown(document), range(16, 28));
    QCOMPARE(lookProblems(document), QString());
    // Earlier pages still come in order after appends.
    QCOMPARE(pager.showEarlier(&document), 10);
    QCOMPARE(shown(document), range(6, 28));
    QCOMPARE(lookProblems(document), QString());
    QCOMPARE(pager.recordCount(), 28);
}

void TestConversationPager::sendStateShownInPlace()
{
    ConversationPager pager(options(), 5);
    pager.setRecords(messages(1, 8));
    QTextDocument document;
    pager.showLatest(&document);
    // The send state travels in the record's type field as an int. The same record, with ID 9
    // unchanged, is passed to update() again for each new state.
    MessageRecord sent = message(9, Own, int(SendState::Sending));
    pager.append(&document, { sent });
    QVERIFY(document.toPlainText().contains(QLatin1String("Sending")));

    sent.type = int(SendState::Failed);
    QVERIFY(pager.update(&document, sent));
    QVERIFY(!document.toPlainText().contains(QLatin1String("Sending")));
    QVERIFY(document.toPlainText().contains(QLatin1String("Not sent")));
    // The link carries the record's ID and appears in the failed state.
    QVERIFY(document.toHtml().contains(QLatin1String("parlox-resend:9")));
    QCOMPARE(shown(document), range(4, 9));
    QCOMPARE(lookProblems(document), QString());

    sent.type = int(SendState::Delivered);
    QVERIFY(pager.update(&document, sent));
    QVERIFY(!document.toPlainText().contains(QLatin1String("Not sent")));
    QCOMPARE(shown(document), range(4, 9));
    QCOMPARE(lookProblems(document), QString());

    // A record in the middle changes too, with no other record touched.
    MessageRecord middle = message(6, Own, int(SendState::Failed));
    // Record 6 first came from Peer, so this update changes its sender, and with it the header
    // colour, as well as its state. Record 9 is delivered by now, which leaves a single "Not
    // sent".
    QVERIFY(pager.update(&document, middle));
    QCOMPARE(shown(document), range(4, 9));
    QCOMPARE(document.toPlainText().count(QLatin1String("Not sent")), 1);
    QCOMPARE(lookProblems(document), QString());
    // No record has ID 77, so update() reports that it changed nothing.
    QVERIFY(!pager.update(&document, message(77)));
}

void TestConversationPager::emptyConversation()
{
    ConversationPager pager(options());
    QTextDocument document;
    // The document starts with foreign text to prove that showLatest clears it even when there are
    // no records to put in its place.
    document.setPlainText(QStringLiteral("stale content of another conversation"));
    pager.setRecords({});
    pager.showLatest(&document);
    QVERIFY(document.toPlainText().trimmed().isEmpty());
    QCOMPARE(pager.showEarlier(&document), 0);
    // Appending must also work when no page was ever shown.
    pager.append(&document, { message(1) });
    QCOMPARE(shown(document), QList<int> { 1 });
}

// Unlike a guiless main, this creates a GUI application, which QTextDocument needs for its fonts
// and layout.
QTEST_MAIN(TestConversationPager)
#include "tst_conversationpager.moc"

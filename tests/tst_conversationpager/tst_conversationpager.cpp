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

// Every shown record as the stylesheet makes it look: a day separator where a day starts,
// its header (when it has one) in the sender's colour, its line break kept. Returns what
// is wrong, or nothing.
QString lookProblems(const QTextDocument& document)
{
    QString problems;
    const MessageColors colors = MessageColors::standard();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(QChar(0x200B)))
            problems += QLatin1String("marker left ");
        if (block.begin() == block.end())
            continue;
        const QTextCharFormat format = block.begin().fragment().charFormat();
        if (!format.anchorNames().isEmpty())
            problems += QLatin1String("anchor ") + format.anchorNames().first() + QLatin1Char(' ');
        const int id = ConversationPager::recordOf(block);
        if (id == 0)
            continue;
        const QString name = QString::number(id);
        QTextBlock header = block;
        if (block.blockFormat().alignment() & Qt::AlignHCenter)
            header = block.next(); // the day separator
        QTextBlock body = header;
        if (header.text().startsWith(Own) || header.text().startsWith(Peer)) {
            const QString expected =
                (header.text().startsWith(Own) ? colors.own : colors.peer).name();
            const QString colour =
                header.begin().fragment().charFormat().foreground().color().name();
            if (colour != expected)
                problems += name + QLatin1String(" header colour ") + colour + QLatin1Char(' ');
            body = header.next();
        }
        if (!body.text().startsWith(QLatin1String("msg "))
            || body.next().text() != QLatin1String("second line"))
            problems += name + QLatin1String(" body [") + body.text() + QLatin1String("] ");
    }
    // Every record's first block is found by its property.
    int headers = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        headers += ConversationPager::recordOf(block) != 0 ? 1 : 0;
    if (headers != shown(document).size())
        problems += QStringLiteral("%1 headers marked ").arg(headers);
    return problems;
}

// What each shown record looks like, in order: "d" for a day separator, "h" for a header,
// then "m" for the message: "dhm" starts a day, "hm" a new sender or a pause, "m" continues.
QStringList shapes(const QTextDocument& document)
{
    QStringList list;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (ConversationPager::recordOf(block) == 0)
            continue;
        QString shape;
        QTextBlock b = block;
        if (b.blockFormat().alignment() & Qt::AlignHCenter) {
            shape += QLatin1Char('d');
            b = b.next();
        }
        if (!b.text().startsWith(QLatin1String("msg ")))
            shape += QLatin1Char('h');
        list << shape + QLatin1Char('m');
    }
    return list;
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
    void window_data();
    void window();
    void appendOutsideTheWindow();
    void headersFoundByProperty();
    void windowDropsFarPages();
    void groupingAcrossPages_data();
    void groupingAcrossPages();
    void unfoldInPlace();
    void unfoldStepByStep();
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

void TestConversationPager::window_data()
{
    QTest::addColumn<QString>("jump"); // first, latest or around:<index>
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("firstShown"); // record numbers (from 1) shown after the jump
    QTest::addColumn<int>("lastShown");

    QTest::newRow("first") << "first" << 120 << 1 << 10;
    QTest::newRow("latest") << "latest" << 120 << 111 << 120;
    QTest::newRow("around the middle") << "around:60" << 120 << 56 << 65;
    QTest::newRow("around the first") << "around:0" << 120 << 1 << 10;
    QTest::newRow("around the last") << "around:119" << 120 << 111 << 120;
    QTest::newRow("first of a short one") << "first" << 4 << 1 << 4;
}

void TestConversationPager::window()
{
    QFETCH(QString, jump);
    QFETCH(int, count);
    QFETCH(int, firstShown);
    QFETCH(int, lastShown);

    ConversationPager pager(options(), 10);
    pager.setRecords(messages(1, count));
    QTextDocument document;
    pager.showLatest(&document);
    if (jump == QLatin1String("first"))
        pager.showFirst(&document);
    else if (jump == QLatin1String("latest"))
        pager.showLatest(&document);
    else
        pager.showAround(&document, jump.section(QLatin1Char(':'), 1).toInt());
    QCOMPARE(shown(document), range(firstShown, lastShown));
    QCOMPARE(lookProblems(document), QString());
    QCOMPARE(pager.hasEarlier(), firstShown > 1);
    QCOMPARE(pager.hasLater(), lastShown < count);

    // Scrolling from there reaches both ends, in order.
    pager.setWindowPages(0);
    while (pager.showLater(&document) > 0) { }
    while (pager.showEarlier(&document) > 0) { }
    QCOMPARE(shown(document), range(1, count));
    QCOMPARE(lookProblems(document), QString());
}

void TestConversationPager::appendOutsideTheWindow()
{
    ConversationPager pager(options(), 10);
    pager.setRecords(messages(1, 30));
    QTextDocument document;
    pager.showFirst(&document);
    // A record arriving while the start is shown is kept, not drawn below the first page.
    pager.append(&document, { message(31) });
    QCOMPARE(shown(document), range(1, 10));
    QCOMPARE(pager.recordCount(), 31);
    pager.showLatest(&document);
    QCOMPARE(shown(document), range(22, 31));
}

void TestConversationPager::headersFoundByProperty()
{
    ConversationPager pager(options(), 7);
    pager.setRecords(messages(1, 30));
    QTextDocument document;
    pager.showLatest(&document);
    pager.showEarlier(&document);
    pager.showEarlier(&document);
    for (int id = pager.firstShown() + 1; id <= 30; ++id) {
        const QTextBlock header = ConversationPager::recordBlock(&document, id);
        QVERIFY2(header.isValid(), qPrintable(QString::number(id)));
        // The first block is the header, or the message itself under the header before.
        const QString text = QStringLiteral("msg %1.").arg(id);
        QVERIFY(header.text().startsWith(text) || header.next().text().startsWith(text));
    }
    QVERIFY(!ConversationPager::recordBlock(&document, 3).isValid());
    // The first record of an earlier page changes in place too.
    MessageRecord first = message(pager.firstShown() + 1, Own, int(SendState::Failed));
    QVERIFY(pager.update(&document, first));
    QCOMPARE(shown(document), range(pager.firstShown() + 1, 30));
    QCOMPARE(document.toPlainText().count(QLatin1String("Not sent")), 1);
    QVERIFY(ConversationPager::recordBlock(&document, first.ID).isValid());
    QCOMPARE(lookProblems(document), QString());
}

void TestConversationPager::windowDropsFarPages()
{
    ConversationPager pager(options(), 10);
    pager.setWindowPages(3);
    pager.setRecords(messages(1, 100));
    QTextDocument document;
    pager.showLatest(&document);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(pager.showEarlier(&document), 10);
    // Scrolled back five pages: the window holds the three nearest, the newest dropped.
    QCOMPARE(shown(document), range(41, 70));
    QCOMPARE(pager.shownCount(), 30);
    QCOMPARE(lookProblems(document), QString());
    // And down again: the pages above are dropped, with the height they took.
    qreal removed = -1;
    QCOMPARE(pager.showLater(&document, &removed), 10);
    QCOMPARE(shown(document), range(51, 80));
    QVERIFY(removed > 0);
    QCOMPARE(lookProblems(document), QString());
    while (pager.showLater(&document) > 0) { }
    QCOMPARE(shown(document), range(71, 100));
    QVERIFY(!pager.hasLater());
    // A record arriving now is appended to the window at the end.
    pager.append(&document, { message(101) });
    QCOMPARE(shown(document), range(71, 101));
}

void TestConversationPager::groupingAcrossPages_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::newRow("page of 1") << 1;
    QTest::newRow("page of 2") << 2;
    QTest::newRow("page of 3") << 3;
    QTest::newRow("page of 5") << 5;
}

void TestConversationPager::groupingAcrossPages()
{
    QFETCH(int, pageSize);
    // Two senders, pauses and a midnight inside runs of one sender.
    const QDateTime start(QDate(2020, 1, 1), QTime(23, 40));
    const struct {
        int minutes;
        bool own;
    } steps[] = { { 0, false }, { 1, false }, { 2, true }, { 3, true }, { 15, true }, { 16, false },
        { 19, false }, { 21, false }, { 22, false }, { 40, true }, { 41, true } };
    QList<MessageRecord> records;
    for (int i = 0; i < int(sizeof steps / sizeof *steps); ++i) {
        MessageRecord r = message(i + 1, steps[i].own ? Own : Peer);
        r.time = start.addSecs(steps[i].minutes * 60);
        records << r;
    }
    const QStringList expected =
        QStringLiteral("dhm m hm m hm hm m dhm m hm m").split(QLatin1Char(' '));

    ConversationPager whole(options(), 100);
    whole.setRecords(records);
    QTextDocument all;
    whole.showLatest(&all);
    QCOMPARE(shapes(all), expected);
    QCOMPARE(lookProblems(all), QString());

    // Page by page upwards: each page keeps the grouping of the pages loaded before it.
    ConversationPager paged(options(), pageSize);
    paged.setWindowPages(0);
    paged.setRecords(records);
    QTextDocument document;
    paged.showLatest(&document);
    while (paged.showEarlier(&document) > 0) { }
    QCOMPARE(shapes(document), expected);
    QCOMPARE(lookProblems(document), QString());

    // From the start downwards, and a record appended after a pause and one right after it.
    ConversationPager down(options(), pageSize);
    down.setWindowPages(0);
    down.setRecords(records.mid(0, records.size() - 2));
    QTextDocument downwards;
    down.showFirst(&downwards);
    while (down.showLater(&downwards) > 0) { }
    down.append(&downwards, records.mid(records.size() - 2));
    QCOMPARE(shapes(downwards), expected);

    // A grouped record whose send state changes keeps its place under the header.
    MessageRecord changed = records.at(3);
    changed.type = 0;
    QVERIFY(paged.update(&document, changed));
    QCOMPARE(shapes(document), expected);
}

void TestConversationPager::unfoldInPlace()
{
    QList<MessageRecord> records = messages(1, 3);
    records[1].content = "<div class=c>msg 2.\nsecond line" + QByteArray(20000, 'z') + "end</div>";
    ConversationPager pager(options());
    pager.setRecords(records);
    QTextDocument document;
    pager.showLatest(&document);
    QVERIFY(!document.toPlainText().contains(QLatin1String("end")));
    QVERIFY(document.toPlainText().contains(QStringLiteral("Show more")));
    QVERIFY(!pager.isExpanded(2));
    QVERIFY(pager.expand(&document, 2));
    QVERIFY(pager.isExpanded(2));
    QVERIFY(document.toPlainText().contains(QLatin1String("zend")));
    QVERIFY(!document.toPlainText().contains(QStringLiteral("Show more")));
    QCOMPARE(shown(document), range(1, 3));
    QVERIFY(!pager.expand(&document, 99));
}

void TestConversationPager::unfoldStepByStep()
{
    // Each "Show more" costs the view a step's worth, never the whole of a huge message.
    QList<MessageRecord> records = messages(1, 2);
    QByteArray text;
    for (int i = 0; i < 5000; ++i)
        text.append("word").append(QByteArray::number(i)).append(' ');
    records[1].content = "<div class=c>" + text + "end</div>";
    ConversationPager pager(options());
    pager.setRecords(records);
    QTextDocument document;
    pager.showLatest(&document);
    int lastLength = document.toPlainText().size();
    int steps = 0;
    while (document.toPlainText().contains(QStringLiteral("Show more"))) {
        QVERIFY(steps < 10);
        QVERIFY(pager.expand(&document, 2));
        ++steps;
        const int length = document.toPlainText().size();
        QVERIFY(length > lastLength);
        QVERIFY2(length - lastLength <= RenderOptions::FoldStep * pager.options().foldChars + 100,
            qPrintable(QString::number(length - lastLength)));
        lastLength = length;
    }
    QVERIFY(steps >= 2);
    QVERIFY(document.toPlainText().contains(QLatin1String("word4999 end")));
}

// Unlike a guiless main, this creates a GUI application, which QTextDocument needs for its fonts
// and layout.
QTEST_MAIN(TestConversationPager)
#include "tst_conversationpager.moc"

// One history record as the view shows it: who and when, the send state of the user's own
// messages, and a body that keeps its line breaks once a text document has read it.

#include "ui/chatlogic/messagerenderer.h"

#include <QTextDocument>
#include <QtTest>

namespace {

MessageRecord record(const QString& sender, int type, const QByteArray& content, int ID = 7)
{
    MessageRecord r;
    r.ID = ID;
    r.sender = sender;
    r.time = QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9));
    r.type = type;
    r.content = content;
    return r;
}

RenderOptions options()
{
    RenderOptions o;
    o.ownID = QStringLiteral("10001");
    return o;
}

} // namespace

class TestMessageRender : public QObject {
    Q_OBJECT

private slots:
    void header_data();
    void header();
    void wholeDocument();
    void lineBreaksSurviveTheDocument_data();
    void lineBreaksSurviveTheDocument();
    void sendStateOfRecord_data();
    void sendStateOfRecord();
};

void TestMessageRender::header_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("contains");
    QTest::addColumn<QStringList>("absent");

    const QString time = QStringLiteral("&nbsp;&nbsp;2017-03-05 14:07:09");
    QTest::newRow("own delivered")
        << QStringLiteral("10001") << 0
        << QStringList { QStringLiteral("<div class=\"s\"><a name=\"record-7\"><b>10001</b></a>")
               + time + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Sending"), QStringLiteral("Resend") };
    QTest::newRow("own sending") << QStringLiteral("10001") << 1
                                 << QStringList { time
                                        + QStringLiteral("&nbsp;&nbsp;<span class=\"st\">Sending") }
                                 << QStringList { QStringLiteral("Resend") };
    QTest::newRow("own failed, with resend link")
        << QStringLiteral("10001") << 2
        << QStringList { QStringLiteral("<span class=\"f\">Not sent</span>"),
               QStringLiteral("<a href=\"parlox-resend:7\">Resend</a>") }
        << QStringList { QStringLiteral("Sending") };
    QTest::newRow("own, unknown type counts as delivered")
        << QStringLiteral("10001") << 99 << QStringList { time + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Resend") };
    QTest::newRow("received")
        << QStringLiteral("10002") << 0
        << QStringList { QStringLiteral("<div class=\"r\"><a name=\"record-7\"><b>10002</b></a>")
               + time }
        << QStringList { QStringLiteral("class=\"s\"") };
    QTest::newRow("received never shows a send state")
        << QStringLiteral("10002") << 2 << QStringList { time + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Resend"), QStringLiteral("parlox-resend") };
    QTest::newRow("own ID as prefix of the sender is not own")
        << QStringLiteral("100011") << 0 << QStringList { QStringLiteral("<div class=\"r\">") }
        << QStringList { QStringLiteral("class=\"s\"") };
    QTest::newRow("sender escaped")
        << QStringLiteral("<img src=/dev/zero>") << 0
        << QStringList { QStringLiteral("<b>&lt;img src=/dev/zero&gt;</b>") }
        << QStringList { QStringLiteral("<img") };
}

void TestMessageRender::header()
{
    QFETCH(QString, sender);
    QFETCH(int, type);
    QFETCH(QStringList, contains);
    QFETCH(QStringList, absent);
    const QString html =
        MessageRenderer::renderMessage(record(sender, type, "<b>hi</b>"), options());
    for (const QString& expected : contains)
        QVERIFY2(html.contains(expected), qPrintable(html));
    for (const QString& unexpected : absent)
        QVERIFY2(!html.contains(unexpected), qPrintable(html));
    // The body follows the header, sanitised, in the line-keeping block.
    QVERIFY2(
        html.endsWith(QLatin1String("</div><div class=\"m\"><b>hi</b></div>")), qPrintable(html));
    QVERIFY(!html.contains(QLatin1String("<html")));
}

void TestMessageRender::wholeDocument()
{
    const MessageRecord r = record(QStringLiteral("10002"), 0, "x");
    const QString block = MessageRenderer::renderMessage(r, options());
    QCOMPARE(MessageRenderer::renderMessage(r, options(), true),
        MessageRenderer::documentHead() + block + MessageRenderer::documentTail());
    QVERIFY(MessageRenderer::documentHead().endsWith(QLatin1String("<body>")));
}

void TestMessageRender::lineBreaksSurviveTheDocument_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    QTest::newRow("composer block")
        << QByteArray("<div class=c>line1\nline2</div>") << QStringLiteral("line1\nline2");
    QTest::newRow("bare text of an older message")
        << QByteArray("line1\nline2") << QStringLiteral("line1\nline2");
    QTest::newRow("blanks kept") << QByteArray("<div class=c>a   b</div>")
                                 << QStringLiteral("a   b");
    QTest::newRow("formatted") << QByteArray(
        "<div class=c align=center><font color=#ff0000><b>x\ny</b></font></div>")
                               << QStringLiteral("x\ny");
}

void TestMessageRender::lineBreaksSurviveTheDocument()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QTextDocument document;
    document.setHtml(MessageRenderer::renderMessage(
        record(QStringLiteral("10002"), 0, content), options(), true));
    QVERIFY2(document.toPlainText().contains(text), qPrintable(document.toPlainText()));
}

void TestMessageRender::sendStateOfRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("state");
    QTest::newRow("0 as in older files") << 0 << int(SendState::Delivered);
    QTest::newRow("sending") << 1 << int(SendState::Sending);
    QTest::newRow("failed") << 2 << int(SendState::Failed);
    QTest::newRow("unknown") << -5 << int(SendState::Delivered);
}

void TestMessageRender::sendStateOfRecord()
{
    QFETCH(int, type);
    QFETCH(int, state);
    QCOMPARE(int(sendStateOf(record(QStringLiteral("1"), type, QByteArray()))), state);
}

QTEST_MAIN(TestMessageRender)
#include "tst_messagerender.moc"

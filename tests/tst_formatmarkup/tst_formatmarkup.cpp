// The composer's text in the user's format: typed markup stays text, only explicit
// attachment calls make references, and what we send survives the receiver's sanitiser.

#include "conversation/messagecontent.h"
#include "ui/chatlogic/messagemarkup.h"
#include "ui/chatlogic/messagesanitizer.h"

#include <QtTest>

// Feeds text, format settings and file paths to the markup builders, compares the resulting bytes
// exactly, then passes accepted results to the sanitiser to see that both sides agree. Qt Test
// pairs a slot with the _data slot of the same name and runs it once per row, so column names and
// types there must match the QFETCH lines. No state is shared between tests, and their order does
// not matter.
class TestFormatMarkup : public QObject {
    Q_OBJECT

private slots:
    void markup_data();
    void markup();
    void typedReferenceIsNeverAnAttachment();
    void attachment_data();
    void attachment();
    void hasText_data();
    void hasText();
};

void TestFormatMarkup::markup_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("align");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("no settings") << QString() << QString() << QString() << QString() << QString()
                                 << QString() << QByteArray("<div class=c></div>");
    // The style list says italic first, yet bold is the outer tag: nesting does not follow the
    // stored order. The bare size 12 comes out as 12pt.
    QTest::newRow("everything") << QStringLiteral("Arial") << QStringLiteral("12")
                                << QStringLiteral("#ff0000") << QStringLiteral("italic,bold")
                                << QStringLiteral("center") << QStringLiteral("hi")
                                << QByteArray("<div class=c align=center><font face=\"Arial\" "
                                              "color=\"#ff0000\" style=\"font-size:12pt\">"
                                              "<b><i>hi</i></b></font></div>");
    // The list is given in reverse to show that the order is fixed: b, i, u, del, then a span for
    // overline. With family, size and color empty there is no font tag.
    QTest::newRow("all styles in fixed order")
        << QString() << QString() << QString()
        << QStringLiteral("overline,strikeout,underline,italic,bold") << QStringLiteral("right")
        << QStringLiteral("x")
        << QByteArray(
               "<div class=c align=right><b><i><u><del><span style=\"text-decoration:overline\">x"
               "</span></del></u></i></b></div>");
    QTest::newRow("typed markup escaped")
        << QString() << QString() << QString() << QString() << QString()
        << QStringLiteral("<b>a & \"b\"</b>")
        << QByteArray("<div class=c>&lt;b&gt;a &amp; &quot;b&quot;&lt;/b&gt;</div>");
    // The newline stays a raw character and does not become a br tag. Left is the default, so it
    // writes no align attribute.
    QTest::newRow("line breaks stay")
        << QString() << QString() << QString() << QString() << QStringLiteral("left")
        << QStringLiteral("a\nb") << QByteArray("<div class=c>a\nb</div>");
    QTest::newRow("unknown alignment is left")
        << QString() << QString() << QString() << QString() << QStringLiteral("justify")
        << QStringLiteral("x") << QByteArray("<div class=c>x</div>");
    // A rejected value drops out whole, without being escaped or trimmed, and with none left the
    // font tag goes too. Style names must match as whole words: "bolder" does not count as bold.
    QTest::newRow("bad stored values left out")
        << QStringLiteral("A\" onload=\"x") << QStringLiteral("big")
        << QStringLiteral("red\"><img src=x") << QStringLiteral("bolder") << QString()
        << QStringLiteral("x") << QByteArray("<div class=c>x</div>");
    QTest::newRow("non-ASCII family and text")
        << QStringLiteral("Noto Sans CJK") << QString() << QString() << QString() << QString()
        << QStringLiteral("héllo")
        << QByteArray("<div class=c><font face=\"Noto Sans CJK\">h\xc3\xa9llo</font></div>");
}

void TestFormatMarkup::markup()
{
    QFETCH(QString, family);
    QFETCH(QString, size);
    QFETCH(QString, color);
    QFETCH(QString, style);
    QFETCH(QString, align);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    // The values go in by position, so their order here matters: a swap of two strings would still
    // compile.
    const MessageFormat format { family, size, color, style, align };
    const QByteArray markup = MessageMarkup::buildMessageMarkup(text, format);
    QCOMPARE(markup, expected);

    // The receiver shows the same text and keeps the format.
    const QString shown = MessageSanitizer::toSafeHtml(markup, SanitizerOptions());
    // Typed signs are escaped as &lt;, so a raw < counts tags alone. Equal counts mean the
    // sanitiser removed and added none; "everything" has 8 on both sides.
    QCOMPARE(shown.count(QLatin1Char('<')), QString::fromUtf8(markup).count(QLatin1Char('<')));
}

void TestFormatMarkup::typedReferenceIsNeverAnAttachment()
{
    // The sending side reads every reference it finds: a typed one must not be one.
    const QString typed = QStringLiteral("<file><type>f</type><name>/etc/hostname</name></file>");
    const QByteArray markup = MessageMarkup::buildMessageMarkup(typed, MessageFormat());
    // Unchanged bytes show that the escaped text offered no reference to replace.
    QCOMPARE(MessageContent::toWireForm(markup), markup);
    QVERIFY(MessageSanitizer::referencedPaths(markup).isEmpty());
}

void TestFormatMarkup::attachment_data()
{
    // The enum travels as an int, which needs no metatype registration, and is cast back in the
    // test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("image")
        << int(AttachmentKind::Image) << QStringLiteral("/home/u/a b.png")
        << QByteArray(
               "<div class=c><b><file><type>i</type><name>/home/u/a b.png</name></file></b></div>");
    // Unlike typed text, the path is written unescaped, even with & and <1> in it.
    QTest::newRow("file") << int(AttachmentKind::File) << QStringLiteral("/home/u/r&d <1>.pdf")
                          << QByteArray("<div class=c><b><file><type>f</type><name>/home/u/r&d "
                                        "<1>.pdf</name></file></b></div>");
    QTest::newRow("relative path refused")
        << int(AttachmentKind::File) << QStringLiteral("r.pdf") << QByteArray();
    QTest::newRow("empty path refused") << int(AttachmentKind::Image) << QString() << QByteArray();
    // The closing tags inside this path would cut the name short at /tmp/x, so the result is
    // empty.
    QTest::newRow("path that would end the reference")
        << int(AttachmentKind::File) << QStringLiteral("/tmp/x</name></file>y") << QByteArray();
    QTest::newRow("path with NUL")
        << int(AttachmentKind::File) << QStringLiteral("/tmp/x") + QChar(0) << QByteArray();
}

void TestFormatMarkup::attachment()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);
    MessageFormat format;
    // Bold alone is set, which accounts for the b tag around the reference in the expected rows.
    format.style = QStringLiteral("bold");
    QCOMPARE(MessageMarkup::buildAttachmentMessage(AttachmentKind(kind), path, format), expected);
    // Refused paths give empty markup with nothing to read back. For the others the sanitiser must
    // return the exact path, blanks and signs included.
    if (!expected.isEmpty())
        QCOMPARE(MessageSanitizer::referencedPaths(expected), QStringList { path });
}

void TestFormatMarkup::hasText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("worth");
    QTest::newRow("empty") << QString() << false;
    // The no-break space counts as blank too, as do line breaks and tabs.
    QTest::newRow("blanks and breaks") << QStringLiteral(" \n\t \u00a0") << false;
    QTest::newRow("a letter") << QStringLiteral("\n a") << true;
}

void TestFormatMarkup::hasText()
{
    QFETCH(QString, text);
    QFETCH(bool, worth);
    QCOMPARE(MessageMarkup::hasText(text), worth);
}

QTEST_GUILESS_MAIN(TestFormatMarkup)
#include "tst_formatmarkup.moc"

// One history record as the view shows it: who and when, the send state of the user's own
// messages, and a body that keeps its line breaks once a text document has read it.

#include "ui/chatlogic/messagefold.h"
#include "ui/chatlogic/messagerenderer.h"
#include "ui/emoticon/emojicatalog.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

namespace {

// The default ID of 7 is the number the resend and unfold links are expected to carry, so changing
// it breaks the expectations in header_data() and longMessageFolded().
MessageRecord record(const QString& sender, int type, const QByteArray& content, int ID = 7)
{
    MessageRecord r;
    r.ID = ID;
    r.sender = sender;
    // header_data() spells out this moment twice, as 14:07 and as the full stamp, so the two
    // places must change together.
    r.time = QDateTime(QDate(2017, 3, 5), QTime(14, 7, 9));
    r.type = type;
    r.content = content;
    return r;
}

// No image set is chosen here. Tests that want emoji as images add one to their copy, and
// emojiShownAsImages() uses these bare options for its text-only rendering.
RenderOptions options()
{
    RenderOptions o;
    o.ownID = QStringLiteral("10001");
    return o;
}

// A few emoji of the catalogue and the images of some of them, named as the image set names
// them (mostly without the presentation selector). The unicorn has no image.
std::shared_ptr<const EmojiImageSet> emojiImages()
{
    // The layout is that of Unicode's emoji test list: code points, status, then the emoji and its
    // name. The heart is listed with and without its selector so that both spellings are known. A
    // hex escape in a C++ literal takes in every hex digit that follows, so the blank after each
    // emoji matters: without it the "f" of "flag" would join the last byte.
    static const char list[] = "# group: Smileys & Emotion\n"
                               "# subgroup: face-smiling\n"
                               "1F600 ; fully-qualified # \xF0\x9F\x98\x80 E1.0 grinning face\n"
                               "# subgroup: heart\n"
                               "2764 FE0F ; fully-qualified # \xE2\x9D\xA4\xEF\xB8\x8F red heart\n"
                               "2764 ; unqualified # \xE2\x9D\xA4 red heart\n"
                               "# group: People & Body\n"
                               "# subgroup: family\n"
                               "1F468 ; fully-qualified # \xF0\x9F\x91\xA8 man\n"
                               "1F469 ; fully-qualified # \xF0\x9F\x91\xA9 woman\n"
                               "1F468 200D 1F469 ; fully-qualified # "
                               "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 couple\n"
                               "# subgroup: animal\n"
                               "1F984 ; fully-qualified # \xF0\x9F\xA6\x84 unicorn\n"
                               "# group: Symbols\n"
                               "# subgroup: keycap\n"
                               "0023 FE0F 20E3 ; fully-qualified # #\xEF\xB8\x8F\xE2\x83\xA3 "
                               "keycap: #\n"
                               "# subgroup: flag\n"
                               "1F1E9 1F1EA ; fully-qualified # "
                               "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA flag: Germany\n";
    EmojiCatalog catalog;
    // The null pointer for a list that does not load is caught by the check in
    // emojiShownAsImages() before anything is rendered.
    if (!catalog.loadData(QByteArray(list)))
        return nullptr;
    // Names are lower-case hex without leading zeros, joined by hyphens. The selector FE0F is
    // dropped but the joiner 200D stays, so 0023 FE0F 20E3 becomes 23-20e3.png and the couple
    // keeps its 200d.
    const QSet<QString> files { QStringLiteral("1f600.png"), QStringLiteral("2764.png"),
        QStringLiteral("1f468.png"), QStringLiteral("1f469.png"),
        QStringLiteral("1f468-200d-1f469.png"), QStringLiteral("23-20e3.png"),
        QStringLiteral("1f1e9-1f1ea.png") };
    return std::make_shared<const EmojiImageSet>(EmojiImageSet::fromCatalog(catalog, files));
}

// The image references of a document's body in order, and its text with each emoji image
// put back as the emoji it stands for.
QPair<QStringList, QString> imagesAndText(const QTextDocument& document)
{
    QStringList images;
    QString text;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // A fragment is a run of characters in one format. An image sits in the text as a
            // placeholder character with an image format, so its text() would give that
            // placeholder and not the emoji.
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat()) {
                // The tool tip holds the emoji as it was written, selectors included.
                images << fragment.charFormat().toImageFormat().name();
                text += fragment.charFormat().toolTip();
            } else {
                text += fragment.text();
            }
        }
        // Ending each block with a line feed makes a difference in block structure show up when
        // two documents are compared.
        text += QLatin1Char('\n');
    }
    return { images, text };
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
    void emojiShownAsImages_data();
    void emojiShownAsImages();
    void emojiOnlyInText_data();
    void emojiOnlyInText();
    void emojiImageReference_data();
    void emojiImageReference();
    void emojiImagesPerMessageLimited_data();
    void emojiImagesPerMessageLimited();
    void longMessageFolded_data();
    void longMessageFolded();
    void cutContentSafely_data();
    void cutContentSafely();
    void cutHtmlClosesElements_data();
    void cutHtmlClosesElements();
};

void TestMessageRender::header_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("contains");
    QTest::addColumn<QStringList>("absent");

    // The time of day, with the full stamp as its tool tip.
    const QString time =
        QStringLiteral("&nbsp;&nbsp;<span class=\"t\" title=\"2017-03-05 14:07:09\">14:07</span>");
    // The closing tag straight after the time proves that a delivered message has no state text
    // behind it.
    QTest::newRow("own delivered")
        << QStringLiteral("10001") << 0
        << QStringList { QStringLiteral("<div class=\"s\"><b>10001</b>") + time
               + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Sending"), QStringLiteral("Resend") };
    QTest::newRow("own sending") << QStringLiteral("10001") << 1
                                 << QStringList { time
                                        + QStringLiteral("&nbsp;&nbsp;<span class=\"st\">Sending") }
                                 << QStringList { QStringLiteral("Resend") };
    // The link ends in the record's ID, which is how a click can be traced back to the message.
    QTest::newRow("own failed, with resend link")
        << QStringLiteral("10001") << 2
        << QStringList { QStringLiteral("<span class=\"f\">Not sent</span>"),
               QStringLiteral("<a href=\"parlox-resend:7\">Resend</a>") }
        << QStringList { QStringLiteral("Sending") };
    QTest::newRow("own, unknown type counts as delivered")
        << QStringLiteral("10001") << 99 << QStringList { time + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Resend") };
    QTest::newRow("received") << QStringLiteral(
        "10002") << 0 << QStringList { QStringLiteral("<div class=\"r\"><b>10002</b>") + time }
                              << QStringList { QStringLiteral("class=\"s\"") };
    // The same type 2 that gives an own message its resend link has no effect here, because the
    // sender is not ownID.
    QTest::newRow("received never shows a send state")
        << QStringLiteral("10002") << 2 << QStringList { time + QStringLiteral("</div>") }
        << QStringList { QStringLiteral("Resend"), QStringLiteral("parlox-resend") };
    // 100011 begins with 10001, so a comparison by prefix would take this message for the user's
    // own.
    QTest::newRow("own ID as prefix of the sender is not own")
        << QStringLiteral("100011") << 0 << QStringList { QStringLiteral("<div class=\"r\">") }
        << QStringList { QStringLiteral("class=\"s\"") };
    // The sender is plain text and has its markup escaped, whereas the body in the same block
    // keeps its allowed tags as markup.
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
    // Without the third argument renderMessage() gives a bare block, so several can be put one
    // after another in a single document.
    QVERIFY(!html.contains(QLatin1String("<html")));
}

void TestMessageRender::wholeDocument()
{
    const MessageRecord r = record(QStringLiteral("10002"), 0, "x");
    const QString block = MessageRenderer::renderMessage(r, options());
    // Exact equality here is what lets longMessageFolded() join head, block and tail by hand
    // instead of rendering the message a second time.
    QCOMPARE(MessageRenderer::renderMessage(r, options(), true),
        MessageRenderer::documentHead() + block + MessageRenderer::documentTail());
    // The head has to stop right at the open body, since message blocks are appended directly to
    // it.
    QVERIFY(MessageRenderer::documentHead().endsWith(QLatin1String("<body>")));
}

void TestMessageRender::lineBreaksSurviveTheDocument_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    // HTML normally reads a line feed as a blank and runs of blanks as one. The text must
    // therefore come through setHtml() with both intact, whether or not the composer's div
    // surrounds it.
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
    // The plain text also holds the header with sender and time, so the body is searched for and
    // not compared as a whole.
    QVERIFY2(document.toPlainText().contains(text), qPrintable(document.toPlainText()));
}

void TestMessageRender::sendStateOfRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("state");
    QTest::newRow("0 as in older files") << 0 << int(SendState::Delivered);
    QTest::newRow("sending") << 1 << int(SendState::Sending);
    QTest::newRow("failed") << 2 << int(SendState::Failed);
    // A negative type is treated like any other unknown value and counts as delivered, so it
    // cannot bring up a resend link.
    QTest::newRow("unknown") << -5 << int(SendState::Delivered);
}

void TestMessageRender::sendStateOfRecord()
{
    QFETCH(int, type);
    QFETCH(int, state);
    // Both sides are compared as int, which lets QCOMPARE print the two values when a row fails.
    QCOMPARE(int(sendStateOf(record(QStringLiteral("1"), type, QByteArray()))), state);
}

void TestMessageRender::emojiShownAsImages_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("images");

    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString heart = QString::fromUtf8("\xE2\x9D\xA4");
    const QString selector = QString(QChar(0xFE0F));
    const QString man = QString::fromUtf8("\xF0\x9F\x91\xA8");
    const QString woman = QString::fromUtf8("\xF0\x9F\x91\xA9");
    const QString zwj = QString(QChar(0x200D));
    const QString unicorn = QString::fromUtf8("\xF0\x9F\xA6\x84");
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    // The keycap is three code points, the plain # followed by FE0F and 20E3, which is why a # on
    // its own has to stay text in a later row.
    const QString keycap = QStringLiteral("#") + selector + QChar(0x20E3);

    const QString grinImage = QStringLiteral("parlox-emoji:1f600.png");
    const QString heartImage = QStringLiteral("parlox-emoji:2764.png");
    QTest::newRow("one in text") << QStringLiteral("hi ") + grin + QStringLiteral(" there")
                                 << QStringList { grinImage };
    QTest::newRow("formatted") << QStringLiteral("<b>") + grin + QStringLiteral("</b>")
                               << QStringList { grinImage };
    QTest::newRow("several, adjacent")
        << grin + heart + grin << QStringList { grinImage, heartImage, grinImage };
    // The image name has no FE0F, yet the selector belongs to the emoji: it must go into the tool
    // tip and not be left behind as stray text.
    QTest::newRow("selector the image leaves out")
        << heart + selector << QStringList { heartImage };
    // The man alone also has an image, so the longest listed sequence has to win over its first
    // part.
    QTest::newRow("joined sequence is one image")
        << man + zwj + woman << QStringList { QStringLiteral("parlox-emoji:1f468-200d-1f469.png") };
    // Only man-joiner-woman is listed. In the reverse order each person gets an image and the
    // joiner between them stays in the text, or the comparison with the plain rendering would
    // fail.
    QTest::newRow("unknown join falls back to its parts")
        << woman + zwj + man
        << QStringList { QStringLiteral("parlox-emoji:1f469.png"),
               QStringLiteral("parlox-emoji:1f468.png") };
    QTest::newRow("flag") << flag << QStringList { QStringLiteral("parlox-emoji:1f1e9-1f1ea.png") };
    QTest::newRow("keycap") << keycap << QStringList { QStringLiteral("parlox-emoji:23-20e3.png") };
    // The bare & and < in the content also have to come out as the same characters with and
    // without images.
    QTest::newRow("plain # and digits stay text") << QStringLiteral("#1 & 2 < 3") << QStringList();
    QTest::newRow("no image stays text") << unicorn << QStringList();
    // An img tag written by the sender must not come through, even when it uses the scheme the
    // renderer itself writes.
    QTest::newRow("peer cannot name an emoji image")
        << QStringLiteral("<img src=\"parlox-emoji:../../../dev/zero\">x") << QStringList();
}

void TestMessageRender::emojiShownAsImages()
{
    QFETCH(QString, content);
    QFETCH(QStringList, images);

    RenderOptions o = options();
    o.emojiImages = emojiImages();
    // With a missing or empty set the rows that expect no images would pass without testing
    // anything.
    QVERIFY(o.emojiImages && !o.emojiImages->isEmpty());
    const MessageRecord r = record(QStringLiteral("10002"), 0, content.toUtf8());
    QTextDocument withImages;
    withImages.setHtml(MessageRenderer::renderMessage(r, o, true));
    QTextDocument plain;
    // The same record without an image set is the reference: images may replace emoji but must not
    // add, drop or move any other text.
    plain.setHtml(MessageRenderer::renderMessage(r, options(), true));

    const auto shown = imagesAndText(withImages);
    QCOMPARE(shown.first, images);
    // Putting each image's emoji back gives the text shown without images.
    QCOMPARE(shown.second, imagesAndText(plain).second);
    for (QTextBlock block = withImages.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            QCOMPARE(format.toImageFormat().height(), qreal(o.emojiSize));
            // The name is turned back into its emoji and compared with the tool tip. Selectors are
            // removed on both sides because the tool tip may hold 2764 FE0F where the name
            // 2764.png stands for 2764 alone.
            QCOMPARE(EmojiImageSet::withoutSelectors(format.toolTip()),
                EmojiImageSet::withoutSelectors(
                    EmojiImageSet::textFromUrl(format.toImageFormat().name())));
        }
    }
}

void TestMessageRender::emojiOnlyInText_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");

    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    // One arg() call fills both places marked %1. The size of 18 written here has to match the one
    // passed to withImages() in emojiOnlyInText().
    const QString image =
        QStringLiteral("<img src=\"parlox-emoji:1f600.png\" width=\"18\" "
                       "height=\"18\" align=\"middle\" alt=\"%1\" title=\"%1\" />")
            .arg(grin);
    QTest::newRow("text") << QStringLiteral("a") + grin << QStringLiteral("a") + image;
    // Of the three emoji only the one between the tags is replaced. The title holds a > inside its
    // quotes, so a scan that ends the tag at the first > would take the second emoji for text.
    QTest::newRow("attribute values stay")
        << QStringLiteral("<a href=\"http://x/") + grin + QStringLiteral("\" title='>") + grin
            + QStringLiteral("'>") + grin + QStringLiteral("</a>")
        << QStringLiteral("<a href=\"http://x/") + grin + QStringLiteral("\" title='>") + grin
            + QStringLiteral("'>") + image + QStringLiteral("</a>");
    QTest::newRow("no emoji") << QStringLiteral("<p>&amp; x</p>")
                              << QStringLiteral("<p>&amp; x</p>");
    // D83D is the first half of the UTF-16 pair for 1F600. Without its second half it is no emoji
    // and must be passed on unchanged, without reading past the end of the string.
    QTest::newRow("lone surrogate") << QString(QChar(0xD83D)) << QString(QChar(0xD83D));
}

void TestMessageRender::emojiOnlyInText()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(emojiImages()->withImages(html, 18), expected);
}

void TestMessageRender::emojiImageReference_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("fileName");

    QTest::newRow("single") << QByteArray("parlox-emoji:1f600.png") << QByteArray("1f600.png");
    QTest::newRow("sequence") << QByteArray("parlox-emoji:1f468-200d-1f469.png")
                              << QByteArray("1f468-200d-1f469.png");
    QTest::newRow("path") << QByteArray("parlox-emoji:../1f600.png") << QByteArray("");
    QTest::newRow("absolute") << QByteArray("parlox-emoji:/etc/passwd") << QByteArray("");
    // Image names are built in lower case, so the upper-case spelling does not match the form of
    // one.
    QTest::newRow("upper case") << QByteArray("parlox-emoji:1F600.png") << QByteArray("");
    QTest::newRow("no digits") << QByteArray("parlox-emoji:.png") << QByteArray("");
    QTest::newRow("empty part") << QByteArray("parlox-emoji:1f600--200d.png") << QByteArray("");
    // The largest code point, 10FFFF, has six hex digits, so a part with seven cannot be one.
    QTest::newRow("too long") << QByteArray("parlox-emoji:1234567.png") << QByteArray("");
    QTest::newRow("other scheme") << QByteArray("file:1f600.png") << QByteArray("");
    // QUrl splits this into the host h and the path /1f600.png, so the name has to be judged with
    // the rest of the URL in view.
    QTest::newRow("host") << QByteArray("parlox-emoji://h/1f600.png") << QByteArray("");
    // QUrl keeps the x apart as the query; a look at the path alone would see a well-formed name.
    QTest::newRow("query") << QByteArray("parlox-emoji:1f600.png?x") << QByteArray("");
}

void TestMessageRender::emojiImageReference()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, fileName);
    QCOMPARE(EmojiImageSet::fileNameFromUrl(QUrl(QString::fromLatin1(url))),
        QString::fromLatin1(fileName));
}

void TestMessageRender::emojiImagesPerMessageLimited_data()
{
    QTest::addColumn<int>("emoji");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("images");
    QTest::newRow("fewer than the limit") << 5 << 100 << 5;
    // Two limits meet here: the fold shortens the message first, and of the emoji still shown 100
    // become images.
    QTest::newRow("many, folded") << 10000 << 100 << 100;
    // 150 emoji stay below the fold, so 20 are images and the other 130 must still be there as
    // text.
    QTest::newRow("many, limit below the fold") << 150 << 20 << 20;
    // A limit of zero means no images at all, not an unlimited number.
    QTest::newRow("none as images") << 50 << 0 << 0;
}

void TestMessageRender::emojiImagesPerMessageLimited()
{
    QFETCH(int, emoji);
    QFETCH(int, limit);
    QFETCH(int, images);
    RenderOptions o = options();
    o.emojiImages = emojiImages();
    o.maxEmojiImages = limit;
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    const MessageRecord r = record(QStringLiteral("10002"), 0, grin.repeated(emoji).toUtf8());
    QTextDocument document;
    document.setHtml(MessageRenderer::renderMessage(r, o, true));
    const auto shown = imagesAndText(document);
    QCOMPARE(shown.first.size(), images);
    // The emoji after the last image are still there, as text.
    const int asText = document.toPlainText().count(grin);
    // An image is a placeholder in the plain text and is not counted as an emoji. The sum is held
    // against at most 200 because a folded message does not show them all: of 10,000 emoji, 100
    // images and at least 100 as text are enough.
    QVERIFY2(asText + images >= qMin(emoji, 200), qPrintable(QString::number(asText)));
}

void TestMessageRender::longMessageFolded_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("folded");

    const QByteArray grin("\xF0\x9F\x98\x80");
    QByteArray book;
    // Room first: a += of joined pieces reserves the exact size each time, which copies the
    // whole text on every line under the sanitizers' allocator.
    book.reserve(5 * 1000 * 1000 + 64);
    // The loop stops by size, so the last line may run past five million bytes; at under 30 bytes
    // a line that stays within the 64 reserved on top.
    for (int i = 0; book.size() < 5 * 1000 * 1000; ++i)
        book += "line " + QByteArray::number(i) + " of a long text\n";
    // Every content finishes with the word "end", the marker by which longMessageFolded() tells
    // whether the tail of the message is shown.
    QTest::newRow("5 MB of text") << "<div class=c>" + book + "end</div>" << true;
    QTest::newRow("10,000 emoji") << grin.repeated(10000) + "end" << true;
    QTest::newRow("one long line") << QByteArray(50000, 'x') + "end" << true;
    // Just over 200 bytes, so it is the number of lines that folds this one and not its length.
    QTest::newRow("many short lines") << QByteArray("a\n").repeated(100) + "end" << true;
    // Eight bytes of source give one visible character, so 160,000 bytes hold 20,000 characters of
    // text.
    QTest::newRow("markup and text beyond the raw cut")
        << QByteArray("<b>x</b>").repeated(20000) + "end" << true;
    QTest::newRow("ordinary") << QByteArray("<div class=c>hello\nthere end</div>") << false;
    QTest::newRow("just below the fold") << QByteArray(1990, 'y') + "end" << false;
    // 1997 letters and "end" make 2000 visible characters. The 500 blanks after them go beyond
    // that but hide nothing, so a fold link would have nothing to reveal.
    QTest::newRow("only blanks after the fold")
        << QByteArray(1997, 'y') + "end" + QByteArray(500, ' ') << false;
}

void TestMessageRender::longMessageFolded()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, folded);
    RenderOptions o = options();
    o.emojiImages = emojiImages();
    const MessageRecord r = record(QStringLiteral("10002"), 0, content);
    const QString html = MessageRenderer::renderMessage(r, o);
    QCOMPARE(html.contains(QLatin1String("href=\"parlox-more:7\"")), folded);
    QTextDocument document;
    document.setHtml(MessageRenderer::documentHead() + html + MessageRenderer::documentTail());
    // This search depends on the record being a received one: "Sending" and "Resend" in the header
    // of an own message contain "end" as well.
    QCOMPARE(!document.toPlainText().contains(QLatin1String("end")), folded);
    if (!folded)
        return;
    // What is shown is bounded, whatever the message's size.
    QVERIFY2(
        document.characterCount() < 4000, qPrintable(QString::number(document.characterCount())));
    // Reading the link back must give the ID it was written with, since that number is all the
    // link says about which message to unfold.
    QCOMPARE(foldedRecordOf(QUrl(QStringLiteral("parlox-more:7"))), 7);

    // Unfolded, the whole message is there and the link is gone.
    RenderPlace place;
    place.expanded = true;
    const QString whole = MessageRenderer::renderMessage(r, o, true, place);
    QVERIFY(!whole.contains(QLatin1String("parlox-more:")));
    // Laying out megabytes is the renderer benchmark's business (it takes minutes under the
    // sanitizers); here the document is checked for what a view lays out in a blink.
    if (whole.size() > 200000) {
        QVERIFY(whole.contains(QLatin1String("end</div>")));
        return;
    }
    QTextDocument unfolded;
    unfolded.setHtml(whole);
    // The body is the last text of the document, so nothing may follow the marker once the fold
    // link is gone.
    QVERIFY(unfolded.toPlainText().endsWith(QLatin1String("end")));
}

void TestMessageRender::cutContentSafely_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("cut");
    QTest::addColumn<bool>("wasCut");

    QTest::newRow("short enough") << QByteArray("abc") << 3 << QByteArray("abc") << false;
    // Content stops at its first NUL. Two bytes fit the limit of three, so nothing counts as cut
    // although the array holds seven. The explicit length is needed because the constructor would
    // otherwise stop at the NUL itself.
    QTest::newRow("ends at its NUL") << QByteArray("ab\0cdef", 7) << 3 << QByteArray("ab") << false;
    QTest::newRow("plain") << QByteArray("abcdef") << 3 << QByteArray("abc") << true;
    // The emoji takes bytes 2 to 5, so a limit of 4 falls in its middle and the cut moves back to
    // 2.
    QTest::newRow("not inside a UTF-8 sequence")
        << QByteArray("ab\xF0\x9F\x98\x80") << 4 << QByteArray("ab") << true;
    QTest::newRow("not inside a tag")
        << QByteArray("ab<font color=x>c") << 8 << QByteArray("ab") << true;
    // The a, the three bytes of the tag and the c make exactly five, so the cut needs no step
    // back. The open b is left open; closing elements is the work of cutHtml().
    QTest::newRow("after a whole tag")
        << QByteArray("a<b>cdef") << 5 << QByteArray("a<b>c") << true;
    QTest::newRow("not inside an entity") << QByteArray("a&amp;b") << 4 << QByteArray("a") << true;
    // Byte 30 lies in the name between two complete tags, where stepping out of a tag would not
    // help. The cut has to go back to the start of the whole reference, at byte 3.
    QTest::newRow("not inside a reference")
        << QByteArray("hi <file><type>i</type><name>/c/x</name></file>!") << 30 << QByteArray("hi ")
        << true;
    // The reference is 44 bytes long, so a limit of 45 takes it whole together with one
    // exclamation mark.
    QTest::newRow("after a whole reference")
        << QByteArray("<file><type>i</type><name>/c/x</name></file>!!!") << 45
        << QByteArray("<file><type>i</type><name>/c/x</name></file>!") << true;
}

void TestMessageRender::cutContentSafely()
{
    QFETCH(QByteArray, content);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, cut);
    QFETCH(bool, wasCut);
    // Starting from the opposite of the expected value makes the test fail if cutContent() leaves
    // the flag unwritten.
    bool actual = !wasCut;
    QCOMPARE(MessageFold::cutContent(content, maxBytes, &actual), cut);
    QCOMPARE(actual, wasCut);
}

void TestMessageRender::cutHtmlClosesElements_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<int>("maxLines");
    QTest::addColumn<QString>("cut");

    // Tags do not count towards the limit: three letters are kept, then the open elements are
    // closed from the inside out.
    QTest::newRow("closes what is open")
        << QStringLiteral("<div class=\"c\"><b>abcdef</b></div>") << 3 << 10
        << QStringLiteral("<div class=\"c\"><b>abc</b></div>");
    // Only four letters are kept under a limit of twelve, so the line break and the image use up
    // room too. Neither gets a closing tag.
    QTest::newRow("void elements stay unclosed")
        << QStringLiteral("<i>a<br>b<img src=\"x\" />cdefghijklmnop</i>") << 12 << 10
        << QStringLiteral("<i>a<br>b<img src=\"x\" />cd</i>");
    QTest::newRow("an entity is one character")
        << QStringLiteral("&amp;&lt;xyz") << 2 << 10 << QStringLiteral("&amp;&lt;");
    // The line feed that would start a third line is dropped with it, so the result ends on the
    // last letter of the second.
    QTest::newRow("lines") << QStringLiteral("<u>a\nb\nc\nd</u>") << 100 << 2
                           << QStringLiteral("<u>a\nb</u>");
    QTest::newRow("a closed element is not closed again") << QStringLiteral(
        "<b>ab</b><i>cdefgh</i>") << 4 << 10 << QStringLiteral("<b>ab</b><i>cd</i>");
    // 23 characters reach two letters into "river". The cut goes back to the end of "the" and
    // drops the blank before the broken word as well.
    QTest::newRow("ends after a whole word") << QStringLiteral("walk north along the river") << 23
                                             << 10 << QStringLiteral("walk north along the");
    // The limit falls inside "north", and the way back leads past its opening tag, so no empty i
    // element may be left at the end.
    QTest::newRow("a whole word across an element")
        << QStringLiteral("<b>walk</b> <i>north</i>") << 7 << 10 << QStringLiteral("<b>walk</b>");
    // Going back to a whole word would leave just the "a". The word is split instead, and 2 + 48
    // characters fill the limit of 50.
    QTest::newRow("one long word is cut where the limit falls")
        << QStringLiteral("a ") + QString(100, QLatin1Char('x')) << 50 << 10
        << QStringLiteral("a ") + QString(48, QLatin1Char('x'));
    // The limit is reached with only blanks left over. They are kept and the text does not count
    // as cut, the same rule that spares a message with trailing blanks its fold link.
    QTest::newRow("nothing visible after the cut")
        << QStringLiteral("<b>abc</b>  ") << 3 << 10 << QStringLiteral("<b>abc</b>  ");
}

void TestMessageRender::cutHtmlClosesElements()
{
    QFETCH(QString, html);
    QFETCH(int, maxChars);
    QFETCH(int, maxLines);
    QFETCH(QString, cut);
    bool wasCut = false;
    QCOMPARE(MessageFold::cutHtml(html, maxChars, maxLines, &wasCut), cut);
    // No column for the flag is needed: the text was cut exactly when the expected result differs
    // from the input.
    QCOMPARE(wasCut, cut != html);
}

// QTEST_MAIN creates the application object before the first test runs; the text documents need it
// for their fonts.
QTEST_MAIN(TestMessageRender)
#include "tst_messagerender.moc"

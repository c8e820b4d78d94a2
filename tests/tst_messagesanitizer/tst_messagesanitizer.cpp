// The sanitiser against what peers can send: only our composer's markup survives, attachment
// references are honoured only for files of the cache (or the user's own), and nothing in the
// output makes a text document load a file that the checks did not allow.

#include "ui/chatlogic/messagesanitizer.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrl>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The markup tables are about elements and attributes: the isolates around each paragraph
// (see directionality) are left out of their comparisons.
QString withoutIsolates(QString html)
{
    // Works on a copy, as the text is passed by value. Pairs that the content itself carried would
    // vanish as well as those the sanitiser adds, so the directionality tests compare without this
    // helper.
    return html.remove(QChar(0x2068)).remove(QChar(0x2069));
}

// {FSI}, {PDI}, {RLO} ... written out, so that rows show where each control goes.
QString controls(QString text)
{
    // The replacements hold no braces, so the order of the table does not matter, and text without
    // a placeholder passes through unchanged. {A} and {B} stand for right-to-left letters, which
    // keeps the rows readable in any editor.
    static const QPair<const char*, ushort> names[] = { { "{LRE}", 0x202A }, { "{RLE}", 0x202B },
        { "{PDF}", 0x202C }, { "{LRO}", 0x202D }, { "{RLO}", 0x202E }, { "{LRI}", 0x2066 },
        { "{RLI}", 0x2067 }, { "{FSI}", 0x2068 }, { "{PDI}", 0x2069 }, { "{LRM}", 0x200E },
        { "{RLM}", 0x200F }, { "{A}", 0x05D0 }, { "{B}", 0x05D1 } };
    for (const auto& name : names)
        text.replace(QLatin1String(name.first), QString(QChar(name.second)));
    return text;
}

// Records every resource the document asks for instead of loading it.
class RecordingDocument : public QTextDocument {
public:
    // In the order of the requests. An empty list after layout means that the markup asked for
    // nothing.
    QList<QUrl> requested;

protected:
    QVariant loadResource(int type, const QUrl& name) override
    {
        // Noted before the base class is called, so a request counts whatever comes of it.
        requested.append(name);
        return QTextDocument::loadResource(type, name);
    }
};

// Gives the percent-encoded form that is expected in href and src, for example "report%201.pdf"
// for "report 1.pdf". The encoded bytes are plain ASCII, so fromLatin1 loses nothing.
QString fileUrl(const QString& path)
{
    return QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
}

} // namespace

// QtTest runs the private slots in the order of declaration, with initTestCase before the rest,
// and calls a slot that has a matching _data function once for each row. The tests share the
// folders built by initTestCase, so a test that adds a file there has to remove it again.
class TestMessageSanitizer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void markup_data();
    void markup();
    void hugeTagIsText();
    void attachments_data();
    void attachments();
    void directionality_data();
    void directionality();
    void spoofedFileName_data();
    void spoofedFileName();
    void hostileContentLoadsNothing_data();
    void hostileContentLoadsNothing();
    void trustedPath_data();
    void trustedPath();
    void referencedPaths();

private:
    // Lets rows name paths under a temporary folder whose name differs from run to run. It fills
    // in plain paths; the encoded %URL% and %OUTURL% are replaced in attachments().
    QString expand(QString text) const
    {
        return text.replace(QLatin1String("%CACHE%"), m_cache)
            .replace(QLatin1String("%OUT%"), m_outside);
    }

    // Created along with the test object and deleted with all its contents when that object is
    // destroyed.
    QTemporaryDir m_root;
    QString m_cache; // the user's attachment cache
    QString m_outside; // a folder next to it, outside the cache
};

// Builds the files that the rows refer to. A QVERIFY that fails here makes QtTest skip the test
// functions, so they do not run on half a set of files.
void TestMessageSanitizer::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_cache = QDir(m_root.path()).absoluteFilePath(QStringLiteral("cache"));
    m_outside = QDir(m_root.path()).absoluteFilePath(QStringLiteral("outside"));
    // Makes the cache and its subfolder in one step. The folders a2 and a9 are deliberately not
    // made: rows use them for files that are gone.
    QVERIFY(QDir().mkpath(m_cache + QLatin1String("/a1")));
    QVERIFY(QDir().mkpath(m_outside));

    // The attachment rows depend on this size: they expect width 40 and height 30, and set limits
    // of 30 and 20 that the image exceeds.
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The format has to be given, since a name without an extension offers nothing to derive it
    // from.
    QVERIFY(image.save(m_cache + QLatin1String("/a1/img"), "PNG")); // no extension, as stored
    QVERIFY(image.save(m_outside + QLatin1String("/mine.png"), "PNG"));
    // The space in the name shows the difference between the name in a note and its encoded form
    // in a link.
    QFile text(m_cache + QLatin1String("/a1/report 1.pdf"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("%PDF-1.4 not really\n");
    text.close();
    // Each of these characters needs escaping in HTML. The file can stay empty because the row
    // looks at its name alone.
    QFile markupName(m_cache + QLatin1String("/a1/a<b>&c.txt"));
    QVERIFY(markupName.open(QIODevice::WriteOnly));
    markupName.close();
    // Lies in the cache like a real image, but its content is in no image format.
    QFile notImage(m_cache + QLatin1String("/a1/notimage"));
    QVERIFY(notImage.open(QIODevice::WriteOnly));
    notImage.write("just text");
    notImage.close();
    // A drawing that pulls in a device when it is drawn.
    QFile svg(m_cache + QLatin1String("/a1/drawing"));
    QVERIFY(svg.open(QIODevice::WriteOnly));
    // Well-formed and only 10 by 10, so neither broken markup nor the size limit can be the reason
    // when it is not shown as an image.
    svg.write(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"10\" height=\"10\"><image xlink:href=\"/dev/zero\" width=\"10\" "
        "height=\"10\"/></svg>");
    svg.close();
    // Reached from the rows in three ways: by a dot-dot path, through the link made below, and as
    // a listed sent file.
    QFile secret(m_outside + QLatin1String("/secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // A link inside the cache that leads out of it, and one to a device.
    QVERIFY(QFile::link(
        m_outside + QLatin1String("/secret.txt"), m_cache + QLatin1String("/a1/escape")));
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_cache + QLatin1String("/a1/zero")));
    // A FIFO: opening it for reading would block for ever.
    QCOMPARE(::mkfifo(QFile::encodeName(m_cache + QLatin1String("/a1/fifo")).constData(), 0600), 0);
}

void TestMessageSanitizer::markup_data()
{
    // Bytes instead of a string, so that rows can hold a NUL or invalid UTF-8 just as a peer could
    // send them.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain text") << QByteArray("hello") << QStringLiteral("hello");
    QTest::newRow("typed markup stays escaped")
        << QByteArray("&lt;b&gt;x&lt;/b&gt;") << QStringLiteral("&lt;b&gt;x&lt;/b&gt;");
    // The missing space before "style" must not lose that attribute. The output is written afresh:
    // values get double quotes, attributes a space between them, and del becomes s.
    QTest::newRow("composer output, attributes run together")
        << QByteArray("<div class=c align=center><font face=\"Arial\" "
                      "color=\"#ff0000\"style=\"font-size:12pt\">"
                      "<b><i><u><del><span "
                      "style=\"text-decoration:overline\">hi</span></del></u></i></b></font></div>")
        << QStringLiteral(
               "<div class=\"c\" align=\"center\"><font face=\"Arial\" color=\"#ff0000\" "
               "style=\"font-size:12pt\"><b><i><u><s><span style=\"text-decoration:overline\">hi"
               "</span></s></u></i></b></font></div>");
    // A tag that is not accepted is not removed but shown as text, with its quotes escaped too, so
    // the reader sees what was sent.
    QTest::newRow("image tag of a device") << QByteArray(
        "<img src=\"/dev/zero\">") << QStringLiteral("&lt;img src=&quot;/dev/zero&quot;&gt;");
    // Anchors in the content do not become links. Links are made from addresses found in the text,
    // as in the rows further down.
    QTest::newRow("link to a program")
        << QByteArray("<a href=\"file:///bin/sh\">x</a>")
        << QStringLiteral("&lt;a href=&quot;file:///bin/sh&quot;&gt;x&lt;/a&gt;");
    QTest::newRow("script") << QByteArray("<script>alert(1)</script>")
                            << QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt;");
    QTest::newRow("comment") << QByteArray("<!-- x -->") << QStringLiteral("&lt;!-- x --&gt;");
    QTest::newRow("table and style elements")
        << QByteArray("<table><tr><td>x</td></tr></table><style>*{}</style>")
        << QStringLiteral("&lt;table&gt;&lt;tr&gt;&lt;td&gt;x&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;"
                          "&lt;style&gt;*{}&lt;/style&gt;");
    // The whole element name has to match, not just its first letter.
    QTest::newRow("tag name that only starts like ours")
        << QByteArray("<bold>x</bold>") << QStringLiteral("&lt;bold&gt;x&lt;/bold&gt;");
    QTest::newRow("unclosed element closed at the end")
        << QByteArray("<b>bold") << QStringLiteral("<b>bold</b>");
    // Neither element is open at that point, and passing the tags on would close elements around
    // the message.
    QTest::newRow("stray closing tag dropped") << QByteArray("</b>x</div>") << QStringLiteral("x");
    // Closing b first closes the i inside it. The later </i> then finds nothing open and is
    // dropped, so y ends up outside both.
    QTest::newRow("misnested elements")
        << QByteArray("<b><i>x</b>y</i>") << QStringLiteral("<b><i>x</i></b>y");
    QTest::newRow("unterminated tag is text") << QByteArray("a<b") << QStringLiteral("a&lt;b");
    // The second "<" turns the first one into text. Reading starts again there, so <i> is a tag,
    // the spare ">" is text inside it, and the end of the content closes it.
    QTest::newRow("tag holding another tag")
        << QByteArray("<b <i>>x") << QStringLiteral("&lt;b <i>&gt;x</i>");
    // A value that fails its check costs the attribute, not the element or its text.
    QTest::newRow("colour that is not a colour")
        << QByteArray("<font color=\"red;background:url(/dev/zero)\">t</font>")
        << QStringLiteral("<font>t</font>");
    // The value is accepted without quotes, put in lower case and quoted. The three-digit form is
    // not expanded to six.
    QTest::newRow("short colour") << QByteArray("<font color=#0aF>t</font>")
                                  << QStringLiteral("<font color=\"#0af\">t</font>");
    // The single-quoted value holds a double quote. Copied into double-quoted output, it would end
    // the attribute there and start a new one.
    QTest::newRow("face breaking out of its quotes") << QByteArray(
        "<font face='x\" onmouseover=\"y'>t</font>") << QStringLiteral("<font>t</font>");
    // The size was the only declaration, so the whole style attribute goes with it. The 12pt of an
    // earlier row is kept.
    QTest::newRow("size out of range") << QByteArray("<font style=\"font-size:500pt\">t</font>")
                                       << QStringLiteral("<font>t</font>");
    // Declarations are judged one by one: the known one is kept and its neighbour is dropped.
    QTest::newRow("style smuggling a resource")
        << QByteArray(
               "<span style=\"text-decoration:overline;background-image:url(/dev/zero)\">t</span>")
        << QStringLiteral("<span style=\"text-decoration:overline\">t</span>");
    // The align attribute is known, but its value still has to be: center and right pass in other
    // rows, justify does not.
    QTest::newRow("unknown attributes dropped") << QByteArray(
        "<div class=c onclick=x style=\"background:url(/dev/zero)\" align=justify>t</div>")
                                                << QStringLiteral("<div class=\"c\">t</div>");
    QTest::newRow("other class dropped")
        << QByteArray("<div class=evil>t</div>") << QStringLiteral("<div>t</div>");
    // Tag names match in any case and "<BR/>" counts as a plain break, while "</br>" gives no
    // output.
    QTest::newRow("line breaks and paragraphs")
        << QByteArray("a<br>b<BR/>c</br><p align=right>d</p>")
        << QStringLiteral("a<br>b<br>c<p align=\"right\">d</p>");
    // If the slash were ignored, the element would stay open and make the following text bold.
    QTest::newRow("self-closed element shows nothing")
        << QByteArray("a<b/>b") << QStringLiteral("ab");
    // The number between the tags goes too, otherwise it would show up in the middle of the text.
    QTest::newRow("emoticon removed")
        << QByteArray("a<emotion>12</emotion>b") << QStringLiteral("ab");
    QTest::newRow("emoticon without end is text")
        << QByteArray("<emotion>12") << QStringLiteral("&lt;emotion&gt;12");
    // The last five are not valid references: an unknown name, zero, a surrogate, 1114112
    // (0x110000, one past the last code point 0x10FFFF) and a bare ampersand. Each stays visible
    // with its ampersand escaped.
    QTest::newRow("entities")
        << QByteArray("&amp;&lt;&#65;&#x42;&bogus;&#0;&#xD800;&#1114112;&")
        << QStringLiteral("&amp;&lt;AB&amp;bogus;&amp;#0;&amp;#xD800;&amp;#1114112;&amp;");
    // Decoding yields "<" and ">", but these are escaped again on output, so a reference cannot
    // build a tag.
    QTest::newRow("entity hiding a tag stays text")
        << QByteArray("&#60;img src=x&#62;") << QStringLiteral("&lt;img src=x&gt;");
    // The full stop ends the sentence and stays outside the link. The ampersand is escaped in the
    // href as well as in the visible text.
    QTest::newRow("web address becomes a link")
        << QByteArray("see https://example.org/a?b=1&amp;c=2.")
        << QStringLiteral(
               "see <a "
               "href=\"https://example.org/a?b=1&amp;c=2\">https://example.org/a?b=1&amp;c=2</a>.");
    QTest::newRow("mail address becomes a link")
        << QByteArray("mailto:a@b.example")
        << QStringLiteral("<a href=\"mailto:a@b.example\">mailto:a@b.example</a>");
    QTest::newRow("other schemes stay text")
        << QByteArray("javascript:alert(1) file:///etc/passwd")
        << QStringLiteral("javascript:alert(1) file:///etc/passwd");
    QTest::newRow("scheme without address stays text")
        << QByteArray("http:// mailto:") << QStringLiteral("http:// mailto:");
    // The length is given because QByteArray would otherwise stop at the NUL itself, and the row
    // would test nothing. It counts 2 letters, the NUL and the 11 characters of the tag.
    QTest::newRow("content ends at NUL")
        << QByteArray("ab\0<img src=x>", 14) << QStringLiteral("ab");
    // Each invalid byte gives one replacement character.
    QTest::newRow("invalid UTF-8") << QByteArray("a\xff\xfe") << QStringLiteral("a\uFFFD\uFFFD");
    QTest::newRow("line breaks kept")
        << QByteArray("line1\nline2") << QStringLiteral("line1\nline2");
    {
        // Built from MaxDepth so that it follows the limit. With a limit of 30, say, 30 tags would
        // open and 10 would be text; of the 40 closing tags the first 30 match and the rest are
        // dropped as stray. The limit must stay below 40 for the row to reach it.
        QByteArray deep;
        QString expected;
        for (int i = 0; i < 40; ++i)
            deep += "<b>";
        deep += "x";
        for (int i = 0; i < 40; ++i)
            deep += "</b>";
        for (int i = 0; i < MessageSanitizer::MaxDepth; ++i)
            expected += QLatin1String("<b>");
        for (int i = MessageSanitizer::MaxDepth; i < 40; ++i)
            expected += QLatin1String("&lt;b&gt;");
        expected += QLatin1Char('x');
        for (int i = 0; i < MessageSanitizer::MaxDepth; ++i)
            expected += QLatin1String("</b>");
        QTest::newRow("nesting deeper than the limit") << deep << expected;
    }
}

void TestMessageSanitizer::markup()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    // Compares the whole output, so anything extra that slips through fails the row as well.
    QCOMPARE(withoutIsolates(MessageSanitizer::toSafeHtml(content, options)), expected);
}

void TestMessageSanitizer::hugeTagIsText()
{
    // Plain letters in a well-formed tag, so its length is what sets it apart from the font tags
    // accepted in markup_data().
    const QByteArray face(5000, 'A');
    const QByteArray content = "<font face=\"" + face + "\">x";
    const QString html = withoutIsolates(MessageSanitizer::toSafeHtml(content, SanitizerOptions()));
    // The tag comes out in full as text, with nothing cut off, and the x after it is kept.
    QCOMPARE(html,
        QLatin1String("&lt;font face=&quot;") + QString::fromLatin1(face)
            + QLatin1String("&quot;&gt;x"));
}

void TestMessageSanitizer::attachments_data()
{
    QTest::addColumn<QString>("content");
    // The columns own to maxSide go into SanitizerOptions. An empty sentFile lists no file, and a
    // viewWidth of 0 leaves the image at its own size.
    QTest::addColumn<bool>("own");
    QTest::addColumn<bool>("trustOwn");
    QTest::addColumn<QString>("sentFile");
    QTest::addColumn<int>("viewWidth");
    QTest::addColumn<int>("maxSide");
    // Fragments instead of whole output: every one in contains has to occur, and none in absent
    // may.
    QTest::addColumn<QStringList>("contains");
    QTest::addColumn<QStringList>("absent");

    const QString img = QStringLiteral("<file><type>i</type><name>%1</name></file>");
    const QString file = QStringLiteral("<file><type>f</type><name>%1</name></file>");
    const QString imgUrl = QStringLiteral("%URL%/a1/img");
    // The start of a reference that was refused and shown as text. Rows list it under contains
    // when they expect refusal, and under absent when the reference has to be replaced.
    const QStringList asText = { QStringLiteral("&lt;file&gt;&lt;type&gt;") };
    // Neither an image nor a link of any kind may be left.
    const QStringList noLoad = { QStringLiteral("<img"), QStringLiteral("href") };

    QTest::newRow("cached image shown")
        << img.arg(QStringLiteral("%CACHE%/a1/img")) << false << false << QString() << 0 << 8192
        << QStringList { QStringLiteral("<img src=\"") + imgUrl
               + QStringLiteral("\" alt=\"Image\" width=\"40\" height=\"30\" />") }
        << asText;
    // The 40 pixel wide image comes out 10 wide in a view of 30, so it is made narrower than the
    // view itself.
    QTest::newRow("image wider than the view")
        << img.arg(QStringLiteral("%CACHE%/a1/img")) << false << false << QString() << 30 << 8192
        << QStringList { QStringLiteral("width=\"10\"") } << asText;
    // The limit of 20 is below both sides of the image. The file is still offered, but as a link
    // that loads nothing by itself.
    QTest::newRow("image above the pixel bound becomes a link")
        << img.arg(QStringLiteral("%CACHE%/a1/img")) << false << false << QString() << 0 << 20
        << QStringList { QStringLiteral("<a href=\"") + imgUrl
               + QStringLiteral("\">View the image</a>") }
        << QStringList { QStringLiteral("<img") };
    QTest::newRow("unreadable image becomes a link")
        << img.arg(QStringLiteral("%CACHE%/a1/notimage")) << false << false << QString() << 0
        << 8192 << QStringList { QStringLiteral("View the image") }
        << QStringList { QStringLiteral("<img") };
    QTest::newRow("drawing format becomes a link")
        << img.arg(QStringLiteral("%CACHE%/a1/drawing")) << false << false << QString() << 0 << 8192
        << QStringList { QStringLiteral("View the image") }
        << QStringList { QStringLiteral("<img") };
    QTest::newRow("device named directly") << img.arg(QStringLiteral("/dev/zero")) << false << false
                                           << QString() << 0 << 8192 << asText << noLoad;
    QTest::newRow("file outside the cache") << file.arg(QStringLiteral("/etc/hostname")) << false
                                            << false << QString() << 0 << 8192 << asText << noLoad;
    // The path begins with the cache's own path, so comparing the start of the text would let it
    // through.
    QTest::newRow("dot-dot out of the cache")
        << file.arg(QStringLiteral("%CACHE%/../outside/secret.txt")) << false << false << QString()
        << 0 << 8192 << asText << noLoad;
    // Nothing in the path gives it away. The link has to be resolved before the place of the file
    // is judged.
    QTest::newRow("link in the cache leading out")
        << file.arg(QStringLiteral("%CACHE%/a1/escape")) << false << false << QString() << 0 << 8192
        << asText << noLoad;
    QTest::newRow("link in the cache to a device")
        << img.arg(QStringLiteral("%CACHE%/a1/zero")) << false << false << QString() << 0 << 8192
        << asText << noLoad;
    // The FIFO does lie in the cache, so its path is accepted and a note appears instead of the
    // raw reference. Were it opened to look for an image, the test would hang here.
    QTest::newRow("FIFO in the cache is not opened")
        << img.arg(QStringLiteral("%CACHE%/a1/fifo")) << false << false << QString() << 0 << 8192
        << QStringList { QStringLiteral("no longer available") } << noLoad;
    QTest::newRow("relative path") << file.arg(QStringLiteral("cache/a1/report 1.pdf")) << false
                                   << false << QString() << 0 << 8192 << asText << noLoad;
    QTest::newRow("received file note")
        << file.arg(QStringLiteral("%CACHE%/a1/report 1.pdf")) << false << false << QString() << 0
        << 8192
        << QStringList { QStringLiteral("He/she sent file \"report 1.pdf\" to you."),
               QStringLiteral("<a href=\"%URL%/a1/report%201.pdf\">View the file</a>") }
        << asText;
    // Two layers of escaping meet: the URL turns the angle brackets into %3C and %3E but leaves
    // the ampersand, which then has to become &amp; for the HTML.
    QTest::newRow("file name with markup characters")
        << file.arg(QStringLiteral("%CACHE%/a1/a<b>&c.txt")) << false << false << QString() << 0
        << 8192
        << QStringList { QStringLiteral("sent file \"a&lt;b&gt;&amp;c.txt\" to you."),
               QStringLiteral("<a href=\"%URL%/a1/a%3Cb%3E&amp;c.txt\">") }
        << asText;
    // The path is inside the cache, so the reader gets a note naming the file, but no link, as
    // there is nothing to open.
    QTest::newRow("file gone from the cache")
        << file.arg(QStringLiteral("%CACHE%/a2/gone.txt")) << false << false << QString() << 0
        << 8192 << QStringList { QStringLiteral("The file \"gone.txt\" is no longer available.") }
        << noLoad;
    QTest::newRow("unknown type letter is text")
        << QStringLiteral("<file><type>x</type><name>%CACHE%/a1/img</name></file>") << false
        << false << QString() << 0 << 8192 << asText << noLoad;
    QTest::newRow("reference without its end is text")
        << QStringLiteral("<file><type>i</type><name>%CACHE%/a1/img") << false << false << QString()
        << 0 << 8192 << asText << noLoad;
    QTest::newRow("own reference trusted for own messages")
        << img.arg(QStringLiteral("%OUT%/mine.png")) << true << true << QString() << 0 << 8192
        << QStringList { QStringLiteral("<img src=\"%OUTURL%/mine.png\"") } << asText;
    // Being our own message is not enough; together with the row above this shows that both flags
    // are needed for a file outside the cache.
    QTest::newRow("own reference not trusted when the flag is off")
        << img.arg(QStringLiteral("%OUT%/mine.png")) << true << false << QString() << 0 << 8192
        << asText << noLoad;
    // The file is in the cache and needs no special trust. Here the flag only changes the wording
    // of the note.
    QTest::newRow("own message note")
        << file.arg(QStringLiteral("%CACHE%/a1/report 1.pdf")) << true << false << QString() << 0
        << 8192 << QStringList { QStringLiteral("You sent file \"report 1.pdf\" to him/her.") }
        << asText;
    // Not our own message and outside the cache: the path is accepted because it is listed in
    // sentFiles.
    QTest::newRow("listed sent file") << file.arg(QStringLiteral("%OUT%/secret.txt")) << false
                                      << false << QStringLiteral("%OUT%/secret.txt") << 0 << 8192
                                      << QStringList { QStringLiteral("View the file") } << asText;
    QTest::newRow("markup around a reference kept")
        << QStringLiteral("<div class=c><b>") + img.arg(QStringLiteral("%CACHE%/a1/img"))
            + QStringLiteral("</b></div>")
        << false << false << QString() << 0 << 8192
        << QStringList { QStringLiteral("<div class=\"c\"><b><img"),
               QStringLiteral("/></b></div>") }
        << asText;
}

void TestMessageSanitizer::attachments()
{
    QFETCH(QString, content);
    QFETCH(bool, own);
    QFETCH(bool, trustOwn);
    QFETCH(QString, sentFile);
    QFETCH(int, viewWidth);
    QFETCH(int, maxSide);
    QFETCH(QStringList, contains);
    QFETCH(QStringList, absent);

    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    options.ownMessage = own;
    options.trustOwnReferences = trustOwn;
    if (!sentFile.isEmpty())
        options.sentFiles.insert(expand(sentFile));
    options.viewWidth = viewWidth;
    options.maxImageSide = maxSide;
    const QString html =
        withoutIsolates(MessageSanitizer::toSafeHtml(expand(content).toUtf8(), options));
    // Taken by value, since the placeholders are filled in on the copy.
    for (QString expected : contains) {
        expected.replace(QLatin1String("%OUTURL%"), fileUrl(m_outside));
        expected.replace(QLatin1String("%URL%"), fileUrl(m_cache));
        QVERIFY2(html.contains(expected), qPrintable(html));
    }
    // These are compared as they stand, so a row must not put a placeholder in absent.
    for (const QString& unexpected : absent)
        QVERIFY2(!html.contains(unexpected), qPrintable(html));
}

void TestMessageSanitizer::directionality_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("expected");

    // {A} and {B} are Hebrew letters.
    QTest::newRow("plain text stays as it is")
        << QStringLiteral("hello <b>you</b>") << QStringLiteral("hello <b>you</b>");
    // The control is dropped, yet it still causes the paragraph to be isolated. Only text without
    // any directional content stays bare.
    QTest::newRow("override in the text dropped")
        << QStringLiteral("see {RLO}gpj.exe") << QStringLiteral("{FSI}see gpj.exe{PDI}");
    QTest::newRow("override and embedding pairs dropped")
        << QStringLiteral("{RLE}a{PDF} {LRO}b{PDF}") << QStringLiteral("{FSI}a b{PDI}");
    QTest::newRow("paired isolates survive")
        << QStringLiteral("a {RLI}b{PDI} c") << QStringLiteral("{FSI}a {RLI}b{PDI} c{PDI}");
    // Isolates are paired along the text, not within elements, so the one opened inside b may
    // close after it. The last {PDI} belongs to the isolate around the paragraph, which opens just
    // before the first text.
    QTest::newRow("isolate across formatting survives") << QStringLiteral(
        "<b>a {RLI}b</b> c{PDI}") << QStringLiteral("<b>{FSI}a {RLI}b</b> c{PDI}{PDI}");
    // Two closings come before the break: one for the open {RLI}, one for the paragraph. The {PDI}
    // in the next line has lost its partner and is dropped, but that line still gets its own
    // isolate.
    QTest::newRow("isolate left open closed at the paragraph's end") << QStringLiteral(
        "a {RLI}b<br>c{PDI}") << QStringLiteral("{FSI}a {RLI}b{PDI}{PDI}<br>{FSI}c{PDI}");
    // Left in, the first of them would close the isolate around the paragraph too early.
    QTest::newRow("stray closing isolate dropped")
        << QStringLiteral("a{PDI}{PDI}b") << QStringLiteral("{FSI}ab{PDI}");
    QTest::newRow("Hebrew and Arabic kept as written, in one isolate across formatting")
        << QStringLiteral("{A}{B} <b>\u0645\u0631\u062d\u0628\u0627</b>")
        << QStringLiteral("{FSI}{A}{B} <b>\u0645\u0631\u062d\u0628\u0627</b>{PDI}");
    // Each line is decided separately: "two" holds nothing directional and gets no isolate, though
    // it shares its div with a Hebrew letter.
    QTest::newRow("each line and block on its own")
        << QStringLiteral("<div class=c>{A}<br>two</div><p>{B}</p>")
        << QStringLiteral("<div class=\"c\">{FSI}{A}{PDI}<br>two</div><p>{FSI}{B}{PDI}</p>");
    // The closing div ends the paragraph, so {PDI} is written first, then the b left open, then
    // the div.
    QTest::newRow("isolate closed before a block closes") << QStringLiteral(
        "<div><b>{A}</div>y") << QStringLiteral("<div><b>{FSI}{A}{PDI}</b></div>y");
    QTest::newRow("before a file note")
        << QStringLiteral("{A}<file><type>f</type><name>%CACHE%/a1/report 1.pdf</name></file>")
        << QStringLiteral("{FSI}{A}{PDI}<table");
    // Marks open nothing that would have to be closed, so they may stay, but they do cause the
    // isolate.
    QTest::newRow("marks stay") << QStringLiteral("a{RLM}b{LRM}c")
                                << QStringLiteral("{FSI}a{RLM}b{LRM}c{PDI}");
    QTest::newRow("links inside the isolate")
        << QStringLiteral("{RLO}https://example.org x")
        << QStringLiteral("{FSI}<a href=\"https://example.org\">https://example.org</a> x{PDI}");
}

void TestMessageSanitizer::directionality()
{
    QFETCH(QString, content);
    QFETCH(QString, expected);
    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    const QString html = MessageSanitizer::toSafeHtml(expand(controls(content)).toUtf8(), options);
    // Rows with a reference give only the start of the output, up to the note's table. Isolates
    // are what is tested here, so they are not stripped.
    if (content.contains(QLatin1String("<file>")))
        QVERIFY2(html.startsWith(controls(expected)), qPrintable(html));
    else
        QCOMPARE(html, controls(expected));
}

void TestMessageSanitizer::spoofedFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // Once the control is gone, nothing directional is left in the name, so it stands between the
    // quotes without an isolate. The Arabic name below does get one.
    QTest::newRow("override in the name")
        << QStringLiteral("{RLO}gpj.exe") << QStringLiteral("gpj.exe");
    QTest::newRow("override inside the name")
        << QStringLiteral("photo{RLO}gpj.exe") << QStringLiteral("photogpj.exe");
    QTest::newRow("isolates in the name")
        << QStringLiteral("{RLI}gpj{PDI}.exe") << QStringLiteral("gpj.exe");
    QTest::newRow("Arabic name") << QStringLiteral("\u062a\u0642\u0631\u064a\u0631.pdf")
                                 << QStringLiteral("{FSI}\u062a\u0642\u0631\u064a\u0631.pdf{PDI}");
}

// A received file whose name holds directional controls is named without them, isolated
// from the note around it, so the note shows the extension it really has.
void TestMessageSanitizer::spoofedFileName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    // The controls really are part of the name on disk. Otherwise the file would not be found, and
    // the note would say that it is no longer available.
    const QString path = m_cache + QLatin1String("/a1/") + controls(name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    const QString html = MessageSanitizer::toSafeHtml(
        "<file><type>f</type><name>" + path.toUtf8() + "</name></file>", options);
    // The quotes directly around the name make a leftover control fail the match.
    QVERIFY2(html.contains(QStringLiteral("He/she sent file \"") + controls(shown)
                 + QStringLiteral("\" to you.")),
        qPrintable(html));
    // Leaves the shared cache as the row found it.
    QVERIFY(file.remove());
}

void TestMessageSanitizer::hostileContentLoadsNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("img") << QByteArray("<img src=\"/dev/zero\"><IMG SRC=file:///dev/zero>");
    QTest::newRow("reference to /etc/hostname")
        << QByteArray("<file><type>i</type><name>/etc/hostname</name></file>");
    QTest::newRow("style background")
        << QByteArray("<div style=\"background-image:url(/dev/zero)\">x</div>");
    QTest::newRow("table background")
        << QByteArray("<table background=\"/dev/zero\"><tr><td>x</td></tr></table>");
    QTest::newRow("body background") << QByteArray("<body background=/dev/zero>x");
    QTest::newRow("link element") << QByteArray("<link rel=stylesheet href=/dev/zero>");
    // The inner "<" makes the font tag text, so the img is then read as a tag of its own and has
    // to be refused as well.
    QTest::newRow("font hiding an img")
        << QByteArray("<font face=\"<img src=/dev/zero>\">x</font>");
    // Would turn into a real image if the decoded characters were not escaped again on output.
    QTest::newRow("entity-encoded img") << QByteArray("&lt;img src=/dev/zero&gt;");
}

void TestMessageSanitizer::hostileContentLoadsNothing()
{
    QFETCH(QByteArray, content);
    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    RecordingDocument document;
    document.setHtml(MessageSanitizer::toSafeHtml(content, options));
    document.size(); // lays the document out, as a view would
    // value(0) gives an empty URL for an empty list, so the message can be built in either case.
    QVERIFY2(document.requested.isEmpty(), qPrintable(document.requested.value(0).toString()));
}

void TestMessageSanitizer::trustedPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("file in the cache") << QStringLiteral("%CACHE%/a1/img") << true;
    // Trust depends on where a path lies, not on whether the file exists. That is what lets a
    // reference to a deleted file become a note.
    QTest::newRow("gone file in the cache") << QStringLiteral("%CACHE%/a9/x") << true;
    QTest::newRow("the cache itself") << QStringLiteral("%CACHE%") << false;
    // Expands to ".../cache2/x", which starts with the cache's path but lies in another folder.
    // The comparison has to end at a separator.
    QTest::newRow("sibling with the cache's name as prefix")
        << QStringLiteral("%CACHE%2/x") << false;
    QTest::newRow("dot-dot") << QStringLiteral("%CACHE%/a1/../../outside/secret.txt") << false;
    // With no file to resolve, the dot-dot still has to be worked out from the path itself.
    QTest::newRow("gone file via dot-dot") << QStringLiteral("%CACHE%/../nothing") << false;
    QTest::newRow("link leading out") << QStringLiteral("%CACHE%/a1/escape") << false;
    QTest::newRow("relative") << QStringLiteral("a1/img") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestMessageSanitizer::trustedPath()
{
    QFETCH(QString, path);
    QFETCH(bool, trusted);
    SanitizerOptions options;
    options.cacheDirectory = m_cache;
    QCOMPARE(MessageSanitizer::isTrustedPath(expand(path), options), trusted);
    // Without a cache folder no path may pass, not even those accepted a moment ago. An empty
    // folder must not count as a prefix of everything.
    options.cacheDirectory.clear();
    QVERIFY(!MessageSanitizer::isTrustedPath(expand(path), options));
}

void TestMessageSanitizer::referencedPaths()
{
    // The last reference breaks off after its type and has no name, so it must not add an entry.
    const QByteArray content =
        "a<file><type>i</type><name>/x/1.png</name></file>b"
        "<file><type>f</type><name>/y/r 2.pdf</name></file><file><type>f</type>";
    // Paths come back in the order of the text and exactly as written. Neither file exists and no
    // options are passed, so nothing is checked here; that is left to isTrustedPath().
    QCOMPARE(MessageSanitizer::referencedPaths(content),
        QStringList({ QStringLiteral("/x/1.png"), QStringLiteral("/y/r 2.pdf") }));
}

// Supplies main() with the application object that laying out a text document relies on. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestMessageSanitizer)
#include "tst_messagesanitizer.moc"

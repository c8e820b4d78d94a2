// The view's own colours follow its palette: on a dark base as on a light one, headers,
// times, separators and links read as well as body text.

#include "ui/chatlogic/messagecolors.h"
#include "ui/chatlogic/messagerenderer.h"

#include <QPalette>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

namespace {

QPalette palette(const QColor& base, const QColor& text, const QColor& link)
{
    QPalette p(text, base);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Link, link);
    return p;
}

// The foreground of the first fragment of text that holds the word (a header's name is
// split after its first character, which carried the record's anchor).
QString colourOf(const QTextDocument& document, const QString& word)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().text().contains(word))
                return it.fragment().charFormat().foreground().color().name();
        }
    }
    return QString();
}

} // namespace

class TestMessageColors : public QObject {
    Q_OBJECT

private slots:
    void readableOnThePalette_data();
    void readableOnThePalette();
    void contrastRatio();
    void chosenColourReadable_data();
    void chosenColourReadable();
};

void TestMessageColors::readableOnThePalette_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << palette(Qt::white, Qt::black, QColor(0, 0, 0xff));
    // A dark desktop palette that keeps the light one's link colour.
    QTest::newRow("dark, default link")
        << palette(QColor(0x23, 0x26, 0x29), QColor(0xef, 0xf0, 0xf1), QColor(0, 0, 0xff));
    QTest::newRow("dark, own link")
        << palette(QColor(0x19, 0x19, 0x19), QColor(0xdd, 0xdd, 0xdd), QColor(0x29, 0x80, 0xb9));
    QTest::newRow("black") << palette(Qt::black, Qt::white, QColor(0, 0, 0x80));
    QTest::newRow("mid grey") << palette(QColor(0x80, 0x80, 0x80), Qt::black, QColor(0, 0, 0xff));
}

void TestMessageColors::readableOnThePalette()
{
    QFETCH(QPalette, palette);
    const MessageColors colors = MessageColors::fromPalette(palette);
    const QColor base = palette.color(QPalette::Base);
    const QList<QPair<const char*, QColor>> parts = { { "own", colors.own },
        { "peer", colors.peer }, { "secondary", colors.secondary }, { "failed", colors.failed },
        { "link", colors.link } };
    // Against a mid grey base 4.5 cannot be reached with every hue: as close as it gets.
    const qreal wanted = QTest::currentDataTag() == QByteArray("mid grey") ? 3.0 : 4.5;
    for (const auto& part : parts) {
        QVERIFY2(MessageColors::contrast(part.second, base) >= wanted,
            qPrintable(QStringLiteral("%1 %2 on %3: %4")
                           .arg(QLatin1String(part.first), part.second.name(), base.name())
                           .arg(MessageColors::contrast(part.second, base))));
    }
    QVERIFY(colors.own != colors.peer);

    // The rendered document uses them: a header of each side, a failed send, the day.
    RenderOptions options;
    options.ownID = QStringLiteral("10001");
    options.colors = colors;
    options.today = QDate(2024, 3, 5);
    options.locale = QLocale(QLocale::English);
    MessageRecord mine;
    mine.ID = 1;
    mine.sender = QStringLiteral("10001");
    mine.time = QDateTime(QDate(2024, 3, 5), QTime(9, 0));
    mine.type = 2;
    mine.content = "hello https://example.org/page";
    MessageRecord theirs = mine;
    theirs.ID = 2;
    theirs.sender = QStringLiteral("10002");
    theirs.type = 0;
    RenderPlace second;
    second.previous = &mine;
    QTextDocument document;
    document.setHtml(MessageRenderer::documentHead(colors)
        + MessageRenderer::renderMessage(mine, options)
        + MessageRenderer::renderMessage(theirs, options, false, second)
        + MessageRenderer::documentTail());
    QCOMPARE(colourOf(document, QStringLiteral("0001")), colors.own.name());
    QCOMPARE(colourOf(document, QStringLiteral("0002")), colors.peer.name());
    QCOMPARE(colourOf(document, QStringLiteral("oday")), colors.secondary.name());
    QCOMPARE(colourOf(document, QStringLiteral("09:00")), colors.secondary.name());
    QCOMPARE(colourOf(document, QStringLiteral("Not sent")), colors.failed.name());
    QCOMPARE(colourOf(document, QStringLiteral("Resend")), colors.link.name());
    QCOMPARE(colourOf(document, QStringLiteral("example.org")), colors.link.name());
}

void TestMessageColors::contrastRatio()
{
    QCOMPARE(qRound(MessageColors::contrast(Qt::black, Qt::white)), 21);
    QCOMPARE(MessageColors::contrast(Qt::red, Qt::red), 1.0);
    // A colour that already reads stays as it is.
    QCOMPARE(MessageColors::readableOn(Qt::black, Qt::white), QColor(Qt::black));
}

void TestMessageColors::chosenColourReadable_data()
{
    // A colour the sender chose for their text, the view's base, and whether it is shown as
    // chosen (it reads already) or changed.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<bool>("kept");
    QTest::newRow("black in a dark view") << "#000000" << QColor(0x23, 0x26, 0x29) << false;
    QTest::newRow("dark blue in a dark view") << "#000080" << QColor(0x1e, 0x1e, 0x1e) << false;
    QTest::newRow("white in a light view") << "#ffffff" << QColor(Qt::white) << false;
    QTest::newRow("black in a light view") << "#000000" << QColor(Qt::white) << true;
    QTest::newRow("red in a light view") << "#ff0000" << QColor(Qt::white) << true;
    QTest::newRow("a named colour") << "yellow" << QColor(Qt::white) << false;
}

void TestMessageColors::chosenColourReadable()
{
    QFETCH(QString, chosen);
    QFETCH(QColor, base);
    QFETCH(bool, kept);
    QPalette p = palette(base, MessageColors::readableOn(Qt::gray, base), Qt::blue);
    RenderOptions options;
    options.ownID = QStringLiteral("10001");
    options.colors = MessageColors::fromPalette(p);
    MessageRecord theirs;
    theirs.ID = 3;
    theirs.sender = QStringLiteral("10002");
    theirs.time = QDateTime(QDate(2024, 3, 5), QTime(9, 0));
    theirs.content = "<font color=\"" + chosen.toLatin1() + "\">coloured</font>";
    QTextDocument document;
    document.setHtml(MessageRenderer::documentHead(options.colors)
        + MessageRenderer::renderMessage(theirs, options) + MessageRenderer::documentTail());
    const QColor shown(colourOf(document, QStringLiteral("coloured")));
    QVERIFY(shown.isValid());
    QCOMPARE(shown == QColor(chosen), kept);
    QVERIFY2(MessageColors::contrast(shown, base) >= 2.99,
        qPrintable(shown.name() + QStringLiteral(" on ") + base.name()));
    // The stored message keeps what the sender chose.
    QVERIFY(theirs.content.contains(chosen.toLatin1()));
}

QTEST_MAIN(TestMessageColors)
#include "tst_messagecolors.moc"

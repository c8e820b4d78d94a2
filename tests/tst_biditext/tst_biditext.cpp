// Peer text with directional controls: what is dropped, what is kept, and what a text
// layout then shows, in the order a reader sees it.

#include "ui/chatlogic/biditext.h"

#include <QTextLayout>
#include <QtTest>

#include <algorithm>

namespace {

// {RLO}, {PDI} ... written out, so that rows show where each control goes.
QString controls(QString text)
{
    // Each control is a single UTF-16 unit, so a ushort holds it and one QChar replaces the whole
    // name. A name missing from this table stays in the text as typed, braces included.
    static const QPair<const char*, ushort> names[] = { { "{LRE}", 0x202A }, { "{RLE}", 0x202B },
        { "{PDF}", 0x202C }, { "{LRO}", 0x202D }, { "{RLO}", 0x202E }, { "{LRI}", 0x2066 },
        { "{RLI}", 0x2067 }, { "{FSI}", 0x2068 }, { "{PDI}", 0x2069 }, { "{LRM}", 0x200E },
        { "{RLM}", 0x200F }, { "{ALM}", 0x061C } };
    for (const auto& name : names)
        text.replace(QLatin1String(name.first), QString(QChar(name.second)));
    return text;
}

// The characters of the text from left to right as a layout places them, controls left out.
QString visualOrder(const QString& text)
{
    QTextLayout layout(text);
    QTextOption option;
    // Fixes the base direction of the line, so that it does not depend on which letters the text
    // begins with.
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough to keep the whole text on one line. After a wrap, positions would start again
    // from the left and the sort below would mix the lines.
    line.setLineWidth(100000);
    layout.endLayout();
    QList<QPair<qreal, QChar>> placed;
    // Goes by UTF-16 unit, so it suits texts without surrogate pairs, like the rows of shownOrder.
    for (int i = 0; i < text.size(); ++i) {
        if (BidiText::isDirectionalControl(text.at(i)))
            continue;
        // The middle of the glyph: between its two edges, whichever side each is on.
        const qreal a = line.cursorToX(i, QTextLine::Leading);
        const qreal b = line.cursorToX(i, QTextLine::Trailing);
        placed.append(qMakePair((a + b) / 2, text.at(i)));
    }
    // A stable sort keeps characters at the same position in their order in the text, so the
    // result is the same on each run.
    std::stable_sort(placed.begin(), placed.end(),
        [](const QPair<qreal, QChar>& x, const QPair<qreal, QChar>& y) {
            return x.first < y.first;
        });
    QString out;
    for (const auto& p : placed)
        out += p.second;
    return out;
}

} // namespace

class TestBidiText : public QObject {
    Q_OBJECT

private slots:
    void balanced_data();
    void balanced();
    void isolated();
    void withoutControls();
    void shownOrder_data();
    void shownOrder();
    void paragraphRuns();
};

// Both columns use the {NAME} spelling, and the test converts both. Embeddings and overrides go
// even when properly closed, while isolates stay if they are paired.
void TestBidiText::balanced_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << QStringLiteral("report.pdf") << QStringLiteral("report.pdf");
    QTest::newRow("override") << QStringLiteral("{RLO}gpj.exe") << QStringLiteral("gpj.exe");
    QTest::newRow("override closed again")
        << QStringLiteral("a{RLO}gpj.exe{PDF}b") << QStringLiteral("agpj.exeb");
    QTest::newRow("embeddings nested")
        << QStringLiteral("{LRE}a{RLE}b{RLO}c{PDF}{PDF}{PDF}") << QStringLiteral("abc");
    QTest::newRow("unpaired closing override") << QStringLiteral("a{PDF}b") << QStringLiteral("ab");
    QTest::newRow("paired isolates survive")
        << QStringLiteral("a{RLI}b{PDI}c{LRI}d{PDI}") << QStringLiteral("a{RLI}b{PDI}c{LRI}d{PDI}");
    QTest::newRow("nested isolates survive")
        << QStringLiteral("{FSI}a{RLI}b{PDI}c{PDI}") << QStringLiteral("{FSI}a{RLI}b{PDI}c{PDI}");
    // The {PDI} closes the innermost isolate, which is the {FSI}. The {RLI} is then left without
    // an end and is dropped.
    QTest::newRow("isolate left open dropped")
        << QStringLiteral("a{RLI}b{FSI}c{PDI}") << QStringLiteral("ab{FSI}c{PDI}");
    // The first {PDI} has nothing to close, the second closes the {LRI}, and the third again has
    // nothing to close.
    QTest::newRow("closing isolate without opening dropped")
        << QStringLiteral("a{PDI}b{LRI}c{PDI}{PDI}") << QStringLiteral("ab{LRI}c{PDI}");
    // An isolate does not reach past the end of its paragraph. The {RLI} is thus unclosed on the
    // first line, and the {PDI} on the second has no partner, so both go.
    QTest::newRow("a line break ends open isolates")
        << QStringLiteral("a{RLI}b\nc{PDI}") << QStringLiteral("ab\nc");
    QTest::newRow("override inside an isolate")
        << QStringLiteral("{RLI}{RLO}ab{PDI}") << QStringLiteral("{RLI}ab{PDI}");
    QTest::newRow("marks stay") << QStringLiteral("a{RLM}b{LRM}c{ALM}")
                                << QStringLiteral("a{RLM}b{LRM}c{ALM}");
    QTest::newRow("Hebrew") << QStringLiteral("\u05e9\u05dc\u05d5\u05dd.txt")
                            << QStringLiteral("\u05e9\u05dc\u05d5\u05dd.txt");
    // Three levels more than the limit. An opening that is dropped must take its closing with it:
    // for a limit of 2, five pairs around x become {LRI}{LRI}x{PDI}{PDI}, with no {PDI} left over.
    QString deep, kept;
    for (int i = 0; i < BidiText::MaxDepth + 3; ++i)
        deep += QStringLiteral("{LRI}");
    deep += QLatin1Char('x');
    for (int i = 0; i < BidiText::MaxDepth + 3; ++i)
        deep += QStringLiteral("{PDI}");
    for (int i = 0; i < BidiText::MaxDepth; ++i)
        kept.prepend(QStringLiteral("{LRI}")).append(QStringLiteral("{PDI}"));
    // All names are five characters long and there are as many openings as closings, so the middle
    // of the string lies exactly between them.
    kept.insert(kept.size() / 2, QLatin1Char('x'));
    QTest::newRow("nesting deeper than the limit") << deep << kept;
}

void TestBidiText::balanced()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(BidiText::balanced(controls(text)), controls(expected));
}

// The wrapping depends on the text as given: "{RLO}Bob" loses its override and is still wrapped,
// while plain Latin text and the empty string come back unchanged. The Adlam letter is two UTF-16
// units, so a check of single units would not recognise it.
void TestBidiText::isolated()
{
    QCOMPARE(BidiText::isolated(QString()), QString());
    // Nothing in it can reorder anything: left as it is.
    QCOMPARE(BidiText::isolated(QStringLiteral("Bob 2 (x)")), QStringLiteral("Bob 2 (x)"));
    QCOMPARE(BidiText::isolated(controls(QStringLiteral("{RLO}Bob"))),
        controls(QStringLiteral("{FSI}Bob{PDI}")));
    QCOMPARE(BidiText::isolated(controls(QStringLiteral("a{LRM}"))),
        controls(QStringLiteral("{FSI}a{LRM}{PDI}")));
    QCOMPARE(
        BidiText::isolated(QStringLiteral("\u05d0")), controls(QStringLiteral("{FSI}\u05d0{PDI}")));
    // A right-to-left letter outside the first plane (Adlam).
    QCOMPARE(BidiText::isolated(QStringLiteral("\U0001E900")),
        controls(QStringLiteral("{FSI}\U0001E900{PDI}")));
}

void TestBidiText::withoutControls()
{
    // Unlike balanced(), this also removes paired isolates and the marks; the letters stay in
    // their stored order.
    QCOMPARE(BidiText::withoutControls(
                 controls(QStringLiteral("{RLI}a{RLM}b{PDI}{RLO}c{PDF}{LRE}{ALM}d\u05e9"))),
        QStringLiteral("abcd\u05e9"));
}

void TestBidiText::shownOrder_data()
{
    QTest::addColumn<QString>("text"); // the peer's text
    QTest::addColumn<QString>("around"); // our text around it, %1 = the peer's text
    QTest::addColumn<QString>("shown"); // left to right, as a reader sees it

    // Without the isolation the override would run on into our own text, and the line would read
    // "file tnes exe.jpg".
    QTest::newRow("file name with an override")
        << QStringLiteral("{RLO}gpj.exe") << QStringLiteral("file %1 sent")
        << QStringLiteral("file gpj.exe sent");
    QTest::newRow("name with an override left open before the ID")
        << QStringLiteral("{RLO}Bob") << QStringLiteral("%1(42)") << QStringLiteral("Bob(42)");
    // The name itself reads from right to left, so its last letter stands leftmost. The isolate
    // keeps the bracketed ID out of that run, or it would move to the left of the name.
    QTest::newRow("Hebrew name before the ID")
        << QStringLiteral("\u05d0\u05d1 \u05d2") << QStringLiteral("%1(42)")
        << QStringLiteral("\u05d2 \u05d1\u05d0(42)");
    // {FSI} takes its direction from the first strong letter, here an Arabic one, so "ab" comes to
    // stand left of the Arabic word while x and y keep their places.
    QTest::newRow("Arabic and Latin in one name")
        << QStringLiteral("\u0645\u0631 ab") << QStringLiteral("x %1 y")
        << QStringLiteral("x ab \u0631\u0645 y");
}

// What a layout shows: the spoofed order before, and the real one after.
void TestBidiText::shownOrder()
{
    QFETCH(QString, text);
    QFETCH(QString, around);
    QFETCH(QString, shown);
    QCOMPARE(visualOrder(around.arg(BidiText::isolated(controls(text)))), shown);
}

void TestBidiText::paragraphRuns()
{
    BidiParagraph paragraph;
    QString out = QStringLiteral("<p>");
    paragraph.end(out); // nothing shown, nothing to close
    QCOMPARE(out, QStringLiteral("<p>"));

    // The second argument is the length of out before the run is added, that is, the index where
    // the run will begin.
    out += paragraph.run(QStringLiteral("plain"), out.size());
    out += QStringLiteral("<b>");
    out += paragraph.run(QStringLiteral(" text"), out.size());
    paragraph.end(out);
    QCOMPARE(out, QStringLiteral("<p>plain<b> text"));

    out = QStringLiteral("<p>");
    // This run ends with its {RLI} open. balanced() would drop it, but here a later run of the
    // paragraph may still close it, so it is kept.
    out += paragraph.run(controls(QStringLiteral("a{RLI}b")), out.size());
    out += QStringLiteral("<b>");
    out += paragraph.run(controls(QStringLiteral("{RLO}c{PDI}{PDI}d{LRI}")), out.size());
    paragraph.end(out);
    // The first {PDI} of the second run closes the {RLI} of the first. The second one is dropped,
    // as it would otherwise close the outer {FSI}. end() then adds two: one for the open {LRI} and
    // one for the {FSI}.
    QCOMPARE(out, controls(QStringLiteral("<p>{FSI}a{RLI}b<b>c{PDI}d{LRI}{PDI}{PDI}")));

    // The same object serves again after end(), so nothing may be carried over: the leading {PDI}
    // finds no open isolate and is dropped.
    out = QStringLiteral("<br>");
    out += paragraph.run(controls(QStringLiteral("{PDI}\u05d0")), out.size());
    paragraph.end(out);
    QCOMPARE(out, controls(QStringLiteral("<br>{FSI}\u05d0{PDI}")));
}

// Laying out text needs fonts, and these need a GUI application object, so the variant of this
// macro without a GUI would not do.
QTEST_MAIN(TestBidiText)
#include "tst_biditext.moc"

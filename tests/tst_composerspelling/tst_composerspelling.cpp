// Spelling in a composer: the wavy underline on unknown words only, drawn over the text and
// never part of it; the context menu's suggestions and "Add to dictionary"; the user's
// setting; and a composer without a dictionary left as it is.

#include "ui/spellcheck/composerspelling.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

#include <memory>

namespace {

// The underlined stretches of the composer's first block, as the words they cover.
QStringList underlined(QTextEdit& edit)
{
    QStringList out;
    const QTextBlock block = edit.document()->firstBlock();
    for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
        if (range.format.underlineStyle() == QTextCharFormat::WaveUnderline)
            out << block.text().mid(range.start, range.length);
    }
    return out;
}

QPoint pointAt(QTextEdit& edit, int position)
{
    QTextCursor cursor(edit.document());
    cursor.setPosition(position);
    return edit.cursorRect(cursor).center();
}

QAction* actionNamed(QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class TestComposerSpelling : public QObject {
    Q_OBJECT

private:
    QString dictDir;
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        dictDir = QFileInfo(QFINDTESTDATA("../tst_spellchecker/dict/test.aff")).absolutePath();
        QVERIFY(!dictDir.isEmpty());
        QVERIFY(home.isValid());
    }

    void marks_data()
    {
        QTest::addColumn<bool>("dictionary");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("marked");
        const bool built = SpellChecker::isCompiledIn();
        QTest::newRow("on") << true << true
                            << (built ? QStringList { QStringLiteral("wrold") } : QStringList());
        QTest::newRow("turned off in the settings") << true << false << QStringList();
        QTest::newRow("no dictionary installed") << false << true << QStringList();
    }
    void marks()
    {
        QFETCH(bool, dictionary);
        QFETCH(bool, enabled);
        QFETCH(QStringList, marked);
        QTemporaryDir none;
        QTextEdit edit;
        ComposerSpelling spelling;
        spelling.attach(&edit);
        const bool loaded =
            spelling.load(QString(), QLocale::c(), { dictionary ? dictDir : none.path() });
        QCOMPARE(loaded, dictionary && SpellChecker::isCompiledIn());
        spelling.setEnabled(enabled);
        QSignalSpy changed(&edit, &QTextEdit::textChanged);
        edit.setPlainText(QStringLiteral("hello wrold"));
        QCOMPARE(underlined(edit), marked);
        QCOMPARE(spelling.isChecking(&edit), !marked.isEmpty());

        // The marks are no edit: nothing changes in the text (a draft is saved on every
        // change), and what is sent carries no underline.
        const int changes = changed.count();
        spelling.setEnabled(!enabled);
        spelling.setEnabled(enabled);
        QCOMPARE(changed.count(), changes);
        QCOMPARE(edit.toPlainText(), QStringLiteral("hello wrold"));
        QVERIFY(!edit.toHtml().contains(QLatin1String("underline")));
    }

    // The setting applies to composers that are open, both ways.
    void settingFollowsOpenComposers()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        QTextEdit first;
        QTextEdit second;
        ComposerSpelling spelling;
        QVERIFY(spelling.load(QString(), QLocale::c(), { dictDir }));
        spelling.attach(&first);
        spelling.attach(&second);
        spelling.attach(&second); // again: one highlighter still
        first.setPlainText(QStringLiteral("wrold"));
        second.setPlainText(QStringLiteral("wrold"));
        spelling.setEnabled(false);
        QCOMPARE(underlined(first), QStringList());
        QCOMPARE(underlined(second), QStringList());
        spelling.setEnabled(true);
        QCOMPARE(underlined(first), QStringList { QStringLiteral("wrold") });
        QCOMPARE(underlined(second), QStringList { QStringLiteral("wrold") });
        QCOMPARE(second.document()->findChildren<SpellHighlighter*>().size(), 1);
    }

    void contextMenu()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        const QString list = home.filePath(QStringLiteral("words.txt"));
        QTextEdit edit;
        edit.resize(300, 100);
        ComposerSpelling spelling;
        QVERIFY(spelling.load(list, QLocale::c(), { dictDir }));
        spelling.attach(&edit);
        edit.setPlainText(QStringLiteral("hello wrold mesage"));
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));

        // On a known word: the standard entries only.
        std::unique_ptr<QMenu> plain(spelling.createContextMenu(&edit, pointAt(edit, 2)));
        QVERIFY(!plain->findChild<QAction*>(QStringLiteral("actionAddToDictionary")));
        QVERIFY(!plain->actions().isEmpty());

        // On a misspelled word: its suggestions first, then the standard entries.
        std::unique_ptr<QMenu> menu(spelling.createContextMenu(&edit, pointAt(edit, 8)));
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("world"));
        QVERIFY(menu->actions().size() > plain->actions().size());
        menu->actions().first()->trigger();
        QCOMPARE(edit.toPlainText(), QStringLiteral("hello world mesage"));
        QCOMPARE(underlined(edit), QStringList { QStringLiteral("mesage") });

        // Taught a word, the checker underlines it no more, here and in the next run.
        std::unique_ptr<QMenu> learn(spelling.createContextMenu(&edit, pointAt(edit, 14)));
        QAction* add = learn->findChild<QAction*>(QStringLiteral("actionAddToDictionary"));
        QVERIFY(add);
        QCOMPARE(add->text(), QStringLiteral("Add \"mesage\" to dictionary"));
        add->trigger();
        QCOMPARE(underlined(edit), QStringList());
        QCOMPARE(edit.toPlainText(), QStringLiteral("hello world mesage"));
        SpellChecker next;
        next.setPersonalWordList(list);
        QVERIFY(next.open(QStringLiteral("test"), { dictDir }));
        QVERIFY(next.isCorrect(QStringLiteral("mesage")));
        QVERIFY(!actionNamed(learn.get(), QStringLiteral("No suggestions")));
    }

    // A pasted paragraph beyond the limit is left unmarked; the paragraphs around it are not.
    void longParagraphLeftUnmarked()
    {
        if (!SpellChecker::isCompiledIn())
            QSKIP("built without the spelling library");
        QTextEdit edit;
        ComposerSpelling spelling;
        QVERIFY(spelling.load(QString(), QLocale::c(), { dictDir }));
        spelling.attach(&edit);
        QString pasted;
        while (pasted.size() <= SpellHighlighter::MaxCheckedParagraph)
            pasted += QStringLiteral("wrold ");
        edit.setPlainText(QStringLiteral("wrold\n") + pasted);
        QCOMPARE(underlined(edit), QStringList { QStringLiteral("wrold") });
        const QTextBlock second = edit.document()->firstBlock().next();
        QVERIFY(second.layout()->formats().isEmpty());
    }

    // Without a dictionary the menu is the composer's own.
    void contextMenuWithoutDictionary()
    {
        QTemporaryDir none;
        QTextEdit edit;
        ComposerSpelling spelling;
        QVERIFY(!spelling.load(QString(), QLocale::c(), { none.path() }));
        spelling.attach(&edit);
        edit.setPlainText(QStringLiteral("hello wrold"));
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        std::unique_ptr<QMenu> menu(spelling.createContextMenu(&edit, pointAt(edit, 8)));
        std::unique_ptr<QMenu> standard(edit.createStandardContextMenu());
        QCOMPARE(menu->actions().size(), standard->actions().size());
    }
};

QTEST_MAIN(TestComposerSpelling)
#include "tst_composerspelling.moc"

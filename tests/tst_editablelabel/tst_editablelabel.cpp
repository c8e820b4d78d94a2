// The editable label: its edit/save button, the keys inside the line edit, and the length
// limit of what a save can store.

#include "parloxresources.h"
#include "ui/dialogs/editablelabel.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

// Works on the real child widgets, as a user would. The label is not shown on screen, so the tests
// ask isHidden(): isVisible() would be false for each child whatever its own state.
class TestEditableLabel : public QObject {
    Q_OBJECT

private:
    struct Parts {
        QPushButton* button;
        QLineEdit* edit;
        QLabel* label;
    };
    // Looks the children up by object name, which must match the names the widget gives them;
    // findChild returns null for an unknown one. The widget keeps ownership, so the pointers are
    // good only as long as it lives.
    static Parts parts(EditableLabel& widget)
    {
        return { widget.findChild<QPushButton*>(QStringLiteral("pushButton")),
            widget.findChild<QLineEdit*>(QStringLiteral("text")),
            widget.findChild<QLabel*>(QStringLiteral("label")) };
    }

private slots:
    void initTestCase() { parloxInitResources(); }

    void buttonEditsAndSaves_data()
    {
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("typed"); // replaces the text in the line edit
        // The argument of each textChanged in order. An empty list means no signal, while a list
        // holding one empty string means the emptied text was reported.
        QTest::addColumn<QStringList>("emitted");
        QTest::addColumn<QString>("saved");

        QTest::newRow("changed text is saved and reported")
            << true << QStringLiteral("Bob") << QStringList { QStringLiteral("Bob") }
            << QStringLiteral("Bob");
        QTest::newRow("same text is not reported")
            << true << QStringLiteral("old") << QStringList() << QStringLiteral("old");
        QTest::newRow("emptied text is reported")
            << true << QString() << QStringList { QString() } << QString();
        QTest::newRow("not editable: the button does nothing")
            << false << QStringLiteral("Bob") << QStringList() << QStringLiteral("old");
    }
    void buttonEditsAndSaves()
    {
        QFETCH(bool, editable);
        QFETCH(QString, typed);
        QFETCH(QStringList, emitted);
        QFETCH(QString, saved);

        EditableLabel widget;
        widget.setText(QStringLiteral("old"));
        widget.setEditable(editable);
        const Parts p = parts(widget);
        QCOMPARE(p.button->isHidden(), !editable);
        // Created after the first setText, so only what follows is counted.
        QSignalSpy changed(&widget, &EditableLabel::textChanged);

        // click() also works on a hidden button, so the row that is not editable really tests that
        // the widget ignores it.
        p.button->click();
        QCOMPARE(widget.isEditing(), editable);
        QCOMPARE(p.edit->isHidden(), !editable);
        QCOMPARE(p.label->isHidden(), editable);
        if (editable) {
            // Typing would otherwise add to "old". With an empty typed text the field just stays
            // empty, which gives the emptied row.
            p.edit->clear();
            QTest::keyClicks(p.edit, typed);
            p.button->click();
        }

        QVERIFY(!widget.isEditing());
        QVERIFY(p.edit->isHidden());
        QVERIFY(!p.label->isHidden());
        QStringList reported;
        for (const QList<QVariant>& args : qAsConst(changed))
            reported << args.at(0).toString();
        QCOMPARE(reported, emitted);
        QCOMPARE(widget.text(), saved);
        QCOMPARE(p.label->text(), saved);
    }

    void keysInsideTheEdit_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("saved");
        QTest::newRow("Return saves") << int(Qt::Key_Return) << true;
        QTest::newRow("Enter saves") << int(Qt::Key_Enter) << true;
        QTest::newRow("Escape abandons the edit") << int(Qt::Key_Escape) << false;
    }
    void keysInsideTheEdit()
    {
        QFETCH(int, key);
        QFETCH(bool, saved);

        EditableLabel widget;
        widget.setText(QStringLiteral("old"));
        widget.setEditable(true);
        const Parts p = parts(widget);
        QSignalSpy changed(&widget, &EditableLabel::textChanged);
        p.button->click();
        p.edit->clear();
        QTest::keyClicks(p.edit, QStringLiteral("new"));
        // The key goes to the line edit, not to the widget around it, as it would while the user
        // is typing.
        QTest::keyClick(p.edit, Qt::Key(key));

        QVERIFY(!widget.isEditing());
        // Saving turns "old" into "new" and reports once; Escape leaves "old" and reports nothing.
        QCOMPARE(changed.count(), saved ? 1 : 0);
        QCOMPARE(widget.text(), saved ? QStringLiteral("new") : QStringLiteral("old"));
        // An abandoned edit does not come back at the next edit.
        QCOMPARE(widget.editText(), widget.text());
    }

    void saveIsCutToTheLimit()
    {
        EditableLabel widget;
        widget.setEditable(true);
        widget.setMaxLength(256);
        const Parts p = parts(widget);
        QSignalSpy changed(&widget, &EditableLabel::textChanged);
        p.button->click();
        // 300 characters go in and 256 come out, in the signal as well as in the stored text.
        QTest::keyClicks(p.edit, QString(300, QLatin1Char('r')));
        p.button->click();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), QString(256, QLatin1Char('r')));
        QCOMPARE(widget.text().size(), 256);

        // A character outside the basic plane is not saved as half of itself.
        widget.setMaxLength(3);
        p.button->click();
        // The emoji takes two UTF-16 units, so the text has four and the limit of 3 falls inside
        // the pair. The whole emoji must go, leaving two units.
        p.edit->setText(QStringLiteral("ab") + QString::fromUcs4(U"\U0001F600"));
        p.button->click();
        QCOMPARE(widget.text(), QStringLiteral("ab"));
    }

    void openEditIsReplacedOrDropped()
    {
        EditableLabel widget;
        widget.setText(QStringLiteral("one"));
        widget.setEditable(true);
        const Parts p = parts(widget);
        QSignalSpy changed(&widget, &EditableLabel::textChanged);
        p.button->click();
        QTest::keyClicks(p.edit, QStringLiteral(" unsaved"));
        QCOMPARE(widget.text(), QStringLiteral("one")); // not saved yet

        // A new text from the program wins over what is being typed, even while the edit is open.
        widget.setText(QStringLiteral("two"));
        QCOMPARE(widget.editText(), QStringLiteral("two"));

        // Taking the right to edit away ends the edit without saving it.
        QTest::keyClicks(p.edit, QStringLiteral(" unsaved"));
        widget.setEditable(false);
        QVERIFY(!widget.isEditing());
        QVERIFY(p.edit->isHidden());
        QVERIFY(p.button->isHidden());
        QCOMPARE(widget.text(), QStringLiteral("two"));
        // Covers everything since the spy was made: neither setText from the program nor a dropped
        // edit is reported as a change.
        QCOMPARE(changed.count(), 0);
    }
};

// Widgets need a full QApplication, unlike the other two tests here.
QTEST_MAIN(TestEditableLabel)
#include "tst_editablelabel.moc"

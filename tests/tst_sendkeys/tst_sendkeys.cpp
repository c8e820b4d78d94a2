// The send keys decide on key press: one message per press, keypad Enter like Return, and
// the other modifier sends a line break instead of a message.

#include "ui/chatlogic/sendkeys.h"

#include <QtTest>

// Runs two plain functions through tables: decideSendKey, which turns a key press and the stored
// shortcut into an action, and normalisedSendShortcut, which reduces a stored setting to a
// supported one. Each _data slot fills the rows, and QtTest calls the slot of the same name once
// per row. The metatype declaration lets SendKeyAction travel through those tables as a QVariant.
Q_DECLARE_METATYPE(SendKeyAction)

class TestSendKeys : public QObject {
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
    void storedShortcut_data();
    void storedShortcut();
};

void TestSendKeys::decide_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<int>("shortcut");
    QTest::addColumn<SendKeyAction>("action");

    // Held as int because a table cell must have exactly its column's type; an int also keeps
    // combinations such as ctrl | keypad an int.
    const int none = Qt::NoModifier, ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
    const int keypad = Qt::KeypadModifier, alt = Qt::AltModifier;
    const int ret = SendWithReturn, ctrlRet = SendWithControlReturn;

    QTest::newRow("Return sends") << int(Qt::Key_Return) << none << false << ret
                                  << SendKeyAction::Send;
    // The keypad key arrives with KeypadModifier set, so that flag must not count as a modifier
    // the user held.
    QTest::newRow("keypad Enter sends like Return")
        << int(Qt::Key_Enter) << keypad << false << ret << SendKeyAction::Send;
    // Differs from the first row only in autoRepeat, so the repeat alone turns Send into Ignore.
    QTest::newRow("held Return sends once")
        << int(Qt::Key_Return) << none << true << ret << SendKeyAction::Ignore;
    QTest::newRow("Shift+Return breaks the line")
        << int(Qt::Key_Return) << shift << false << ret << SendKeyAction::InsertLineBreak;
    QTest::newRow("Control+Return does not send with Return")
        << int(Qt::Key_Return) << ctrl << false << ret << SendKeyAction::InsertLineBreak;
    QTest::newRow("Alt+Return left to the editor")
        << int(Qt::Key_Return) << alt << false << ret << SendKeyAction::PassThrough;
    QTest::newRow("Control+Return sends with Control+Return")
        << int(Qt::Key_Return) << ctrl << false << ctrlRet << SendKeyAction::Send;
    QTest::newRow("Control+keypad Enter sends with Control+Return")
        << int(Qt::Key_Enter) << (ctrl | keypad) << false << ctrlRet << SendKeyAction::Send;
    QTest::newRow("held Control+Return sends once")
        << int(Qt::Key_Return) << ctrl << true << ctrlRet << SendKeyAction::Ignore;
    QTest::newRow("Return alone does not send with Control+Return")
        << int(Qt::Key_Return) << none << false << ctrlRet << SendKeyAction::InsertLineBreak;
    // Auto-repeat suppresses sending only: where the press means a line break, holding the key
    // gives more of them.
    QTest::newRow("held Return with Control+Return keeps breaking lines")
        << int(Qt::Key_Return) << none << true << ctrlRet << SendKeyAction::InsertLineBreak;
    QTest::newRow("Shift+Return with Control+Return")
        << int(Qt::Key_Return) << shift << false << ctrlRet << SendKeyAction::InsertLineBreak;
    // Control is held, but the extra Shift keeps this from matching the send shortcut.
    QTest::newRow("Control+Shift+Return")
        << int(Qt::Key_Return) << (ctrl | shift) << false << ctrlRet << SendKeyAction::PassThrough;
    QTest::newRow("other key") << int(Qt::Key_A) << none << false << ret
                               << SendKeyAction::PassThrough;
    // 12345 is neither shortcut, so it is handled as SendWithReturn and a bare Return sends.
    QTest::newRow("unknown stored value counts as Return")
        << int(Qt::Key_Return) << none << false << 12345 << SendKeyAction::Send;
}

void TestSendKeys::decide()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, autoRepeat);
    QFETCH(int, shortcut);
    QFETCH(SendKeyAction, action);
    // The flags travelled as int and become Qt::KeyboardModifiers again only here.
    QCOMPARE(decideSendKey(key, Qt::KeyboardModifiers(modifiers), autoRepeat, shortcut), action);
}

void TestSendKeys::storedShortcut_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("used");
    QTest::newRow("Return") << SendWithReturn << SendWithReturn;
    QTest::newRow("Control+Return") << SendWithControlReturn << SendWithControlReturn;
    QTest::newRow("missing setting") << -1 << SendWithReturn;
    // A valid key combination, but not one of the two supported values, so it falls back to Return
    // just as -1 does, not to the similar Control+Return.
    QTest::newRow("Control+Enter") << int(Qt::CTRL | Qt::Key_Enter) << SendWithReturn;
}

void TestSendKeys::storedShortcut()
{
    QFETCH(int, stored);
    QFETCH(int, used);
    QCOMPARE(normalisedSendShortcut(stored), used);
}

QTEST_GUILESS_MAIN(TestSendKeys)
#include "tst_sendkeys.moc"

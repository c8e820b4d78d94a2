// The account information dialog: what a showing reports when it ends, however it ends;
// reuse while it is on screen; hostile texts from the server; the state it shows.

#include "parloxresources.h"
#include "ui/dialogs/accountinfodialog.h"
#include "ui/dialogs/editablelabel.h"
#include "ui/dialogs/onlinestateview.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>

namespace {

using Ending = std::function<void(AccountInfoDialog&)>;

// The tests tell whose edit was reported by comparing these IDs, so the three must differ.
const QString Friend = QStringLiteral("10002");
const QString Other = QStringLiteral("10003");
const QString Own = QStringLiteral("10001");

// Fills in the members first and calls show() last, because a showing takes its texts from the
// members. The state member is left alone, so a dialog used twice keeps the state it had.
void showFriend(AccountInfoDialog& dialog, const QString& id, const QString& remarks,
    const QString& offlineMsg = QString())
{
    dialog.ID = id;
    dialog.remarks = remarks;
    dialog.remarksVisible = true;
    dialog.remarksReadOnly = false;
    dialog.offlineMsg = offlineMsg;
    dialog.offlineMsgReadOnly = true;
    // Set back explicitly, since a test may have used the same dialog for the own account before.
    dialog.ownAccount = false;
    dialog.show();
}

// Gives null if there is no child with that name and type. The callers use the result without a
// check, so renaming a field in the dialog crashes these tests instead of failing a comparison.
EditableLabel* field(AccountInfoDialog& dialog, const char* name)
{
    return dialog.findChild<EditableLabel*>(QLatin1String(name));
}

// Edits a field through its button and line edit, as a person would; save or leave it open.
void edit(EditableLabel* label, const QString& text, bool save = true)
{
    auto* button = label->findChild<QPushButton*>(QStringLiteral("pushButton"));
    auto* line = label->findChild<QLineEdit*>(QStringLiteral("text"));
    // One button does both jobs: this click opens the edit, and the click at the end saves it. The
    // label must therefore not be in an edit when this is called.
    button->click();
    // The line edit starts with the current text. Without this, typing "Robert" over "Bob" could
    // give a mix of both.
    line->clear();
    QTest::keyClicks(line, text);
    if (save)
        button->click();
}

// Turns the recorded signals into plain string lists, one { ID, text } pair for each emission in
// order, so that one QCOMPARE checks the count, the account and the text together. The signal must
// have at least two arguments that convert to strings.
QList<QStringList> calls(const QSignalSpy& spy)
{
    QList<QStringList> out;
    for (const QList<QVariant>& args : spy)
        out << QStringList { args.at(0).toString(), args.at(1).toString() };
    return out;
}

} // namespace

// Lets QtTest keep an Ending in a data column and fetch it again. It specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Ending)

class TestAccountInfoDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { parloxInitResources(); }

    // Each row is a function that ends the showing in its own way. They are not the same inside
    // Qt: hide(), for one, sends no close event, so a report tied to that event alone would miss
    // it.
    void everyEndingReportsOnce_data()
    {
        QTest::addColumn<Ending>("end");
        // The cast to Ending is needed because the row takes the type of what is streamed into it,
        // and a bare lambda has a type of its own that does not match the column.
        QTest::newRow("close") << Ending([](AccountInfoDialog& d) { d.close(); });
        QTest::newRow("Escape") << Ending(
            [](AccountInfoDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); });
        QTest::newRow("hide") << Ending([](AccountInfoDialog& d) { d.hide(); });
        QTest::newRow("reject") << Ending([](AccountInfoDialog& d) { d.reject(); });
        QTest::newRow("accept") << Ending([](AccountInfoDialog& d) { d.accept(); });
        // The dialog's only button: every dialog can be closed without the keyboard.
        QTest::newRow("Close button") << Ending([](AccountInfoDialog& d) {
            auto* box = d.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            // If the button is missing or has company, nothing is clicked, the dialog stays open
            // and the isVisible() check in the test fails.
            if (box && box->button(QDialogButtonBox::Close) && box->buttons().size() == 1)
                box->button(QDialogButtonBox::Close)->click();
        });
    }
    void everyEndingReportsOnce()
    {
        QFETCH(Ending, end);
        AccountInfoDialog dialog;
        // The spies are attached before the first showing, so a report sent too early would be
        // counted as well.
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        QSignalSpy offline(&dialog, &AccountInfoDialog::offlineMsgChanged);

        showFriend(dialog, Friend, QStringLiteral("Bob"));
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        edit(field(dialog, "textRemarks"), QStringLiteral("Robert"));
        end(dialog);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(calls(remarks), QList<QStringList>({ { Friend, QStringLiteral("Robert") } }));
        // The saved text also goes back into the member. The second showing below sets no members,
        // so it starts from "Robert" and finds nothing changed.
        QCOMPARE(dialog.remarks, QStringLiteral("Robert"));

        // A second ending of the same showing, and a showing without edits, add nothing.
        dialog.close();
        dialog.show();
        dialog.close();
        QCOMPARE(remarks.count(), 1);
        QCOMPARE(offline.count(), 0);
    }

    // Escape has two meanings here. In the line edit it gives up the edit, and on the dialog it
    // closes the dialog. If the first key press travelled on to the dialog, QDialog would reject
    // and the whole window would go.
    void escapeInsideAnEditOnlyAbandonsIt()
    {
        AccountInfoDialog dialog;
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        showFriend(dialog, Friend, QStringLiteral("Bob"));
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        EditableLabel* label = field(dialog, "textRemarks");
        edit(label, QStringLiteral("Robert"), false);
        auto* line = label->findChild<QLineEdit*>(QStringLiteral("text"));
        QTest::keyClick(line, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QVERIFY(!label->isEditing());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(remarks.count(), 0);
    }

    // Typing without the second click on the button leaves the edit open, and closing the dialog
    // then counts as giving it up.
    void unsavedEditIsNotReported()
    {
        AccountInfoDialog dialog;
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        showFriend(dialog, Friend, QStringLiteral("Bob"));
        edit(field(dialog, "textRemarks"), QStringLiteral("Robert"), false);
        dialog.close();
        QCOMPARE(remarks.count(), 0);
        // The next showing starts from the members again.
        showFriend(dialog, Friend, QStringLiteral("Bob"));
        // Checks the text offered for editing: the "Robert" left in the line edit by the abandoned
        // edit must not come back.
        QCOMPARE(field(dialog, "textRemarks")->editText(), QStringLiteral("Bob"));
        dialog.close();
    }

    // Shown again for another account while still on screen ("View information" on a
    // second friend): the first friend's edit goes to the first friend, and the second
    // friend's remark is left alone when the dialog closes.
    void reuseWhileVisible_data()
    {
        QTest::addColumn<bool>("editFirst");
        QTest::addColumn<QString>("secondID");
        QTest::addColumn<QList<QStringList>>("reportedAtReuse");
        QTest::newRow("edited, another friend")
            << true << Other << QList<QStringList>({ { Friend, QStringLiteral("Robert") } });
        // The same ID again still ends the first showing, so the edit is reported at once and not
        // held until the dialog closes.
        QTest::newRow("edited, same friend again")
            << true << Friend << QList<QStringList>({ { Friend, QStringLiteral("Robert") } });
        QTest::newRow("not edited, another friend") << false << Other << QList<QStringList>();
    }
    void reuseWhileVisible()
    {
        QFETCH(bool, editFirst);
        QFETCH(QString, secondID);
        QFETCH(QList<QStringList>, reportedAtReuse);

        AccountInfoDialog dialog;
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        showFriend(dialog, Friend, QStringLiteral("Bob"));
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (editFirst)
            edit(field(dialog, "textRemarks"), QStringLiteral("Robert"));

        // For the same friend the second showing brings the remark just saved, as a caller that
        // had stored it would. For the other friend it brings an unrelated one, so a mix-up shows.
        const QString secondRemark =
            secondID == Friend ? QStringLiteral("Robert") : QStringLiteral("Carol");
        // This overwrites ID and remarks before show() is called. The report for the first friend
        // must still carry 10002 and "Robert", so it cannot be put together from the members at
        // that point. A plain QWidget also gets no new show event while it is visible.
        showFriend(dialog, secondID, secondRemark, QStringLiteral("away"));
        QCOMPARE(calls(remarks), reportedAtReuse);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("labelID"))->text(), secondID);
        QCOMPARE(field(dialog, "textRemarks")->text(), secondRemark);
        QCOMPARE(field(dialog, "textOfflineMsg")->text(), QStringLiteral("away"));
        QVERIFY(dialog.windowTitle().endsWith(secondID));

        dialog.close();
        // Closing the second showing adds no report: Carol's remark was not edited, and "Robert"
        // must not be sent for 10003.
        QCOMPARE(calls(remarks), reportedAtReuse);
        QCOMPARE(dialog.remarks, secondRemark);
    }

    void ownAccountEditsOfflineMessageOnly()
    {
        AccountInfoDialog dialog;
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        QSignalSpy offline(&dialog, &AccountInfoDialog::offlineMsgChanged);
        dialog.ID = Own;
        dialog.ownAccount = true;
        dialog.remarksVisible = false;
        dialog.offlineMsg = QStringLiteral("back soon");
        dialog.offlineMsgReadOnly = false;
        dialog.show();
        // isHidden() is true for a widget hidden by itself, while isVisible() would also be false
        // merely because its window is not on screen.
        QVERIFY(field(dialog, "textRemarks")->isHidden());
        edit(field(dialog, "textOfflineMsg"), QStringLiteral("on holiday"));
        dialog.close();
        QCOMPARE(remarks.count(), 0);
        QCOMPARE(calls(offline), QList<QStringList>({ { Own, QStringLiteral("on holiday") } }));

        // A friend's offline message cannot be edited.
        showFriend(dialog, Friend, QString(), QStringLiteral("busy"));
        EditableLabel* msg = field(dialog, "textOfflineMsg");
        QVERIFY(msg->findChild<QPushButton*>(QStringLiteral("pushButton"))->isHidden());
        // Calls the slot directly, to check that the label itself refuses to start an edit when
        // read-only and does not rely on its button being hidden.
        msg->on_pushButton_clicked();
        QVERIFY(!msg->isEditing());
        dialog.close();
    }

    // A rich-text label would load the image and read /dev/zero until memory runs out.
    void hostileTextsAreShownAsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("image") << QStringLiteral("<img src=\"/dev/zero\">");
        QTest::newRow("image, no quotes") << QStringLiteral("<img src=/dev/zero width=9>");
        QTest::newRow("markup") << QStringLiteral("<b>bold</b> <a href=\"file:///etc\">x</a>");
    }
    void hostileTextsAreShownAsText()
    {
        QFETCH(QString, text);
        AccountInfoDialog dialog;
        // The same text goes into all three places, the ID included, since each ends up in a
        // label.
        dialog.ID = text;
        dialog.remarks = text;
        dialog.offlineMsg = text;
        dialog.offlineMsgReadOnly = true;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage shot = dialog.grab().toImage(); // lays out and paints every label
        QVERIFY(!shot.isNull());
        QList<QLabel*> shown { dialog.findChild<QLabel*>(QStringLiteral("labelID")) };
        for (const char* name : { "textRemarks", "textOfflineMsg" })
            shown << field(dialog, name)->findChild<QLabel*>(QStringLiteral("label"));
        for (QLabel* label : shown) {
            // The format has to be set explicitly: by default a QLabel guesses from the text
            // whether it is rich text, and these rows are made to be taken for it.
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // The text must also arrive unchanged. Escaping it would show the reader "&lt;b&gt;"
            // in a plain-text label.
            QCOMPARE(label->text(), text);
        }
        dialog.close();
    }

    void remarksAreCutToTheServerLimit()
    {
        AccountInfoDialog dialog;
        QSignalSpy remarks(&dialog, &AccountInfoDialog::remarksChanged);
        showFriend(dialog, Friend, QString());
        edit(field(dialog, "textRemarks"),
            QString(AccountInfoDialog::MaxRemarksLength + 40, QLatin1Char('x')));
        dialog.close();
        QCOMPARE(remarks.count(), 1);
        // Written as a number and not as MaxRemarksLength, so that a change of the constant is
        // noticed here. With a limit of 256, 296 characters are typed and the last 40 are lost.
        QCOMPARE(remarks.at(0).at(1).toString().size(), 256);
    }

    // The same number can read differently by owner: 5 is "Hide" for the own account but "Offline"
    // for a friend, so a friend who hides is not given away. Numbers without a name, such as 3 and
    // 77, fall back to "Offline" for a friend.
    void stateShown_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("own");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        const QString online = QStringLiteral(":/Icons/online.png");
        const QString offline = QStringLiteral(":/Icons/offline.png");
        const QString busy = QStringLiteral(":/Icons/busy.png");
        QTest::newRow("friend online") << 1 << false << QStringLiteral("Online") << online;
        QTest::newRow("friend offline") << 2 << false << QStringLiteral("Offline") << offline;
        QTest::newRow("friend busy") << 4 << false << QStringLiteral("Busy") << busy;
        QTest::newRow("friend hiding looks offline")
            << 5 << false << QStringLiteral("Offline") << offline;
        QTest::newRow("friend, unnamed state 3")
            << 3 << false << QStringLiteral("Offline") << offline;
        QTest::newRow("friend, unknown state 77")
            << 77 << false << QStringLiteral("Offline") << offline;
        QTest::newRow("own hiding")
            << 5 << true << QStringLiteral("Hide") << QStringLiteral(":/Icons/invisible.png");
        QTest::newRow("own online") << 1 << true << QStringLiteral("Online") << online;
        QTest::newRow("own offline") << 2 << true << QStringLiteral("Offline") << offline;
    }
    void stateShown()
    {
        QFETCH(int, state);
        QFETCH(bool, own);
        QFETCH(QString, name);
        QFETCH(QString, icon);
        // The mapping is checked by itself first, then through the dialog, so a failure tells
        // which of the two is wrong.
        QCOMPARE(OnlineStateView::name(state, own), name);
        QCOMPARE(OnlineStateView::iconPath(state, own), icon);

        AccountInfoDialog dialog;
        dialog.ID = Friend;
        dialog.ownAccount = own;
        // The column is an int so that rows can hold numbers the enum has no name for, as a server
        // might send them.
        dialog.state = Account::OnlineState(state);
        dialog.show();
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("labelOnlineState"));
        QVERIFY(!label->isHidden());
        QCOMPARE(label->text(), name);
        dialog.close();
    }

    // Sets neither state nor ownAccount, so it depends on their defaults: a state that hides the
    // label, and a friend's account for the title.
    void unknownStateIsNotShown()
    {
        AccountInfoDialog dialog;
        dialog.ID = Friend;
        dialog.show();
        QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("labelOnlineState"))->isHidden());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Friend Info - 10002"));
        dialog.close();
    }
};

QTEST_MAIN(TestAccountInfoDialog)
#include "tst_accountinfodialog.moc"

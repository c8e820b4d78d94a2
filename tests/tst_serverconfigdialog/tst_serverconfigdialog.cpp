// The root-server settings dialog: OK is only possible for a usable host and port, what it
// takes is trimmed and numeric, Cancel changes nothing, and each opening shows the values
// held; plus the reading and writing of the stored "host,port" setting.
#include "serveraddress.h"
#include "serverconfigdialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// Qt Test runs each private slot as a test and feeds validation() and settingForDialog() the rows
// of their _data() partners. Dialogs are local to a test, so no values carry over from one row or
// test to the next.
class TestServerConfigDialog : public QObject {
    Q_OBJECT
private slots:
    void validation_data();
    void validation();
    void firstOpeningShowsDefaults();
    void cancelKeepsValuesAndNextOpeningRestoresThem();
    void returnWithInvalidInputDoesNotAccept();
    void settingForDialog_data();
    void settingForDialog();
    void titleIsReal();
};

namespace {

// Borrowed pointers into a dialog's widget tree. They are valid only while that dialog lives, and
// a widget that was not found is null.
struct Fields {
    QLineEdit* host;
    QLineEdit* port;
    QPushButton* ok;
    QPushButton* cancel;
};

// Finds the edit fields by object name, so renaming one in the dialog makes the lookup here return
// null. The two buttons come from the button box by their standard role and need no names of their
// own.
Fields fieldsOf(ServerConfigDialog& dialog)
{
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return { dialog.findChild<QLineEdit*>(QStringLiteral("textRootServer")),
        dialog.findChild<QLineEdit*>(QStringLiteral("textRootPort")),
        box ? box->button(QDialogButtonBox::Ok) : nullptr,
        box ? box->button(QDialogButtonBox::Cancel) : nullptr };
}

} // namespace

void TestServerConfigDialog::validation_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("acceptable");
    // The stored columns count only for acceptable rows. Rejected rows fill them with "" and 0,
    // because validation() then compares with the values set before opening.
    QTest::addColumn<QString>("storedHost");
    QTest::addColumn<int>("storedPort");

    QTest::newRow("plain") << "example.org"
                           << "8080" << true << "example.org" << 8080;
    QTest::newRow("address") << "127.0.0.1"
                             << "80" << true << "127.0.0.1" << 80;
    QTest::newRow("host trimmed") << "  example.org \t"
                                  << " 443 " << true << "example.org" << 443;
    QTest::newRow("lowest port") << "h"
                                 << "1" << true << "h" << 1;
    QTest::newRow("highest port") << "h"
                                  << "65535" << true << "h" << 65535;
    // The port is read as decimal digits, so "08080" is stored as 8080 and the zero does not make
    // it invalid.
    QTest::newRow("leading zeros") << "h"
                                   << "08080" << true << "h" << 8080;
    QTest::newRow("empty host") << ""
                                << "80" << false << "" << 0;
    QTest::newRow("blank host") << "   "
                                << "80" << false << "" << 0;
    // The stored setting separates host and port with a comma, so "a,b" would be read back as host
    // "a" and port text "b".
    QTest::newRow("comma in host") << "a,b"
                                   << "80" << false << "" << 0;
    QTest::newRow("space inside host") << "exa mple.org"
                                       << "80" << false << "" << 0;
    QTest::newRow("port zero") << "h"
                               << "0" << false << "" << 0;
    // One above the highest port: 65535 is accepted in the row above and 65536 is refused.
    QTest::newRow("port too big") << "h"
                                  << "65536" << false << "" << 0;
    QTest::newRow("port 70000") << "h"
                                << "70000" << false << "" << 0;
    QTest::newRow("port letters") << "h"
                                  << "abc" << false << "" << 0;
    QTest::newRow("port negative") << "h"
                                   << "-5" << false << "" << 0;
    // A plain integer parse would read "+80" as 80, so this row pins that a sign is refused even
    // where the number would fit.
    QTest::newRow("port signed") << "h"
                                 << "+80" << false << "" << 0;
    QTest::newRow("port empty") << "h"
                                << "" << false << "" << 0;
    QTest::newRow("port with letters") << "h"
                                       << "80a" << false << "" << 0;
}

void TestServerConfigDialog::validation()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(bool, acceptable);
    QFETCH(QString, storedHost);
    QFETCH(int, storedPort);

    ServerConfigDialog dialog;
    // These values occur in no row, so input that was stored although it is invalid shows up in
    // the comparisons at the end.
    dialog.setServer(QStringLiteral("old.example"));
    dialog.setPort(1234);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Fields f = fieldsOf(dialog);
    QVERIFY(f.host && f.port && f.ok);

    // The fields open with the values held, so they are cleared before typing. For the rows with
    // empty text no key is sent and the cleared field is the input.
    f.host->clear();
    QTest::keyClicks(f.host, host);
    f.port->clear();
    QTest::keyClicks(f.port, port);
    QCOMPARE(f.ok->isEnabled(), acceptable);
    // The hint and the OK button must agree: there is text exactly when OK is disabled.
    auto* hint = dialog.findChild<QLabel*>(QStringLiteral("labelHint"));
    QVERIFY(hint);
    QCOMPARE(hint->text().isEmpty(), acceptable);

    // Both ways of confirming: the button, and accept() reached another way.
    QTest::mouseClick(f.ok, Qt::LeftButton);
    // In a valid row the click has already closed the dialog, and this second accept() must leave
    // the same values. In an invalid row the disabled button ignores the click, so this call is
    // the real attempt and the dialog itself has to refuse it.
    dialog.accept();
    if (acceptable) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.server(), storedHost);
        QCOMPARE(dialog.port(), storedPort);
    } else {
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.server(), QStringLiteral("old.example"));
        QCOMPARE(dialog.port(), 1234);
    }
}

void TestServerConfigDialog::firstOpeningShowsDefaults()
{
    // The defaults must be there both before the first show(), through the getters, and afterwards
    // in the fields.
    ServerConfigDialog dialog;
    QCOMPARE(dialog.server(), ServerAddress::defaultHost());
    QCOMPARE(dialog.port(), 80);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Fields f = fieldsOf(dialog);
    QCOMPARE(f.host->text(), ServerAddress::defaultHost());
    QCOMPARE(f.port->text(), QStringLiteral("80"));
    QVERIFY(f.ok->isEnabled());
}

void TestServerConfigDialog::cancelKeepsValuesAndNextOpeningRestoresThem()
{
    ServerConfigDialog dialog;
    dialog.setServer(QStringLiteral("kept.example"));
    dialog.setPort(8080);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Fields f = fieldsOf(dialog);
    // Both edits are valid input, so nothing but Cancel keeps them from being stored.
    f.host->setText(QStringLiteral("edited.example"));
    f.port->setText(QStringLiteral("9"));
    QTest::mouseClick(f.cancel, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.server(), QStringLiteral("kept.example"));
    QCOMPARE(dialog.port(), 8080);

    // The same dialog object is shown again and the field pointers in f are reused, so its widgets
    // have to survive closing. The fields must be refilled from the values held, not left at
    // "edited.example" and "9".
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(f.host->text(), QStringLiteral("kept.example"));
    QCOMPARE(f.port->text(), QStringLiteral("8080"));
}

void TestServerConfigDialog::returnWithInvalidInputDoesNotAccept()
{
    ServerConfigDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Fields f = fieldsOf(dialog);
    f.port->setText(QStringLiteral("0"));
    // Return in a line edit reaches the dialog without a click on OK. With port 0 it must neither
    // close the dialog nor replace the default port 80.
    QTest::keyClick(f.port, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.port(), 80);

    // The refused attempt leaves the dialog usable: correcting the port and pressing Return again
    // closes it and stores 8443.
    f.port->setText(QStringLiteral("8443"));
    QTest::keyClick(f.port, Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.port(), 8443);
}

void TestServerConfigDialog::settingForDialog_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    // The dialog starts from "prev.example", 81; missing parts keep those.
    QTest::newRow("empty") << ""
                           << "prev.example" << 81;
    QTest::newRow("host and port") << "example.org,8080"
                                   << "example.org" << 8080;
    QTest::newRow("host only") << "example.org"
                               << "example.org" << 81;
    // Empty parts are dropped before the parts are counted, so ",8080" has one part, which becomes
    // the host, and the port stays 81.
    QTest::newRow("leading comma") << ",8080"
                                   << "8080" << 81;
    QTest::newRow("empty parts dropped") << ",,example.org,,443"
                                         << "example.org" << 443;
    // A port part that is present but not numeric gives 0. It does not fall back to the previous
    // 81.
    QTest::newRow("port not a number") << "example.org,http"
                                       << "example.org" << 0;
}

void TestServerConfigDialog::settingForDialog()
{
    QFETCH(QString, setting);
    QFETCH(QString, host);
    QFETCH(int, port);
    // forDialog() takes host and port as both input and output: what it does not find in the
    // setting keeps the value passed in.
    QString h = QStringLiteral("prev.example");
    int p = 81;
    ServerAddress::forDialog(setting, &h, &p);
    QCOMPARE(h, host);
    QCOMPARE(p, port);
}

void TestServerConfigDialog::titleIsReal()
{
    ServerConfigDialog dialog;
    QVERIFY(!dialog.windowTitle().isEmpty());
    // "Dialog" is the title Qt Designer gives a new form, so this catches a title that was left
    // unset.
    QVERIFY(dialog.windowTitle() != QLatin1String("Dialog"));
}

// Widgets need a QApplication, which this macro creates. The moc output is included below because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestServerConfigDialog)
#include "tst_serverconfigdialog.moc"

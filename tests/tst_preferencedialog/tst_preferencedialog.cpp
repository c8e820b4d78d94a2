// The settings dialog against the real server: choosing a data directory (created, tested
// for writing, a user's history not replaced unasked) and changing the password, with every
// outcome shown to the user.

#include "account/account.h"
#include "config/appconfig.h"
#include "net/serverconnection.h"
#include "parloxresources.h"
#include "serverprocess.h"
#include "testdata.h"
#include "ui/common/appservices.h"
#include "ui/dialogs/datadirectory.h"
#include "ui/dialogs/passwordchangedialog.h"
#include "ui/dialogs/preferencedialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// The account that is added to the server and logged in for all tests here. The same string names
// this user's folder inside a data directory, which is why a folder "10002" counts as somebody
// else's history.
const QString User = QStringLiteral("10001");

// Deals with the modal windows that open while it lives: each one is handed to the action,
// from inside the window's own event loop, and its title and text are kept.
class ModalHandler {
public:
    // Has to exist before the call that opens the window, because a blocking window does not let
    // that call return. The timer goes on firing in the nested event loop and so reaches the
    // window from inside.
    explicit ModalHandler(std::function<void(QWidget*)> action)
        : action(std::move(action))
    {
        QObject::connect(&timer, &QTimer::timeout, [this]() {
            QWidget* modal = QApplication::activeModalWidget();
            // A window stays the active one over many ticks of the timer, but the action may run
            // only once for it. It is told apart by its address.
            if (!modal || modal == handled)
                return;
            handled = modal;
            // Only message boxes leave an entry, as "title: text"; another modal window, such as
            // the password form, reaches the action without one.
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            // Without this-> the name would mean the constructor's parameter, which has been moved
            // from and is not captured.
            this->action(modal);
        });
        timer.start(10);
    }

    // One entry for each message box in order of appearance, so that a test can also prove that no
    // question was asked.
    QStringList boxes;

private:
    std::function<void(QWidget*)> action;
    QTimer timer;
    // Only compared with the active window, never followed: the window may be gone by the next
    // tick.
    QWidget* handled = nullptr;
};

// Makes an action for ModalHandler. The button is captured by value, as the returned function is
// used after this call has ended.
std::function<void(QWidget*)> pressInBox(QMessageBox::StandardButton button)
{
    return [button](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        // The cast gives null for a modal window that is not a message box, and button() gives
        // null for a button the box lacks. Both cases end in close(), since a window left open
        // would block the test.
        if (box && box->button(button))
            box->button(button)->click();
        else
            modal->close(); // a box without that button: the only way out is closing it
    };
}

// The result of a password change opens without blocking, as a child box of the dialog.
QMessageBox* waitForResultBox(PreferenceDialog& dialog)
{
    QMessageBox* found = nullptr;
    // Waiting this way keeps the event loop running, so the server's answer can arrive and the box
    // can open. After 15 seconds without one the caller gets null and has to check for it.
    const bool shown = QTest::qWaitFor(
        [&]() {
            // Searched afresh on each round, as the box need not exist on the first; a hidden one
            // does not count as shown.
            for (QMessageBox* box : dialog.findChildren<QMessageBox*>()) {
                if (box->isVisible())
                    found = box;
            }
            return found != nullptr;
        },
        15000);
    return shown ? found : nullptr;
}

} // namespace

// The test functions run in the order they are declared, against one server, one configuration and
// one logged-in account. passwordChange has to stay last: its final row stops the server and
// nothing starts it again.
class TestPreferenceDialog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home;
    // Shared by all tests and not emptied between them. Rows that depend on what lies in a folder
    // therefore use folder names of their own.
    QTemporaryDir scratch;
    ServerProcess server;
    // Created in initTestCase after the environment is set, and before the global configuration,
    // connection and account are used.
    std::unique_ptr<AppServices> services;
    // The password the server accepts at the moment: passwordChange updates it after each row that
    // leaves the server running, so it goes from "old1" to "new1".
    QString password = QStringLiteral("old1");

private slots:
    void initTestCase()
    {
        // Everything the dialog stores stays in a home of its own.
        QVERIFY(home.isValid() && scratch.isValid());
        // The environment has to be changed before the services exist, or paths could already have
        // been worked out from the real home.
        qputenv("HOME", QFile::encodeName(home.path()));
        // The XDG variables take precedence over HOME for Qt's standard paths on Linux; values
        // inherited from the desktop would otherwise lead out of the temporary home.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral(".local/share"))));
        parloxInitResources();

        QVERIFY(server.addUser(User, password));
        QVERIFY(server.start());
        services = std::make_unique<AppServices>();
        // Stops the run before anything is written if the default data directory still lies
        // elsewhere: a later test puts a session.dat into it.
        QVERIFY(AppConfig::defaultRecordPath().startsWith(home.path()));
        globalConnection->setRootServer(server.host(), server.port());
        // The spy is in place before verify() is called, so the signal cannot be missed. The
        // return value only tells that the request got under way; the outcome is the first
        // argument of the signal.
        QSignalSpy verified(globalAccount, &Account::verifyFinished);
        QVERIFY(globalAccount->verify(User, password));
        QVERIFY(QTest::qWaitFor([&]() { return !verified.isEmpty(); }, 15000));
        QCOMPARE(verified.at(0).at(0).value<Account::VerifyError>(), Account::Ok);
    }

    void cleanupTestCase() { services.reset(); }

    // Runs before every test function and every data row. The empty path means the default
    // directory, so each row starts there and isDefaultRecordPath() tells whether that row changed
    // it.
    void init() { globalConfig->setRecordPath(QString()); }

    void dataDirectoryChoice_data()
    {
        QTest::addColumn<QString>("path"); // relative paths lie in the scratch folder
        QTest::addColumn<QString>("historyOf"); // a user whose saved history lies there
        QTest::addColumn<int>("answer"); // to the question about that history
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("box"); // title of the box shown, if any

        // Plain ints, because the values streamed into a row have to match the type the column was
        // declared with.
        const int no = QMessageBox::No;
        const int yes = QMessageBox::Yes;
        QTest::newRow("new folder is created")
            << "new/data" << QString() << no << true << QString();
        // "plainfile" is written as an ordinary file at the start of the test, so no folder can be
        // made beneath it.
        QTest::newRow("folder under a file cannot be created")
            << "plainfile/data" << QString() << no << false
            << QStringLiteral("Data directory not changed");
        // /proc exists but takes no new files even from root, so the row also holds where
        // permissions would not stop the write.
        QTest::newRow("existing folder that takes no files")
            << "/proc" << QString() << no << false << QStringLiteral("Data directory not changed");
        // The answer is No, so a question asked here by mistake would show twice: as an unexpected
        // box and as a directory not taken.
        QTest::newRow("another user's history is no concern")
            << "others" << QStringLiteral("10002") << no << true << QString();
        QTest::newRow("own history there, user declines")
            << "mine-no" << User << no << false << QStringLiteral("Replace saved conversations?");
        QTest::newRow("own history there, user agrees")
            << "mine-yes" << User << yes << true << QStringLiteral("Replace saved conversations?");
    }
    void dataDirectoryChoice()
    {
        QFETCH(QString, path);
        QFETCH(QString, historyOf);
        QFETCH(int, answer);
        QFETCH(bool, taken);
        QFETCH(QString, box);

        QVERIFY(writeFile(scratch.filePath(QStringLiteral("plainfile")), "x"));
        const QString target = QDir::isAbsolutePath(path) ? path : scratch.filePath(path);
        if (!historyOf.isEmpty()) {
            // Creates the target along with the user's folder, so in the history rows the
            // directory exists before it is chosen.
            QVERIFY(QDir().mkpath(target + QLatin1Char('/') + historyOf));
            QVERIFY(
                writeFile(target + QLatin1Char('/') + historyOf + QStringLiteral("/session.dat"),
                    "old history"));
        }

        PreferenceDialog dialog;
        dialog.show();
        // Created after the dialog is shown but before the directory is tried, since a question
        // blocks inside useRecordPath().
        ModalHandler handler(pressInBox(QMessageBox::StandardButton(answer)));
        // This call puts the directory into force at once, without OK or Apply, and returns
        // whether it was taken; chooseRecordPath(), used further down, only changes what the
        // dialog shows.
        QCOMPARE(dialog.useRecordPath(target), taken);

        // Exactly one box or none: a second question or an unannounced error fails the row as much
        // as a missing one.
        QCOMPARE(handler.boxes.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty())
            QVERIFY2(handler.boxes.at(0).startsWith(box), qPrintable(handler.boxes.at(0)));
        QCOMPARE(globalConfig->isDefaultRecordPath(), !taken);
        if (taken) {
            // The configuration holds the path in its cleaned form, so the expected value has to
            // be cleaned before comparing.
            QCOMPARE(globalConfig->recordPath(), QDir::cleanPath(target));
            QVERIFY(QFileInfo(target).isDir());
            QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("radioCustomizedRecordPath"))
                        ->isChecked());
        } else {
            QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("radioDefaultRecordPath"))
                        ->isChecked());
        }
        if (!historyOf.isEmpty()) // whatever was answered, the history is still there
            QCOMPARE(
                readFile(target + QLatin1Char('/') + historyOf + QStringLiteral("/session.dat")),
                QByteArray("old history"));
        // The probe file does not stay behind.
        if (taken)
            QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The directory the session came from holds this user's history by nature: going back
    // to it asks nothing.
    void backToTheLoadedDirectoryAsksNothing()
    {
        const QString loaded = AppConfig::defaultRecordPath();
        QVERIFY(QDir().mkpath(loaded + QLatin1Char('/') + User));
        QVERIFY(
            writeFile(loaded + QLatin1Char('/') + User + QStringLiteral("/session.dat"), "mine"));

        PreferenceDialog dialog;
        dialog.show();
        // The dialog remembers the directory the session was loaded from separately from the
        // configured one, which is about to change.
        QCOMPARE(dialog.loadedRecordPath(), QDir::cleanPath(loaded));
        // Should a question come up, No would keep the default directory from being restored, and
        // the box would be recorded as well.
        ModalHandler handler(pressInBox(QMessageBox::No));
        QVERIFY(dialog.useRecordPath(scratch.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(!globalConfig->isDefaultRecordPath());
        // The radio button only makes the choice; Apply on the next line puts it into force.
        dialog.findChild<QRadioButton*>(QStringLiteral("radioDefaultRecordPath"))->click();
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Apply)->click();
        QVERIFY(globalConfig->isDefaultRecordPath());
        // Covers both moves: "elsewhere" holds no history, and the loaded directory holds history
        // that is expected to be there.
        QCOMPARE(handler.boxes, QStringList());
        auto* pathLabel = dialog.findChild<QLabel*>(QStringLiteral("labelRecordPath"));
        QCOMPARE(pathLabel->toolTip(), QDir::toNativeSeparators(loaded));
    }

    void longPathDoesNotWidenTheDialog()
    {
        // A single folder name of 12 × 20 = 240 characters: long enough to stretch a label, yet
        // below the 255 bytes that common file systems allow for one name, so the folder can be
        // created.
        const QString deep = scratch.filePath(QString(12, QLatin1Char('d')).repeated(20));
        PreferenceDialog dialog;
        dialog.show();
        QVERIFY(dialog.useRecordPath(deep));
        auto* pathLabel = dialog.findChild<QLabel*>(QStringLiteral("labelRecordPath"));
        // The label may show a shortened path, so the full one is checked in the tooltip.
        QCOMPARE(pathLabel->toolTip(), QDir::toNativeSeparators(deep));
        QVERIFY(pathLabel->text().contains(QChar(0x2026))); // shortened in the middle
        QVERIFY2(dialog.width() < 800, qPrintable(QString::number(dialog.width())));
    }

    // What the dialog shows is only chosen: OK and Apply put it into force, Cancel and Escape
    // drop it, and OK with a directory that cannot be used keeps the dialog open.
    void buttonsApplyOrDiscard_data()
    {
        QTest::addColumn<QString>("button"); // "ok", "apply", "cancel", "escape"
        QTest::addColumn<QString>("chosen"); // relative paths lie in the scratch folder
        QTest::addColumn<bool>("applied");
        QTest::addColumn<bool>("stillShown");
        QTest::addColumn<int>("boxes");
        QTest::newRow("OK applies and closes") << "ok"
                                               << "picked" << true << false << 0;
        QTest::newRow("Apply applies and stays") << "apply"
                                                 << "picked" << true << true << 0;
        QTest::newRow("Cancel discards") << "cancel"
                                         << "picked" << false << false << 0;
        QTest::newRow("Escape discards") << "escape"
                                         << "picked" << false << false << 0;
        // The spelling box is clicked in this row too, and must not be saved when the directory is
        // refused.
        QTest::newRow("OK with an unusable folder stays open") << "ok"
                                                               << "/proc" << false << true << 1;
    }
    void buttonsApplyOrDiscard()
    {
        QFETCH(QString, button);
        QFETCH(QString, chosen);
        QFETCH(bool, applied);
        QFETCH(bool, stillShown);
        QFETCH(int, boxes);
        const QString user = globalAccount->userID();
        // Starts from on, so that the one click below turns it off and a saved change can be read
        // as "spell check is off".
        globalConfig->setSpellCheck(user, true);
        const QString target = QDir::isAbsolutePath(chosen) ? chosen : scratch.filePath(chosen);

        PreferenceDialog dialog;
        dialog.show();
        QSignalSpy appliedSignal(&dialog, &PreferenceDialog::settingsApplied);
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(buttons);
        QAbstractButton* ok = buttons->button(QDialogButtonBox::Ok);
        QAbstractButton* apply = buttons->button(QDialogButtonBox::Apply);
        QAbstractButton* cancel = buttons->button(QDialogButtonBox::Cancel);
        QVERIFY(ok && apply && cancel);
        QVERIFY(!apply->isEnabled()); // nothing chosen yet
        auto* spelling = dialog.findChild<QCheckBox*>(QStringLiteral("checkSpelling"));
        QVERIFY(spelling && spelling->isChecked());

        spelling->click();
        // No box is expected here even for /proc: an unusable directory is reported when OK is
        // pressed, not when it is chosen.
        dialog.chooseRecordPath(target);
        QVERIFY(apply->isEnabled());
        // Shown as chosen, not yet in force.
        QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("radioCustomizedRecordPath"))
                    ->isChecked());
        QVERIFY(globalConfig->isDefaultRecordPath());
        QVERIFY(globalConfig->spellCheck(user));

        ModalHandler handler(pressInBox(QMessageBox::Ok));
        if (button == QLatin1String("ok"))
            ok->click();
        else if (button == QLatin1String("apply"))
            apply->click();
        else if (button == QLatin1String("cancel"))
            cancel->click();
        else
            QTest::keyClick(&dialog, Qt::Key_Escape);

        QCOMPARE(handler.boxes.size(), boxes);
        QCOMPARE(dialog.isVisible(), stillShown);
        QCOMPARE(!globalConfig->isDefaultRecordPath(), applied);
        if (applied)
            QCOMPARE(globalConfig->recordPath(), QDir::cleanPath(target));
        // The spelling setting goes with the directory: both or neither.
        QCOMPARE(!globalConfig->spellCheck(user), applied);
        // Two settings were changed, but one press of OK or Apply announces them with a single
        // signal.
        QCOMPARE(appliedSignal.count(), applied ? 1 : 0);
        if (stillShown && applied)
            QVERIFY(!apply->isEnabled());

        // Opened again, the dialog shows what is in force.
        dialog.hide();
        // Showing the dialog again reloads it from the configuration. After Cancel that brings
        // back the default directory and the ticked spelling box; after Apply it shows the picked
        // folder and the box unticked.
        dialog.show();
        QCOMPARE(spelling->isChecked(), !applied);
        QCOMPARE(
            dialog.findChild<QRadioButton*>(QStringLiteral("radioDefaultRecordPath"))->isChecked(),
            !applied);
        QVERIFY(!apply->isEnabled());
        // init() resets only the directory, so the spelling setting is put back here.
        globalConfig->setSpellCheck(user, true);
    }

    // The save at exit follows a directory chosen meanwhile, unless it cannot be written.
    void saveTargetAtExit_data()
    {
        QTest::addColumn<QString>("configured"); // relative paths lie in the scratch folder
        QTest::addColumn<QString>("expected"); // "loaded" or "configured"
        QTest::addColumn<bool>("fellBack");
        QTest::newRow("unchanged") << "loaded/10001"
                                   << "loaded" << false;
        QTest::newRow("moved to a writable folder") << "moved/10001"
                                                    << "configured" << false;
        // /proc takes no files whether or not a process with the number 10001 happens to be
        // running.
        QTest::newRow("moved to a folder that takes no files") << "/proc/10001"
                                                               << "loaded" << true;
        // An empty path stands for a directory that could not be prepared; it counts as a
        // fallback, unlike the "unchanged" row, which ends in the same directory.
        QTest::newRow("moved, but the folder could not be prepared") << ""
                                                                     << "loaded" << true;
    }
    void saveTargetAtExit()
    {
        QFETCH(QString, configured);
        QFETCH(QString, expected);
        QFETCH(bool, fellBack);
        const QString loaded = scratch.filePath(QStringLiteral("loaded/10001"));
        // Only the loaded folder is created beforehand. "moved/10001" does not exist when
        // saveTarget() is asked about it and still has to be accepted.
        QVERIFY(QDir().mkpath(loaded));
        // The empty path is left alone: joined to the scratch folder it would become a usable
        // directory and the case would be lost.
        if (!configured.isEmpty() && !QDir::isAbsolutePath(configured))
            configured = scratch.filePath(configured);
        const DataDirectory::SaveTarget target = DataDirectory::saveTarget(configured, loaded);
        QCOMPARE(target.directory, expected == QLatin1String("loaded") ? loaded : configured);
        QCOMPARE(target.fellBack, fellBack);
    }

    void passwordEntriesChecked_data()
    {
        QTest::addColumn<QString>("oldPassword");
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<bool>("sendable");
        QTest::newRow("all fine") << "old1"
                                  << "new2"
                                  << "new2" << true;
        QTest::newRow("no old password") << ""
                                         << "new2"
                                         << "new2" << false;
        QTest::newRow("old password breaks the rule") << "old 1"
                                                      << "new2"
                                                      << "new2" << false;
        // Both new entries are empty and so agree with each other; the row is refused for the
        // missing password, not for a differing repetition.
        QTest::newRow("no new password") << "old1"
                                         << ""
                                         << "" << false;
        QTest::newRow("new password with a blank") << "old1"
                                                   << "new 2"
                                                   << "new 2" << false;
        // The accented e is a letter by Unicode's reckoning, so a check that merely asks for
        // letters and digits would let it through.
        QTest::newRow("new password with a letter outside A-Z")
            << "old1" << QStringLiteral("n\u00e9w2") << QStringLiteral("n\u00e9w2") << false;
        QTest::newRow("repetition differs") << "old1"
                                            << "new2"
                                            << "new3" << false;
        // Every entry is valid in itself and the repetition matches; only the comparison with the
        // old password can refuse it.
        QTest::newRow("same as the old one") << "old1"
                                             << "old1"
                                             << "old1" << false;
    }
    void passwordEntriesChecked()
    {
        QFETCH(QString, oldPassword);
        QFETCH(QString, newPassword);
        QFETCH(QString, confirmation);
        QFETCH(bool, sendable);
        // problem() describes what is wrong and returns an empty text when the entries can be
        // sent. The rule is tried on its own first, then through the form, whose OK button has to
        // agree with it.
        QCOMPARE(PasswordChangeDialog::problem(oldPassword, newPassword, confirmation).isEmpty(),
            sendable);

        PasswordChangeDialog dialog;
        const QStringList names { QStringLiteral("textOldPassword"),
            QStringLiteral("textNewPassword"), QStringLiteral("textConfirmPassword") };
        const QStringList values { oldPassword, newPassword, confirmation };
        for (int i = 0; i < names.size(); ++i) {
            auto* edit = dialog.findChild<QLineEdit*>(names.at(i));
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            // The fields are filled one after another, as in typing, so the state of OK has to
            // follow the changes up to the last field.
            edit->setText(values.at(i));
        }
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QCOMPARE(buttons->button(QDialogButtonBox::Ok)->isEnabled(), sendable);
    }

    // Runs in row order against one account: a refusal, a change, then a change while the
    // server is gone.
    void passwordChange_data()
    {
        QTest::addColumn<QString>("oldPassword");
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<bool>("stopServer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong old password is refused") << "wrong1"
                                                       << "new1" << false << "Password not changed"
                                                       << "The server refused";
        QTest::newRow("right old password") << "old1"
                                            << "new1" << false << "Password changed"
                                            << "Password is successfully changed.";
        // Uses "new1" as the old password because the row before has changed it; the failure is
        // then due to the server alone.
        QTest::newRow("server gone") << "new1"
                                     << "new2" << true << "Password change failed"
                                     << "The server's answer did not arrive.";
    }
    void passwordChange()
    {
        QFETCH(QString, oldPassword);
        QFETCH(QString, newPassword);
        QFETCH(bool, stopServer);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Stopped before the dialog opens, and for good.
        if (stopServer)
            QVERIFY(server.stop());

        PreferenceDialog dialog;
        dialog.show();
        QSignalSpy ended(&dialog, &PreferenceDialog::passwordChangeEnded);
        // Fills in and confirms the form when the button below opens it. Both new entries get the
        // same value and all entries obey the rules, so OK is enabled; click() on a disabled
        // button does nothing, and the form would stay open.
        ModalHandler handler([&](QWidget* modal) {
            // The cast is null for the result box, which must stay open so that waitForResultBox()
            // can find it and its text can be read.
            auto* form = qobject_cast<PasswordChangeDialog*>(modal);
            if (!form)
                return; // the result box, looked at below
            form->findChild<QLineEdit*>(QStringLiteral("textOldPassword"))->setText(oldPassword);
            form->findChild<QLineEdit*>(QStringLiteral("textNewPassword"))->setText(newPassword);
            form->findChild<QLineEdit*>(QStringLiteral("textConfirmPassword"))
                ->setText(newPassword);
            form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        });
        dialog.findChild<QPushButton*>(QStringLiteral("buttonChangePassword"))->click();

        QMessageBox* box = waitForResultBox(dialog);
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), title);
        QVERIFY2(box->text().startsWith(text), qPrintable(box->text()));
        // The end of the change is announced once, whether it was refused, carried out or left
        // without an answer.
        QCOMPARE(ended.count(), 1);
        box->close();

        // Asks the server itself, which is impossible once it has been stopped. After the refused
        // row "old1" must still work, after the successful one "new1".
        if (!stopServer) {
            // The server now takes the password the box spoke of, and only that one.
            const QString accepted =
                title == QLatin1String("Password changed") ? newPassword : password;
            // A connection and an account of their own, so the check logs in afresh and leaves the
            // global account's session out of it.
            ServerConnection connection;
            connection.setRootServer(server.host(), server.port());
            Account probe(&connection);
            QSignalSpy verified(&probe, &Account::verifyFinished);
            QVERIFY(probe.verify(User, accepted));
            QVERIFY(QTest::qWaitFor([&]() { return !verified.isEmpty(); }, 15000));
            QCOMPARE(verified.at(0).at(0).value<Account::VerifyError>(), Account::Ok);
            // Remembered for the next row, which falls back on it if its own change is refused.
            password = accepted;
        }
    }
};

QTEST_MAIN(TestPreferenceDialog)
#include "tst_preferencedialog.moc"

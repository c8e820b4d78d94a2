/*
 * Lets the user move the data directory, switch spell checking and change the password. A chosen
 * directory waits in pendingPath until apply() hands it to useRecordPath(), which checks it and
 * stores it in the configuration; Cancel drops it. pendingPath has three states: unset means no
 * change, an empty string means the default directory, other text is the chosen folder. The
 * password change bypasses Apply: it is sent at once, and its answer comes back later through
 * account signals matched by query ID.
 */
#include "ui/dialogs/preferencedialog.h"

#include "config/appconfig.h"
#include "ui/common/appservices.h"
#include "ui/dialogs/datadirectory.h"
#include "ui/dialogs/passwordchangedialog.h"
#include "ui/spellcheck/spellchecker.h"
#include "ui_preferencedialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QShowEvent>

namespace {

// Makes paths comparable as text: "/data/x/" and "/data/y/../x" both become "/data/x". An empty
// path stays empty, because QDir would read it as the current directory. Symbolic links are not
// resolved.
QString normalised(const QString& path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(QDir(path).absolutePath());
}

// Result boxes open without a nested event loop: they answer signals of the account service,
// whose handlers must not block.
void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    // The box outlives this function, so it has to free itself when the user closes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace

PreferenceDialog::PreferenceDialog(QWidget* parent)
    : PreferenceDialog(globalConfig, globalAccount, parent)
{
}

PreferenceDialog::PreferenceDialog(AppConfig* config, Account* account, QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::PreferenceDialog)
    , config(config)
    , account(account)
{
    ui->setupUi(this);
    // Taken once here and left alone by apply(). useRecordPath() compares new directories with it,
    // so returning to this one raises no question about replacing history.
    if (config)
        loadedPath = normalised(config->recordPath());
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &PreferenceDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &PreferenceDialog::reject);
    // The result can be ignored here: after a failure the dialog is still open and pendingPath
    // still set, so the user can try again or choose another folder.
    connect(ui->buttonBox->button(QDialogButtonBox::Apply), &QAbstractButton::clicked, this,
        [this] { apply(); });
    connect(ui->checkSpelling, &QCheckBox::toggled, this, &PreferenceDialog::updateApplyButton);
    if (!SpellChecker::isCompiledIn()
        || SpellChecker::availableLanguages(SpellChecker::systemDictionaryDirs()).isEmpty())
        ui->checkSpelling->setToolTip(
            tr("No spelling dictionary is installed: nothing is checked for now."));
    updateApplyButton();
    if (account) {
        connect(
            account, &Account::setPasswordFinished, this, &PreferenceDialog::onSetPasswordFinished);
        connect(account, &Account::queryError, this, &PreferenceDialog::onQueryError);
    }
}

PreferenceDialog::~PreferenceDialog()
{
    delete ui;
}

void PreferenceDialog::showEvent(QShowEvent* event)
{
    // Every showing starts from what is in force: a choice cancelled earlier is gone.
    if (!event->spontaneous()) {
        // Must come before refreshSettings(), which draws the radio buttons and the path from
        // pendingPath when it is set.
        pendingPath.reset();
        refreshSettings();
    }
    QDialog::showEvent(event);
}

// Spell checking is stored per user ID. An empty result means there is no user to store it for;
// the check box is then disabled and shown ticked.
QString PreferenceDialog::spellUser() const
{
    return account ? account->userID() : QString();
}

void PreferenceDialog::refreshSettings()
{
    refreshRecordPath();
    const QString user = spellUser();
    ui->checkSpelling->setEnabled(config && !user.isEmpty());
    {
        // Keeps setChecked() from emitting toggled(), which would update the Apply button in the
        // middle of the refresh; the call at the end does it once.
        const QSignalBlocker blocker(ui->checkSpelling);
        ui->checkSpelling->setChecked(config && !user.isEmpty() ? config->spellCheck(user) : true);
    }
    updateApplyButton();
}

// A set pendingPath is enough, since chooseRecordPath() clears it when the choice equals what is
// in force. The check box is compared with the stored value, so ticking and unticking it again
// leaves nothing to apply.
bool PreferenceDialog::hasPendingChanges() const
{
    if (pendingPath)
        return true;
    const QString user = spellUser();
    return config && !user.isEmpty() && ui->checkSpelling->isChecked() != config->spellCheck(user);
}

void PreferenceDialog::updateApplyButton()
{
    ui->buttonBox->button(QDialogButtonBox::Apply)->setEnabled(hasPendingChanges());
}

bool PreferenceDialog::apply()
{
    // The directory goes first because it is the step that can fail or be declined. In that case
    // the spelling choice is not stored either and settingsApplied() is not emitted.
    if (pendingPath) {
        if (!useRecordPath(*pendingPath))
            return false;
        pendingPath.reset();
    }
    const QString user = spellUser();
    if (config && !user.isEmpty() && ui->checkSpelling->isChecked() != config->spellCheck(user))
        config->setSpellCheck(user, ui->checkSpelling->isChecked());
    refreshRecordPath();
    updateApplyButton();
    emit settingsApplied();
    return true;
}

// A directory that fails its check, or that the user declines, keeps the dialog open.
void PreferenceDialog::accept()
{
    if (apply())
        QDialog::accept();
}

void PreferenceDialog::reject()
{
    pendingPath.reset();
    QDialog::reject();
}

void PreferenceDialog::refreshRecordPath()
{
    if (!config)
        return;
    const bool isDefault = pendingPath ? pendingPath->isEmpty() : config->isDefaultRecordPath();
    // setChecked() does not emit clicked(), so these calls do not run the radio button slots and
    // cannot open the folder dialog.
    ui->radioDefaultRecordPath->setChecked(isDefault);
    ui->radioCustomizedRecordPath->setChecked(!isDefault);
    ui->buttonRecordPath->setEnabled(!isDefault);
    // The label always says where the data goes, the default directory included.
    const QString path = !pendingPath ? config->recordPath()
        : pendingPath->isEmpty()      ? AppConfig::defaultRecordPath()
                                      : *pendingPath;
    // shownPath keeps the full path, because the label may hold a shortened one that could not be
    // lengthened again after a resize.
    shownPath = QDir::toNativeSeparators(path);
    ui->labelRecordPath->setToolTip(shownPath);
    elideRecordPath();
}

void PreferenceDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    elideRecordPath();
}

void PreferenceDialog::elideRecordPath()
{
    // A long path is shortened in the middle instead of widening the dialog.
    QLabel* label = ui->labelRecordPath;
    // A label 300 pixels wide inside its frame with margin 2 leaves 300 - 4 - 8 = 288 for the
    // text. When no room is left, the full path is set instead.
    const int room = label->contentsRect().width() - 2 * label->margin() - 8;
    label->setText(
        room > 0 ? label->fontMetrics().elidedText(shownPath, Qt::ElideMiddle, room) : shownPath);
}

void PreferenceDialog::on_radioDefaultRecordPath_clicked()
{
    chooseRecordPath(QString());
}

// If a custom directory is already pending or in force, the click just enables the browse button.
void PreferenceDialog::on_radioCustomizedRecordPath_clicked()
{
    ui->buttonRecordPath->setEnabled(true);
    // Nothing is chosen until a directory is; ask for it now, so that the radio buttons never
    // claim a customised directory that nobody named.
    if (config && ui->radioCustomizedRecordPath->isChecked()
        && (pendingPath ? pendingPath->isEmpty() : config->isDefaultRecordPath()))
        on_buttonRecordPath_clicked();
}

void PreferenceDialog::on_buttonRecordPath_clicked()
{
    if (!config)
        return;
    const QString start =
        pendingPath && !pendingPath->isEmpty() ? *pendingPath : config->recordPath();
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Set user data directory"), start, QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        chooseRecordPath(chosen);
    // After a cancelled folder dialog this puts the radio buttons back to the choice that still
    // holds, for instance from customised to default.
    refreshRecordPath();
}

// With "/data/x" in force as a custom directory, choosing "/data/x/" clears the pending change.
// Picking the default folder by hand while the default setting is in force does count as a change,
// since it turns the default into a custom path.
void PreferenceDialog::chooseRecordPath(const QString& path)
{
    if (!config)
        return;
    // Choosing what is in force already is no change.
    const bool inForce = path.isEmpty()
        ? config->isDefaultRecordPath()
        : !config->isDefaultRecordPath() && normalised(path) == normalised(config->recordPath());
    if (inForce)
        pendingPath.reset();
    else
        pendingPath = path;
    refreshRecordPath();
    updateApplyButton();
}

// Returns true when the path is in force afterwards, including when it already was. Each false
// leaves the configuration as it was.
bool PreferenceDialog::useRecordPath(const QString& path)
{
    if (!config)
        return false;
    const QString target =
        path.isEmpty() ? normalised(AppConfig::defaultRecordPath()) : normalised(path);
    const QString current = normalised(config->recordPath());
    if (target == current && config->isDefaultRecordPath() == path.isEmpty())
        return true;

    const DataDirectory::Check check = DataDirectory::prepare(target);
    if (check != DataDirectory::Check::Ready) {
        QMessageBox::warning(this, tr("Data directory not changed"),
            DataDirectory::problemText(check, QDir::toNativeSeparators(target)) + QLatin1Char('\n')
                + tr("Your conversations stay in %1.").arg(QDir::toNativeSeparators(current)));
        return false;
    }

    // Saving at exit writes this session's conversations into the new directory; history
    // that another run left there would be replaced.
    const QString userID = account ? account->userID() : QString();
    if (target != loadedPath && DataDirectory::holdsHistory(target, userID)) {
        const QMessageBox::StandardButton answer =
            QMessageBox::question(this, tr("Replace saved conversations?"),
                tr("The folder %1 already holds saved conversations of account %2.\n"
                   "When Parlox closes, it saves the conversations of this session there, and "
                   "they replace that history.\n\nUse this folder anyway?")
                    .arg(QDir::toNativeSeparators(target), userID),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // No is the preselected button, and closing the box without an answer also keeps the
        // current directory.
        if (answer != QMessageBox::Yes)
            return false;
    }

    // The default is stored as an empty string rather than as its path, which keeps it distinct
    // from a custom directory; a custom one is stored absolute and cleaned.
    config->setRecordPath(path.isEmpty() ? QString() : target);
    refreshRecordPath();
    return true;
}

void PreferenceDialog::on_buttonChangePassword_clicked()
{
    PasswordChangeDialog dialog(this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    changePassword(dialog.oldPassword(), dialog.newPassword());
}

// True means only that the request was sent; the outcome follows through passwordChangeEnded().
// The entries are checked again here so that a caller without the dialog meets the same rules,
// with the new password standing in as its own confirmation.
bool PreferenceDialog::changePassword(const QString& oldPassword, const QString& newPassword)
{
    const QString problem = PasswordChangeDialog::problem(oldPassword, newPassword, newPassword);
    if (!problem.isEmpty()) {
        showBox(this, QMessageBox::Warning, tr("Password not changed"),
            problem + QLatin1Char('\n')
                + tr("A password has 1 to 16 characters: letters A-Z, a-z and digits."));
        return false;
    }
    int queryID = 0;
    if (!account || !account->setPassword(oldPassword, newPassword, queryID)) {
        showBox(this, QMessageBox::Warning, tr("Password not changed"),
            tr("The request could not be sent to the server. Check that you are logged in "
               "and connected, then try again."));
        return false;
    }
    pendingPasswordQuery = queryID;
    return true;
}

void PreferenceDialog::onSetPasswordFinished(int queryID, bool successful)
{
    // Answers to other requests are ignored. Zero marks that nothing is pending, so an answer
    // numbered 0 must not match the idle value.
    if (queryID != pendingPasswordQuery || queryID == 0)
        return;
    // Cleared before the box and the signal, so a second answer with the same ID is ignored.
    pendingPasswordQuery = 0;
    if (successful)
        showBox(this, QMessageBox::Information, tr("Password changed"),
            tr("Password is successfully changed. Please log in again with your new password."));
    else
        showBox(this, QMessageBox::Warning, tr("Password not changed"),
            tr("The server refused the change. Check the old password, then try again."));
    emit passwordChangeEnded(successful);
}

// Ends a pending request that got no usable answer. Only VersionNotSupported is reported as
// certainly unchanged; for the other codes the server may already have acted, so the text tells
// the user to try both passwords. passwordChangeEnded(false) therefore means "not confirmed" here,
// not "refused".
void PreferenceDialog::onQueryError(int queryID, Account::QueryError errorCode)
{
    if (queryID != pendingPasswordQuery || queryID == 0)
        return;
    pendingPasswordQuery = 0;
    QString text;
    switch (errorCode) {
    case Account::QueryError::VersionNotSupported:
        text = tr("The server no longer supports this version of Parlox. The password was not "
                  "changed.");
        break;
    case Account::QueryError::NetworkError:
        text = tr("The server's answer did not arrive.");
        break;
    default:
        text = tr("The server's answer could not be read.");
        break;
    }
    if (errorCode != Account::QueryError::VersionNotSupported)
        text += QLatin1Char(' ')
            + tr("The password may or may not have been changed: if the new one does not work "
                 "at your next log-in, use the old one.");
    showBox(this, QMessageBox::Warning, tr("Password change failed"), text);
    emit passwordChangeEnded(false);
}

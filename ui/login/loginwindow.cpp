/*
 * Drives the log-in form, from the first paint to the hand-over to the main window. The backend is
 * either given at once or fetched through a loader, and its verify handler is bound to the window
 * in both cases. A click on the log-in button stores the ID, passes on the root server and calls
 * verify(); the outcome comes back through onAccountVerifyFinished(), which shows an error box or
 * queues the opening of the main window. Two flags steer this: m_loggingIn marks an attempt whose
 * outcome is awaited, m_inVerify the time spent inside the verify() call itself.
 */
#include "loginwindow.h"

#include "serveraddress.h"
#include "serverconfigdialog.h"
#include "ui/common/bundledicon.h"
#include "ui_loginwindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

LoginWindow::LoginWindow(LoginBackend* backend, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::LoginWindow)
{
    Q_ASSERT(backend);
    setUp(backend->lastUser());
    m_backend = backend;
    m_backend->setVerifyHandler([this](VerifyError e) { onAccountVerifyFinished(e); });
}

// Only stores the loader, so backend() stays the single place that runs it and binds the handler.
// Until then m_backend is null, and the ID field shows the lastUser passed in.
LoginWindow::LoginWindow(const QString& lastUser, BackendLoader loadBackend, QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::LoginWindow)
    , m_loadBackend(std::move(loadBackend))
{
    setUp(lastUser);
}

void LoginWindow::setUp(const QString& lastUser)
{
    ui->setupUi(this);
    // Set here, not in the form: see bundledIcon(). The window takes the application's icon.
    ui->buttonSettings->setIcon(bundledIcon(QStringLiteral(":/Icons/advanced.png")));
    // The designed size, or more when larger fonts need it.
    setFixedSize(size().expandedTo(minimumSizeHint()));
    ui->textID->setText(lastUser);
    // Start where the user has something to type.
    if (ui->textID->text().isEmpty())
        ui->textID->setFocus();
    else
        ui->textPassword->setFocus();

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres within the available area, whose origin need not be 0,0. With an area of 1920 x
        // 1040 at (0, 40) and a window of 400 x 300, the corner goes to (760, 410).
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    updateProgress();
}

LoginWindow::~LoginWindow()
{
    // The handler captures this window, and the backend may live on after it, so a late outcome
    // would otherwise call into a destroyed object.
    if (m_backend)
        m_backend->setVerifyHandler({});
}

LoginBackend* LoginWindow::backend()
{
    if (!m_backend && m_loadBackend) {
        // Once only: a loader that failed has told the user already.
        const BackendLoader load = std::move(m_loadBackend);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly. This
        // happens before load() runs: a call to backend() from within the loader then returns null
        // instead of loading a second time.
        m_loadBackend = nullptr;
        m_backend = load();
        if (m_backend)
            m_backend->setVerifyHandler([this](VerifyError e) { onAccountVerifyFinished(e); });
    }
    return m_backend;
}

QWidget* LoginWindow::mainWindow() const
{
    return m_backend ? m_backend->mainWindow() : nullptr;
}

void LoginWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // The rest of the client is loaded once the window is on the screen, from the event loop,
    // so that the user sees the window first and the loading never delays its first paint.
    if (m_loadBackend && !m_loadQueued) {
        // Later paints must not queue the load again while the timer is pending. If a click loads
        // the backend first, the queued call finds it present and does nothing more.
        m_loadQueued = true;
        QTimer::singleShot(0, this, [this] { backend(); });
    }
}

void LoginWindow::errorMessage(VerifyError errorCode, QString* title, QString* text)
{
    switch (errorCode) {
    case VerifyOutcome::NetworkError:
        *title = tr("Network error");
        *text = tr("Parlox cannot connect to the specified servers. Please check your "
                   "configuration, or try again later.");
        return;
    case VerifyOutcome::VersionNotSupported:
        *title = tr("Version not supported");
        *text = tr("This version of Parlox is no longer supported by the server. Please "
                   "update to a newer version.");
        return;
    case VerifyOutcome::IncorrectIDFormat:
        *title = tr("Incorrect ID format");
        *text = tr("The account ID that you provided should have a length between 1 and 8, "
                   "and contain only digits.");
        return;
    case VerifyOutcome::IncorrectPasswordFormat:
        *title = tr("Incorrect password format");
        *text = tr("The password that you provided should have a length between 1 and 16, "
                   "and contain only letters (A-Z, a-z) and digits.");
        return;
    case VerifyOutcome::AuthenticationFailed:
        *title = tr("Authentication failed");
        *text = tr("The account ID or password that you provided do not match. Please try "
                   "again.");
        return;
    case VerifyOutcome::ServerError:
        *title = tr("Server unavailable");
        *text = tr("The server cannot store data right now. Try again later.");
        return;
    // Ok has no case of its own and would end up here, so callers must sort out success first.
    default:
        *title = tr("Unknown error occurred");
        *text = tr("Parlox encountered an unknown error.\nYou may need to check program "
                   "integrity, or report this error to the developers.");
        return;
    }
}

void LoginWindow::updateProgress()
{
    if (m_loggingIn) {
        ui->textState->setText(tr("Logging in..."));
        ui->buttonLogin->setText(tr("Cancel"));
        ui->frameInput->hide();
        ui->frameProgress->show();
    } else {
        ui->textState->clear();
        ui->buttonLogin->setText(tr("Login"));
        ui->buttonLogin->setEnabled(true);
        ui->frameProgress->hide();
        ui->frameInput->show();
    }
    ui->buttonSettings->setEnabled(!m_loggingIn);
}

void LoginWindow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return starts a log-in, never cancels one: a held or repeated key would otherwise
        // cancel the attempt it just started.
        if (!event->isAutoRepeat() && !m_loggingIn && !m_inVerify && !ui->buttonLogin->isDown())
            ui->buttonLogin->animateClick(100);
        event->accept();
        return;
    case Qt::Key_Escape:
        // While verify() is still on the stack, Escape is swallowed without cancelling.
        if (m_loggingIn && !m_inVerify)
            cancelLogin();
        event->accept();
        return;
    default:
        event->ignore();
        return;
    }
}

void LoginWindow::cancelLogin()
{
    // The attempt under way is not stopped; its report is dropped when it comes.
    m_loggingIn = false;
    updateProgress();
}

void LoginWindow::on_buttonLogin_clicked()
{
    if (m_inVerify)
        return;
    if (m_loggingIn) {
        cancelLogin();
        return;
    }

    LoginBackend* const services = backend();
    if (!services)
        return;
    // Stored before the outcome is known, so the ID is remembered even when the log-in fails or is
    // cancelled.
    services->setLastUser(ui->textID->text());

    QString host;
    int port = 0;
    // Read again for each attempt, because the settings dialog only stores the string; this is
    // where an edited server reaches the transport.
    if (ServerAddress::forLogin(services->rootServer(), &host, &port))
        services->useRootServer(host, port);

    // Must be set before verify(): an outcome may be reported before that call returns, and
    // onAccountVerifyFinished() drops whatever arrives while this is false.
    m_loggingIn = true;
    updateProgress();

    m_inVerify = true;
    const bool sent = services->verify(ui->textID->text(), ui->textPassword->text());
    m_inVerify = false;
    // If an outcome was already reported during the call, m_loggingIn is false by now and this
    // adds no second box.
    if (!sent)
        onAccountVerifyFinished(VerifyOutcome::NetworkError);
}

void LoginWindow::onAccountVerifyFinished(VerifyOutcome::VerifyError errorCode)
{
    if (!m_loggingIn)
        return;
    // Cleared before the message box below, which runs its own event loop: the form is back in its
    // idle state behind the box, and a second report is ignored.
    m_loggingIn = false;
    updateProgress();

    if (errorCode == VerifyOutcome::Ok) {
        // Cleared on success only; after a failure the password stays in the field for another
        // try.
        ui->textPassword->clear();
        hide();
        // Not from inside the emission of verifyFinished: the main window starts its own
        // traffic on the account service as it opens.
        QMetaObject::invokeMethod(this, &LoginWindow::openMainWindow, Qt::QueuedConnection);
        return;
    }

    QString title;
    QString text;
    errorMessage(errorCode, &title, &text);
    QMessageBox::critical(this, title, text, QMessageBox::Ok);
}

void LoginWindow::openMainWindow()
{
    if (m_backend)
        m_backend->openMainWindow();
}

void LoginWindow::on_buttonSettings_clicked()
{
    if (m_loggingIn || m_inVerify)
        return;
    LoginBackend* const services = backend();
    if (!services)
        return;
    if (!m_settingsDialog)
        m_settingsDialog = new ServerConfigDialog(this);

    // Seeded with the dialog's present values because forDialog() leaves a missing part untouched.
    // A setting that holds just a host replaces the host and keeps the dialog's port.
    QString host = m_settingsDialog->server();
    int port = m_settingsDialog->port();
    ServerAddress::forDialog(services->rootServer(), &host, &port);
    m_settingsDialog->setServer(host);
    m_settingsDialog->setPort(port);

    if (m_settingsDialog->exec() == QDialog::Accepted)
        services->setRootServer(
            ServerAddress::join(m_settingsDialog->server(), m_settingsDialog->port()));
}

/*
 * Holds the accepted host and port apart from the text in the fields, so cancelling loses only the
 * edits. showEvent() copies the held values into the fields, each text change runs
 * onInputChanged() to set the OK button and the hint, and accept() copies valid text back.
 */
#include "serverconfigdialog.h"

#include "serveraddress.h"
#include "ui_serverconfigdialog.h"

#include <QPushButton>

ServerConfigDialog::ServerConfigDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::ServerConfigDialog)
    , m_server(ServerAddress::defaultHost())
    , m_port(ServerAddress::DefaultPort)
{
    ui->setupUi(this);
    connect(ui->textRootServer, &QLineEdit::textChanged, this, &ServerConfigDialog::onInputChanged);
    connect(ui->textRootPort, &QLineEdit::textChanged, this, &ServerConfigDialog::onInputChanged);
    // No text has changed yet, so the button and hint are matched to the form's initial fields by
    // hand.
    onInputChanged();
}

ServerConfigDialog::~ServerConfigDialog() = default;

bool ServerConfigDialog::inputAcceptable() const
{
    return ServerAddress::isValidHost(ui->textRootServer->text())
        && ServerAddress::parsePort(ui->textRootPort->text()) != 0;
}

void ServerConfigDialog::showEvent(QShowEvent* event)
{
    // Every opening starts from the values held, so edits of a cancelled opening are gone.
    if (!m_server.isEmpty())
        ui->textRootServer->setText(m_server);
    // Port 0 means that the setting had no readable number; the field then keeps its text instead
    // of showing 0.
    if (m_port != 0)
        ui->textRootPort->setText(QString::number(m_port));
    ui->textRootServer->setFocus();
    ui->textRootServer->selectAll();
    onInputChanged();
    QDialog::showEvent(event);
}

void ServerConfigDialog::onInputChanged()
{
    const bool hostOk = ServerAddress::isValidHost(ui->textRootServer->text());
    const bool portOk = ServerAddress::parsePort(ui->textRootPort->text()) != 0;
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(hostOk && portOk);
    if (!hostOk)
        ui->labelHint->setText(tr("Enter the host name or address of the server."));
    else if (!portOk)
        ui->labelHint->setText(tr("The port is a number from 1 to 65535."));
    else
        ui->labelHint->clear();
}

void ServerConfigDialog::accept()
{
    // OK is disabled while the input is unusable, but accept() can be reached other ways.
    if (!inputAcceptable())
        return;
    // The check tolerates blanks around the host, so they are removed here before they can reach
    // the setting.
    m_server = ui->textRootServer->text().trimmed();
    m_port = ServerAddress::parsePort(ui->textRootPort->text());
    QDialog::accept();
}

#include "ui/mainwindow/mainwindow.h"

#include "ui/common/appservices.h"
#include "ui/mainwindow/mainwindow_p.h"

#include <QCloseEvent>

static MainWindow::Services applicationServices()
{
    MainWindow::Services services;
    services.config = globalConfig;
    services.account = globalAccount;
    services.conversation = globalConversation;
    return services;
}

MainWindow::MainWindow(QWidget* parent)
    : MainWindow(applicationServices(), parent)
{
}

MainWindow::MainWindow(const Services& services, QWidget* parent)
    : QMainWindow(parent)
    , d(new MainWindowPrivate)
{
    d->services = services;
    d->ui.setupUi(this);
}

MainWindow::~MainWindow() = default;

void MainWindow::requestExit(bool askUser)
{
    d->exitConfirmed = !askUser;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
}

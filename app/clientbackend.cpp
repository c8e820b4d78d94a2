#include "clientbackend.h"

#include "account/account.h"
#include "config/appconfig.h"
#include "net/processtuning.h"
#include "net/serverconnection.h"
#include "ui/common/appservices.h"
#include "ui/mainwindow/mainwindow.h"

#include <QCoreApplication>

ClientBackend::ClientBackend()
    : ClientBackend(nullptr)
{
}

ClientBackend::ClientBackend(std::unique_ptr<AppServices> services)
    : m_services(std::move(services))
{
    Q_ASSERT(globalConfig && globalAccount);
    QObject::connect(globalAccount, &Account::verifyFinished, &m_receiver,
        [this](Account::VerifyError errorCode) {
            if (m_verifyHandler)
                m_verifyHandler(errorCode);
        });
}

ClientBackend::~ClientBackend()
{
    // The main window belongs to the run, but the run ends with this object: take it down
    // first, while the services it uses still exist.
    delete m_mainWindow.data();
}

std::unique_ptr<LoginBackend> ClientBackend::createForProgram()
{
    // Changes the allocator of the whole process, for the transfers that only a logged-in
    // client makes; nothing has needed large buffers yet.
    ProcessTuning::tuneClientAllocator();
    return std::make_unique<ClientBackend>(std::make_unique<AppServices>());
}

QString ClientBackend::lastUser() const
{
    return globalConfig->lastUser();
}

void ClientBackend::setLastUser(const QString& userID)
{
    globalConfig->setLastUser(userID);
}

QString ClientBackend::rootServer() const
{
    return globalConfig->rootServer();
}

void ClientBackend::setRootServer(const QString& setting)
{
    globalConfig->setRootServer(setting);
}

void ClientBackend::useRootServer(const QString& host, int port)
{
    globalConnection->setRootServer(host, port);
}

bool ClientBackend::verify(const QString& userID, const QString& password)
{
    return globalAccount->verify(userID, password);
}

void ClientBackend::setVerifyHandler(std::function<void(VerifyError)> handler)
{
    m_verifyHandler = std::move(handler);
}

void ClientBackend::openMainWindow()
{
    if (!m_mainWindow)
        m_mainWindow = new MainWindow(nullptr);
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

QWidget* ClientBackend::mainWindow() const
{
    return m_mainWindow.data();
}

void ClientBackend::endProgram()
{
    if (m_mainWindow)
        m_mainWindow->requestExit(false);
    else
        QCoreApplication::quit();
}

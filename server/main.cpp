#include "parlox/deployment.h"
#include "server/epolldispatcher.h"
#include "server/parloxserver.h"
#include "server/servercli.h"

#include <QCoreApplication>

#include <csignal>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    // Nothing this process creates (database, WAL and lock files) is for other users.
    ::umask(077);
    tuneAllocatorForServer();
    // A peer closing its socket must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Held polls keep thousands of idle connections open: a loop that costs what is ready.
    // PARLOX_QT_EVENT_LOOP=1 keeps Qt's own (for comparison).
    if (qEnvironmentVariableIsEmpty("PARLOX_QT_EVENT_LOOP")) {
        auto* dispatcher = new EpollEventDispatcher;
        if (dispatcher->isValid())
            QCoreApplication::setEventDispatcher(dispatcher);
        else
            delete dispatcher;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("parlox-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARLOX_VERSION));
    return ServerCli::run(QCoreApplication::arguments());
}

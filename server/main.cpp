#include "parlox/deployment.h"
#include "server/parloxserver.h"
#include "server/servercli.h"

#include <QCoreApplication>

#include <csignal>
#include <malloc.h>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    // Nothing this process creates (database, WAL and lock files) is for other users.
    ::umask(077);
    tuneAllocatorForServer();
    // A peer closing its socket must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Record replies and chunks pass through buffers of a megabyte or so; by default glibc
    // maps fresh pages for each and unmaps them again, and first touches of fresh pages cost
    // more than the copying itself. Keep buffers up to 16 MiB in the heap for reuse.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("parlox-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARLOX_VERSION));
    return ServerCli::run(QCoreApplication::arguments());
}

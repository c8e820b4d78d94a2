#include "server/parloxserver.h"

#include "server/accounthandler.h"
#include "server/httpserver.h"
#include "server/recordhandler.h"
#include "server/roothandler.h"
#include "server/serverlog.h"
#include "server/storefactory.h"

#include <QDateTime>
#include <QHostInfo>

#include <malloc.h>
#include <sys/resource.h>

ServerCore::ServerCore(std::unique_ptr<Store> store, Clock clock, const ServerSettings& settings)
    : m_store(std::move(store))
{
    SessionManager::Settings sessionSettings;
    sessionSettings.idleLifetimeMs = settings.sessionIdleLifetimeMs;
    sessionSettings.presenceTimeoutMs = settings.presenceTimeoutMs;
    sessionSettings.maxSessionsPerAccount = settings.maxSessionsPerAccount;
    m_live = std::make_unique<LiveHub>(m_store.get());
    m_sessions = std::make_unique<SessionManager>(m_store.get(), clock, sessionSettings);
    m_throttle = std::make_unique<LoginThrottle>(m_store.get(), clock);
    m_context.store = m_store.get();
    m_context.sessions = m_sessions.get();
    m_context.throttle = m_throttle.get();
    m_context.live = m_live.get();
    // A friend coming back (a log-in, the first request after a pause) changes the friend
    // lists that show it.
    m_sessions->setArrivalListener(
        [this](const QString& account) { publishFriendListChanges(m_context, account); });
    m_context.clock = std::move(clock);
    m_context.settings = settings;
    registerServices(m_router, m_context);
}

ServerCore::~ServerCore()
{
    // Pending last-seen times go to the store before it closes.
    m_sessions.reset();
}

void ServerCore::housekeeping()
{
    m_sessions->purgeExpired();
    m_throttle->purge();
    dropAbandonedUploads(m_context);
}

HttpResponse ServerCore::post(
    const QByteArray& path, const QByteArray& body, const QHostAddress& peer)
{
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    request.peer = peer;
    return m_router.route(request);
}

Clock ServerCore::systemClock()
{
    return [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void tuneAllocatorForServer()
{
    // Every request allocates and frees buffers of a record chunk's size and more. By default
    // glibc gives the freed top of the heap back to the kernel each time and the next request
    // faults the pages in again, which here costs about 12 us per 4 KiB page: half the time
    // of an enveloped 51 KB request. Keep up to 64 MiB of freed memory, and serve blocks up to
    // 16 MiB from the heap instead of fresh mappings.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
}

void registerServices(Router& router, ServerContext& context)
{
    router.add("/Root/query/index.php", std::make_unique<RootHandler>(context));
    registerAccountService(router, context);
    registerRecordService(router, context);
}

ParloxServer::ParloxServer(QObject* parent)
    : QObject(parent)
{
    m_housekeeping.setInterval(10 * 60 * 1000);
    connect(&m_housekeeping, &QTimer::timeout, this, &ParloxServer::housekeeping);
}

ParloxServer::~ParloxServer()
{
    stop();
}

QString ParloxServer::formatAddress(const QHostAddress& address, quint16 port)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

bool ParloxServer::start(const ServerOptions& options, QString* error)
{
    stop();
    QString storeError;
    std::unique_ptr<Store> store = openStore(options.databasePath, &storeError);
    if (!store) {
        *error = QStringLiteral("cannot open the database %1: %2")
                     .arg(storeDisplayName(options.databasePath), storeError);
        return false;
    }
    m_core =
        std::make_unique<ServerCore>(std::move(store), ServerCore::systemClock(), options.settings);
    HttpLimits limits = options.limits;
    // Descriptors beyond the connections: the listener, the database, logs and spare.
    constexpr int Reserved = 64;
    const int descriptors = raiseDescriptorLimit();
    if (descriptors > 0 && limits.maxConnections > descriptors - Reserved) {
        limits.maxConnections = qMax(1, descriptors - Reserved);
        ServerLog::info(QStringLiteral("at most %1 connections: the process may open %2 files"
                                       " (raise its hard limit for more)")
                            .arg(limits.maxConnections)
                            .arg(descriptors));
    }
    m_http = std::make_unique<HttpServer>(&m_core->router(), limits);
    if (!m_http->listen(options.address, options.port)) {
        *error = QStringLiteral("cannot listen on %1: %2")
                     .arg(formatAddress(options.address, options.port), m_http->errorString());
        stop();
        return false;
    }
    // The names handed out by the root query need the real port (the requested one may be 0).
    m_publicName = options.publicName;
    if (m_publicName.isEmpty()) {
        const QHostAddress bound = m_http->serverAddress();
        if (bound == QHostAddress::AnyIPv4 || bound == QHostAddress::AnyIPv6
            || bound == QHostAddress::Any) {
            m_publicName =
                QStringLiteral("%1:%2").arg(QHostInfo::localHostName()).arg(m_http->serverPort());
            ServerLog::info(
                QStringLiteral("no --public-name given; clients are sent to %1").arg(m_publicName));
        } else {
            m_publicName = formatAddress(bound, m_http->serverPort());
        }
    }
    ServerSettings& settings = m_core->context().settings;
    if (settings.accountServers.isEmpty())
        settings.accountServers = QStringList { m_publicName };
    if (settings.recordServers.isEmpty())
        settings.recordServers = QStringList { m_publicName };
    m_housekeeping.start();
    housekeeping();
    return true;
}

void ParloxServer::stop()
{
    m_housekeeping.stop();
    m_http.reset();
    m_core.reset();
}

int raiseDescriptorLimit()
{
    // Every held poll is an open connection: take what the system allows this process.
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? INT_MAX : int(qMin<rlim_t>(limit.rlim_cur, INT_MAX));
}

QHostAddress ParloxServer::address() const
{
    return m_http ? m_http->serverAddress() : QHostAddress();
}

quint16 ParloxServer::port() const
{
    return m_http ? m_http->serverPort() : 0;
}

void ParloxServer::housekeeping()
{
    if (m_core)
        m_core->housekeeping();
    // Counts of repeated log lines that have not come again since.
    ServerLog::flushRepeats();
}

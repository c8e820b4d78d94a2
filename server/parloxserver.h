#pragma once

#include "server/httptypes.h"
#include "server/livehub.h"
#include "server/loginthrottle.h"
#include "server/router.h"
#include "server/servercontext.h"
#include "server/sessionmanager.h"
#include "server/store.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <memory>

class HttpServer;

// The services without the network: store, sessions, throttle and every registered path.
// Tests, the fuzzer and ParloxServer build on it.
class ServerCore {
public:
    ServerCore(std::unique_ptr<Store> store, Clock clock, const ServerSettings& settings);
    ~ServerCore();

    Router& router() { return m_router; }
    ServerContext& context() { return m_context; }
    Store& store() { return *m_store; }
    SessionManager& sessions() { return *m_sessions; }
    LoginThrottle& throttle() { return *m_throttle; }
    LiveHub& live() { return *m_live; }

    // The periodic clean-up: expired sessions, old throttle counts, abandoned uploads.
    void housekeeping();

    // One POST through the router, as the HTTP layer would make it.
    HttpResponse post(
        const QByteArray& path, const QByteArray& body, const QHostAddress& peer = QHostAddress());

    static Clock systemClock();

private:
    std::unique_ptr<Store> m_store;
    // After the store (it listens to it), before the handlers (they wait on it).
    std::unique_ptr<LiveHub> m_live;
    std::unique_ptr<SessionManager> m_sessions;
    std::unique_ptr<LoginThrottle> m_throttle;
    ServerContext m_context;
    Router m_router;
};

// Raises this process's limit of open files to its hard limit; returns the limit now.
int raiseDescriptorLimit();

// Process-wide allocator settings for a server process; call before anything else.
void tuneAllocatorForServer();

// Registers every service's paths. A new service adds its register call here.
void registerServices(Router& router, ServerContext& context);

struct ServerOptions {
    QString databasePath;
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8080;
    QString publicName; // "host:port" handed out by the root query; derived when empty
    HttpLimits limits;
    ServerSettings settings;
};

// The running server: ServerCore behind the HTTP listener, with periodic housekeeping.
class ParloxServer : public QObject {
    Q_OBJECT
public:
    explicit ParloxServer(QObject* parent = nullptr);
    ~ParloxServer() override;

    bool start(const ServerOptions& options, QString* error);
    void stop();

    QHostAddress address() const;
    quint16 port() const;
    QString publicName() const { return m_publicName; }
    ServerCore* core() { return m_core.get(); }

    // "127.0.0.1:8080", "[::1]:8080"
    static QString formatAddress(const QHostAddress& address, quint16 port);

private:
    void housekeeping();

    std::unique_ptr<ServerCore> m_core;
    std::unique_ptr<HttpServer> m_http;
    QTimer m_housekeeping;
    QString m_publicName;
};

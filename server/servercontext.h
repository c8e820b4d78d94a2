#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class LiveHub;
class LoginThrottle;
class SessionManager;
class Store;

// Milliseconds since the epoch; replaceable so tests can move time.
using Clock = std::function<qint64()>;

struct ServerSettings {
    // Names the root query hands out, "host:port" or "[v6]:port".
    QStringList accountServers;
    QStringList recordServers;
    // A session unused this long is gone; a client left idle over a long weekend keeps it.
    qint64 sessionIdleLifetimeMs = qint64(30) * 24 * 3600 * 1000;
    // A client that has not polled for this long is shown Offline to its friends.
    qint64 presenceTimeoutMs = 90 * 1000;
    // Sessions of one account per service; a new log-in ends the least recently used.
    int maxSessionsPerAccount = 16;
    // Log-in handshakes between key reply and session request.
    int maxPendingLogins = 1024;
    qint64 pendingLoginLifetimeMs = 30 * 1000;
    // Record service: the largest message (attachments included), the most bytes that may
    // wait for one recipient, and the payload of one receive reply (at least one chunk).
    qint64 maxMessageBytes = qint64(128) << 20;
    qint64 maxQueuedBytesPerRecipient = qint64(1) << 30;
    qint64 recordReplyBytes = qint64(1) << 20;
};

// What every handler works with. Owned by ServerCore (or a test fixture).
struct ServerContext {
    Store* store = nullptr;
    SessionManager* sessions = nullptr;
    LoginThrottle* throttle = nullptr;
    LiveHub* live = nullptr; // wakes held polls; null where nothing holds them
    Clock clock;
    ServerSettings settings;

    qint64 now() const { return clock(); }
};

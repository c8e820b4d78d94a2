#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

// Tells a handler whether the reply it is producing reaches the client. The protocol has no
// acknowledgement, so the server infers one. A reply counts as delivered when the client
// sends its next request on the connection, or when the client's TCP stack has acknowledged
// every byte of it (the socket's send queue ran empty) and the connection then stays up for
// SettleMs: a client that drops the connection with the reply still unread resets it, and
// that must not count as delivered. It counts as lost when the connection ends before. A
// client that read the reply and closed at once is thus taken for one that did not, and may
// get the reply's contents again. The watcher is also told when the acknowledgement came, so
// that it can take a later sign of life of the same client (a request on another connection)
// as proof too.
// One per connection; the HTTP layer marks it current while the router handles a request and
// tells it when the reply has been written.
class ReplyWatch : public QObject {
public:
    using Callback = std::function<void(bool delivered)>;
    // The client's TCP stack has acknowledged every byte of the reply (it may still be
    // unread): told at most once, before the callback, when the server sees it.
    using Acknowledged = std::function<void()>;

    explicit ReplyWatch(QTcpSocket* socket);
    // Whatever still waits counts as lost.
    ~ReplyWatch() override;

    // While a request is handled: the watch its reply belongs to.
    class Scope {
    public:
        explicit Scope(ReplyWatch* watch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ReplyWatch* m_previous;
    };

    // Asks to be told, once and from the event loop, whether the reply to the request being
    // handled now arrives. False outside a request handled by the HTTP layer (nothing is
    // called then).
    static bool watchCurrent(Callback done, Acknowledged acknowledged = {});

    // The reply of the request just handled was handed to the socket.
    void replyWritten();

    // Acknowledgements that must be on disk before they leave. While a request is handled:
    // its reply (and every later one on the connection, to keep their order) is held until
    // `sync` has run. Replies held in one turn of the event loop share one sync per `key`
    // (the store), so that simultaneous senders pay for one disk sync together. When the
    // sync fails, the held connections are cut: the client reports the sends as failed.
    // False outside a request handled by the HTTP layer: the caller syncs itself then.
    static bool holdCurrentUntil(const void* key, std::function<bool()> sync);
    // The HTTP layer writes every reply through this, so that held ones wait.
    void write(const QByteArray& bytes);
    bool isHolding() const { return m_holding || m_holdNext; }

    int waitingCount() const { return m_waiting.size(); }

    // The longest pause between two looks at the send queue.
    static constexpr int MaxPollMs = 50;
    // How long a connection must stay up after its send queue ran empty.
    static constexpr int SettleMs = 1000;

private:
    struct Watcher {
        Callback done;
        Acknowledged acknowledged; // cleared once told
    };

    void check();
    void tellAcknowledged();
    void finish(bool delivered);
    void release(bool synced);
    static void flushHeld();

    QTcpSocket* m_socket;
    QList<Watcher> m_forCurrent; // asked for by the request being handled
    QList<Watcher> m_waiting; // replies written, not yet known to have arrived
    QTimer m_timer;
    int m_delayMs = 0;
    bool m_acknowledged = false; // the send queue ran empty; now waiting SettleMs
    bool m_holdNext = false; // the next reply written is held
    bool m_holding = false; // m_held waits for the batch's sync
    QByteArray m_held;
};

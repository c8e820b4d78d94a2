#pragma once

#include "net/requestmanager.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class ServerConnection;

class RequestManagerPrivate : public QObject {
    Q_OBJECT
public:
    RequestManagerPrivate(RequestManager* q, ServerConnection* connection);
    ~RequestManagerPrivate() override;

    struct Pending {
        int requestID;
        bool raw; // handed over unchanged, not decrypted
    };
    int pendingIndex(int requestID) const;
    // A buffer of the given size for a request body that no one else holds any more.
    QByteArray& bodyBuffer(int size);
    int sendSealed(const char* head, int headSize, const char* tail, int tailSize, int serverKind,
        const QString& path, int& requestID, const ServerConnection::RequestOptions& options = {});
    int sendSealedAs(const QByteArray& id, const QByteArray& key, const char* head, int headSize,
        const char* tail, int tailSize, int serverKind, const QString& path, int& requestID,
        const ServerConnection::RequestOptions& options = {});
    int collect(int requestID, QByteArray& data, ServerConnection::HeaderList* headers);

    RequestManager* q;
    QByteArray sessionID;
    QByteArray sessionKey;
    QPointer<ServerConnection> connection;
    bool ownsConnection;
    QList<Pending> pending;
    // Request bodies are built in these and reused once the transport has let go of them:
    // a fresh buffer for every chunk would cost more in first touches than the cipher does.
    QByteArray bodies[3];

public slots:
    void onRequestFinished(int requestID);
};

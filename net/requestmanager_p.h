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

    RequestManager* q;
    QByteArray sessionID;
    QByteArray sessionKey;
    QPointer<ServerConnection> connection;
    bool ownsConnection;
    QList<Pending> pending;

public slots:
    void onRequestFinished(int requestID);
};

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
    // Seals head || tail into body (magic, session ID, sealed form); false when the cipher
    // fails or the size does not fit. `crc` gets the payload's CRC-32.
    bool seal(const QByteArray& sessionID, const QByteArray& sessionKey, const char* head,
        int headSize, const char* tail, int tailSize, QByteArray*& body, quint32& crc);

    // An envelope sealed ahead of its send (RequestManager::prepareDataParts): what it was
    // made of, to recognise the send it is for. The tail is named by where it is and its
    // checksum, so that bytes changed in place meanwhile are sealed anew.
    struct Prepared {
        QByteArray sessionID;
        QByteArray sessionKey;
        QByteArray head;
        const char* tail = nullptr;
        int tailSize = 0;
        quint32 crc = 0; // of head || tail
        QByteArray body; // shares one of bodies[] while it waits
        bool isReady() const { return !body.isNull(); }
    };
    // Takes the prepared envelope when it was made of exactly these bytes under this session.
    bool takePrepared(const QByteArray& sessionID, const QByteArray& sessionKey, const char* head,
        int headSize, const char* tail, int tailSize, QByteArray& body);
    Prepared prepared;

    RequestManager* q;
    QByteArray sessionID;
    QByteArray sessionKey;
    QPointer<ServerConnection> connection;
    bool ownsConnection;
    QList<Pending> pending;
    // Request bodies are built in these and reused once the transport has let go of them:
    // a fresh buffer for every chunk would cost more in first touches than the cipher does.
    // One is in flight, one prepared for the next chunk, one for anything else meanwhile.
    QByteArray bodies[4];

public slots:
    void onRequestFinished(int requestID);
};

#pragma once

#include "net/serverconnection.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class RequestManagerPrivate;

// The encrypted request channel of a service. After log-in every payload travels as
//   session ID || AES-256-CBC(IV, CRC-32(payload) || payload)  under the session key,
// and replies come back as AES(IV, CRC-32(reply) || reply) under the same key. Collecting a
// reply decrypts it, verifies the checksum and maps the server's status byte (reply byte 0)
// to one result code. Raw requests (the log-in handshake) travel unwrapped.
//
// Several managers may share one transport: requestFinished() is re-emitted for every
// request of the transport, and each owner must ignore IDs it did not send itself.
class RequestManager : public QObject {
    Q_OBJECT
public:
    // Result codes of every send and collect operation.
    enum Result {
        Ok = 0, // the data holds the reply payload (status byte first)
        TransportError = 1, // nothing sent, no server address, network or HTTP error
        ReplyTooShort = 2, // reply body of 8 bytes or fewer (server magic included)
        ServerRefused = 3, // server status 2 or 8
        VersionNotSupported = 4, // server status 4: this client version is no longer served
        EncryptedPartTooShort = 128, // 4 bytes or fewer after the server magic
        ServerStatus3 = 129, // server status 3
        ChecksumMismatch = 130, // CRC-32 does not match the payload, or decryption failed
        UnknownError = 255, // unknown request ID or unknown status byte
    };

    // With a transport the manager uses it without owning it; without one it creates and
    // owns a transport of its own.
    explicit RequestManager(ServerConnection* connection = nullptr);
    ~RequestManager() override;

    // Session ID (sent in clear) and key material used by every later send and collect.
    void setSession(const QByteArray& sessionID, const QByteArray& sessionKey);

    // Sends payload in an encrypted envelope. Asynchronous (synchronous == false): returns
    // 0 with the request ID stored, or 1. Synchronous: returns the result of the exchange
    // with the reply payload in reply.
    int sendData(const QByteArray& payload, QByteArray& reply, int serverKind, const QString& path,
        bool synchronous, int& requestID);

    // Asynchronous sendData() of the payload head || tail, with the tail read in place: a
    // chunk of a large message goes out without being copied into a payload first.
    int sendDataParts(const QByteArray& head, const char* tail, int tailSize, int serverKind,
        const QString& path, int& requestID);
    // The same with extra headers, or on another lane of the transport.
    int sendDataParts(const QByteArray& head, const char* tail, int tailSize, int serverKind,
        const QString& path, const ServerConnection::RequestOptions& options, int& requestID);

    // Seals head || tail now, for a sendDataParts() of the very same bytes under the same
    // session to come: that send then only hands the envelope over. A message's next chunk is
    // known while the reply to the last one is awaited, and sealing it then keeps the cipher
    // out of the time between a reply and the next request. The envelope gets its own fresh
    // IV as any other. One envelope is kept ready at a time; a send of other bytes, or under
    // another session, seals anew (and drops it only when it was for those same bytes).
    void prepareDataParts(const QByteArray& head, const char* tail, int tailSize);

    // Asynchronous sendData() sealed under the given session instead of the channel's, which
    // stays as it is: a service that is switching sessions makes the switch only once the
    // request is really out.
    int sendDataAs(const QByteArray& sessionID, const QByteArray& sessionKey,
        const QByteArray& payload, int serverKind, const QString& path, int& requestID,
        const ServerConnection::RequestOptions& options = {});

    // Same as sendData() but the payload goes out unchanged and the reply is handed over
    // unchanged.
    int sendRawData(const QByteArray& payload, QByteArray& reply, int serverKind,
        const QString& path, bool synchronous, int& requestID);

    // Collects, decrypts and checks the reply of an asynchronous request (once per ID).
    int getReply(int requestID, QByteArray& data);
    // The same, also handing over the reply's HTTP headers (they travel in clear).
    int getReply(int requestID, QByteArray& data, ServerConnection::HeaderList& replyHeaders);

    ServerConnection* connection() const;

signals:
    void requestFinished(int requestID);

private:
    friend class RequestManagerPrivate;
    std::unique_ptr<RequestManagerPrivate> d;
};

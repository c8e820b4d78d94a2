#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The client's side of the account protocol, written from the wire layouts with the shared
// Encryptor and list formats, for driving the server in tests byte by byte.
class ServerTestClient {
public:
    // Sends an HTTP body (client magic included) to a path; returns the reply body.
    using Transport = std::function<QByteArray(const QByteArray& path, const QByteArray& body)>;

    explicit ServerTestClient(Transport transport);

    // Raw handshake bodies (after the client magic).
    static QByteArray keyRequest(const QString& id, const QString& password, QByteArray* r);
    static QByteArray sessionRequest(
        const QString& id, const QString& password, const QByteArray& ks);
    static QByteArray passwordKey(const QString& id, const QString& password); // Kpw

    // Both handshake steps; fills sessionID/sessionKey and the state and offline message.
    bool login(const QString& id, const QString& password);

    // An envelope for the current session (after the client magic).
    QByteArray envelope(const QByteArray& payload) const;
    // Sends an envelope; the channel's result code (0, 2, 128, 130) and the decrypted
    // reply payload (status byte first).
    int call(const QByteArray& path, const QByteArray& payload, QByteArray* reply);
    int callAction(const QByteArray& payload, QByteArray* reply)
    {
        return call("/Account/acc/action.php", payload, reply);
    }
    int callFriend(const QByteArray& payload, QByteArray* reply)
    {
        return call("/Account/acc/friend.php", payload, reply);
    }
    // Sends a body as it is; returns the reply body without the server magic.
    QByteArray raw(const QByteArray& path, const QByteArray& bodyAfterMagic);

    // Decodes a reply body (after the magic) under the session key: 0, 128 or 130.
    int open(const QByteArray& replyAfterMagic, QByteArray* payload) const;

    QByteArray sessionID;
    QByteArray sessionKey;
    int state = -1;
    QString offlineMessage;

private:
    Transport m_transport;
};

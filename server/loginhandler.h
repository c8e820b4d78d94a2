#pragma once

#include "server/router.h"
#include "server/servercontext.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// "/Account/log/login.php": the two-step log-in handshake, unencrypted by the envelope.
//
//   key request      0A 01 || shift(ID field, C1, 0x80) (8) || C1 = AES(Kpw, R) (48)
//   key reply        01 || AES(Kpw, X) (48)              with Kpw = HMAC(ID, verifier)[0..16)
//   session request  0A 02 || HMAC(ID field, Ks)[0..8) || AES(Ks, verifier[0..16) || 01)
//                                                        with Ks = R xor X
//   session reply    01 || session ID (16) || AES(Ks, CRC-32 || 00 || state || 00 00 ||
//                    session key (16) || offline message)
//
// An unknown ID, a wrong password and a throttled ID all get a key reply of the same size
// and the same work, then fail at the session step with a one-byte reply; so the replies do
// not tell whether an ID exists. The session request names no ID: it is matched to its key
// request by the HMAC tag, which only the holder of Ks can compute.
class LoginHandler : public RequestHandler {
public:
    explicit LoginHandler(ServerContext& context);
    QByteArray handle(const QByteArray& body) override;
    QByteArray handleFrom(const QByteArray& body, const QHostAddress& peer) override;

    // Handshakes waiting for their second step, on every process of the database.
    int pendingCount() const;

    static constexpr int RequestSize = 58;

private:
    QByteArray keyRequest(const QByteArray& body, const QHostAddress& peer);
    QByteArray sessionRequest(const QByteArray& body, const QHostAddress& peer);

    ServerContext& m_context;
    QByteArray m_decoyVerifier; // stands in for the verifier of an unknown ID
};

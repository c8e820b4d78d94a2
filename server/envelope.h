#pragma once

#include "server/router.h"
#include "server/servercontext.h"
#include "server/store.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <utility>

// The server's side of the encrypted request channel, shared by every service.
//   request body (after the client magic): session ID (16) || IV (16) || AES-256-CBC under
//       the session key of CRC-32(payload) || payload
//   reply body (after the server magic): IV (16) || AES-256-CBC under the same key of
//       CRC-32(reply) || status byte || reply data
// A request that cannot be opened gets a one-byte plain reply (see Status), which the
// client reads as a reply too short to decrypt.
namespace Envelope {

// Reply status bytes. The client turns 1 into success, 2 and 8 into a refusal, 4 into
// "version not supported", 3 into its own error code.
enum Status : quint8 {
    Ok = Protocol::StatusOk,
    Refused = Protocol::StatusRefused,
    SessionUnknown = Protocol::StatusUnknownSession,
    // The server cannot serve now (its storage is failing); always sent as a plain byte.
    ServerError = Protocol::StatusRefusedToo,
};

enum class OpenError {
    None,
    Malformed, // too short, or not whole cipher blocks
    UnknownSession, // no live session with this ID in the service
    BadCiphertext, // wrong key, bad padding or checksum mismatch
    Replayed, // the IV was used before in this session
    StorageFailed, // the session or the IV could not be looked up or recorded
};

struct Opened {
    SessionRecord session;
    QByteArray payload;
};

constexpr int SessionIdSize = Protocol::SessionIDSize;

// Looks up the session in `service`, decrypts, checks the CRC and refuses a replay. On
// success the session counts as used now. `durable` says whether the request's IV must be
// remembered in the store for the session's life (a request that changes something), or
// only in this process's recent window (a request that only reads). It is asked with the
// decrypted payload; without it every request is remembered durably.
OpenError open(ServerContext& context, const QString& service, const QByteArray& body,
    Opened& opened, const std::function<bool(const QByteArray& payload)>& durable = {});

// CRC-32(plain) || plain, AES-encrypted under key; empty if the cipher fails.
QByteArray seal(const QByteArray& key, const QByteArray& plain);

// The CRC-checked plaintext of IV || ciphertext under key; false on any mismatch.
bool unseal(const QByteArray& key, const QByteArray& sealed, QByteArray& plain);

// The plain reply for a request that could not be opened: 03 for an unknown session, 08
// when the storage failed, 02 otherwise.
QByteArray errorReply(OpenError error);

// The one-byte plain reply of a server that cannot serve now: 08.
QByteArray serverErrorReply();

} // namespace Envelope

// Base of every handler behind the envelope: it opens the request, hands the payload over,
// and seals whatever status and data come back under the key the request came with.
// When the storage failed while the request was served, the reply is the plain 08 instead
// if the handler failed (any status but Ok, or Ok alone: the account service's "failed"),
// or if the request only reads (its reply may have been built from look-ups that failed);
// a successful reply of a request that changes something goes out as it is, since what it
// reports has been done (a receive reply's messages are marked as handed out).
// `service` names the sessions the requests travel under; a log-in of another service
// (the record service's, which arrives under the account session) passes "account".
class HeldReply;

class EnvelopedHandler : public RequestHandler {
public:
    struct Reply {
        Reply() = default;
        Reply(quint8 status, QByteArray data = QByteArray(), QByteArray sealed = QByteArray())
            : status(status)
            , data(std::move(data))
            , sealed(std::move(sealed))
        {
        }

        quint8 status = Envelope::Ok;
        QByteArray data; // after the status byte
        // When not empty: the whole reply already sealed under the session's key (made ahead
        // of its request); status and data then only describe it (data's first bytes).
        QByteArray sealed;

        // Handlers report a failed operation by a status other than Ok, or by Ok alone (a
        // reply too short for the client to strip).
        bool isFailure() const { return status != Envelope::Ok || data.isEmpty(); }
    };

    EnvelopedHandler(ServerContext& context, const QString& service);
    QByteArray handle(const QByteArray& body) final;
    QByteArray handleFrom(const QByteArray& body, const QHostAddress& peer) final;
    QByteArray handleRequest(
        const QByteArray& body, const HttpRequest& request, HttpHeaders& replyHeaders) final;
    std::shared_ptr<HttpHold> takeHold() final;

    // Status and data sealed under key, as a reply body after the server magic.
    static QByteArray sealReply(const QByteArray& key, const Reply& reply);

protected:
    virtual Reply handlePayload(const SessionRecord& session, const QByteArray& payload) = 0;
    // Whether the request changes anything. Its IV is then remembered for the session's
    // life in the store, so that a captured copy is refused even after a restart or on
    // another process; a request that only reads is refused as a replay within this
    // process's recent window (a replay of it gets a reply only the session key opens).
    virtual bool changesState(const QByteArray& payload) const
    {
        Q_UNUSED(payload);
        return true;
    }
    // The address the request being handled came from.
    const QHostAddress& peer() const { return m_peer; }
    // The request being handled: its kept headers and when it began. Only while handlePayload
    // runs.
    const HttpRequest& request() const { return *m_request; }
    // A header field for the reply to the request being handled. Only while handlePayload
    // runs; the reply of a request that could not be opened carries none.
    void addReplyHeader(const QByteArray& name, const QByteArray& value);
    // Only while handlePayload runs, and only for a request that came over HTTP (null
    // otherwise): its reply is given later through the returned object, sealed under the
    // session's key; whatever handlePayload returns is dropped. Should the storage have
    // failed while the request was opened or handled, it is answered at once instead (08)
    // and the returned object is closed.
    std::shared_ptr<HeldReply> holdReply(const SessionRecord& session);

    ServerContext& context;
    const QString service;

private:
    QHostAddress m_peer;
    const HttpRequest* m_request = nullptr;
    HttpHeaders* m_replyHeaders = nullptr;
    bool m_mayHold = false;
    std::shared_ptr<HttpHold> m_hold;
};

// A reply of an enveloped handler given later (EnvelopedHandler::holdReply).
class HeldReply {
public:
    HeldReply(std::shared_ptr<HttpHold> http, const QByteArray& key);
    ~HeldReply();
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    // Seals and sends, with further header fields; once. Nothing when the client is gone.
    void send(const EnvelopedHandler::Reply& reply, const HttpHeaders& headers = {});
    // The plain 08: the storage failed while the reply was being made.
    void sendServerError();
    bool isOpen() const { return m_http && m_http->isOpen(); }
    // Told once when the connection ends before the reply.
    void setAbandoned(std::function<void()> gone);

private:
    std::shared_ptr<HttpHold> m_http;
    QByteArray m_key;
};

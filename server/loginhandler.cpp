/*
 * Answers the two steps of the log-in and opens a session once the second proves the password. The
 * key step derives a key from the ID's verifier, mixes in fresh random bytes and leaves a pending
 * record in the store under a tag. The session step takes that record by its tag, checks the proof
 * and seals the new session key with the shared secret. Wrong passwords and failed proofs are
 * counted by the throttle, while storage faults are answered as server errors.
 */
#include "server/loginhandler.h"

#include "crypto/encryptor.h"
#include "protocol/protocol.h"
#include "server/accountrules.h"
#include "server/envelope.h"
#include "server/loginthrottle.h"
#include "server/serverlog.h"
#include "server/sessionmanager.h"
#include "server/store.h"

#include <openssl/crypto.h>

namespace {

const QString AccountService = QStringLiteral("account");

QByteArray failure()
{
    return QByteArray(1, '\x02');
}

// The server cannot judge or complete the log-in: its storage failed. Never a wrong password.
QByteArray storageFailure(const char* step)
{
    ServerLog::error(QStringLiteral("log-in answered with a server error at the %1 step: the"
                                    " database failed")
                         .arg(QLatin1String(step)));
    return Envelope::serverErrorReply();
}

// Tells the client its own state, hidden included; a stored number outside the four known states
// is reported as offline.
int reportedOwnState(int stored)
{
    switch (OnlineState(stored)) {
    case OnlineState::Online:
    case OnlineState::Offline:
    case OnlineState::Busy:
    case OnlineState::Hide:
        return stored;
    default:
        return int(OnlineState::Offline);
    }
}

} // namespace

LoginHandler::LoginHandler(ServerContext& context)
    : m_context(context)
    , m_decoyVerifier(Encryptor::randomBytes(32))
{
}

QByteArray LoginHandler::handle(const QByteArray& body)
{
    return handleFrom(body, QHostAddress());
}

QByteArray LoginHandler::handleFrom(const QByteArray& body, const QHostAddress& peer)
{
    // Both steps have 58 bytes: 2 for command and step, 8 for ID field or tag, 48 of ciphertext.
    // The fixed size is what lets the fields be cut out below without further checks.
    if (body.size() != RequestSize || quint8(body.at(0)) != Protocol::LoginCommand)
        return failure();
    if (body.at(1) == '\x01')
        return keyRequest(body, peer);
    if (body.at(1) == '\x02')
        return sessionRequest(body, peer);
    return failure();
}

QByteArray LoginHandler::keyRequest(const QByteArray& body, const QHostAddress& peer)
{
    const QByteArray c1 = body.mid(10, 48);
    // The ID field was shifted using C1, so C1 is cut out first. The ID ends at the first NUL:
    // "10002" and three NULs read as "10002".
    const QByteArray field = Encryptor::unshiftBytes(body.mid(2, 8), c1, 0x80);
    const int nul = field.indexOf('\0');
    const QString id = QString::fromLatin1(nul < 0 ? field : field.left(nul));

    const bool wellFormed = AccountRules::isValidID(id);
    // A failure of the store answers 08: a guess is told apart from the right password only
    // once the throttle has counted it.
    const StoreFaultScope faults(m_context.store);
    std::optional<AccountRecord> account;
    if (wellFormed)
        account = m_context.store->account(id);
    const QByteArray verifier = account ? account->verifier : m_decoyVerifier;

    // The same work whatever the outcome: derive Kpw, try R, answer with AES(Kpw, X).
    const QByteArray kpw = Encryptor::hmacSha256(verifier, id.toLatin1()).left(16);
    QByteArray r;
    // Decryption with a wrong key can still succeed, hence the length check; the last test keeps
    // the decoy verifier from matching.
    const bool passwordMatches =
        Encryptor::decrypt(Encryptor::AES, c1, kpw, r) && r.size() == 16 && account;
    const QByteArray x = Encryptor::randomBytes(16);
    // When R is not 16 bytes, X takes its place so that the lengths agree. Ks and the tag are then
    // not stored, since passwordMatches is false.
    const QByteArray ks = Encryptor::xorBytes(r.size() == 16 ? r : x, x);
    QByteArray encryptedX;
    if (!Encryptor::encrypt(Encryptor::AES, x, kpw, encryptedX))
        return failure();
    const QByteArray tag = Encryptor::hmacSha256(field, ks).left(8);

    // Read before the failure is counted, so an attempt made while locked adds nothing. The fault
    // check must come before the counting: an account that could not be read looks like an unknown
    // one.
    const bool locked = wellFormed && m_context.throttle->isLocked(id, peer);
    if (faults.failed())
        return storageFailure("key");
    if (wellFormed && !locked && !passwordMatches) {
        m_context.throttle->recordFailure(id, peer);
        if (faults.failed())
            return storageFailure("key");
        ServerLog::error(QStringLiteral("log-in refused: wrong password or unknown account %1")
                             .arg(ServerLog::accountPrefix(id)));
    }
    // While locked, the right password gets the same reply but leaves no pending record, so its
    // session step fails.
    if (passwordMatches && !locked) {
        // In the store, so that the second step may reach another process.
        PendingLogin pending;
        pending.tag = tag;
        pending.accountId = id;
        pending.ks = ks;
        pending.verifierPrefix = verifier.left(16);
        const qint64 now = m_context.now();
        pending.expires = now + m_context.settings.pendingLoginLifetimeMs;
        // Without it the session step could only fail.
        if (!m_context.store->addPendingLogin(
                pending, now, qMax(1, m_context.settings.maxPendingLogins)))
            return storageFailure("key");
    }
    return QByteArray(1, '\x01') + encryptedX;
}

int LoginHandler::pendingCount() const
{
    return m_context.store->pendingLoginCount(m_context.now());
}

QByteArray LoginHandler::sessionRequest(const QByteArray& body, const QHostAddress& peer)
{
    const StoreFaultScope faults(m_context.store);
    // One attempt per key request.
    const std::optional<PendingLogin> taken =
        m_context.store->takePendingLogin(body.mid(2, 8), m_context.now());
    // Without a record no account is known, so nothing is counted by the throttle.
    if (!taken)
        return faults.failed() ? storageFailure("session") : failure();
    const PendingLogin& pending = *taken;

    QByteArray b;
    const bool decrypted = Encryptor::decrypt(Encryptor::AES, body.mid(10), pending.ks, b);
    // The size test must come first: it covers the read at index 16 and the 16 bytes compared.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    const bool proven = decrypted && b.size() == 17 && b.at(16) == '\x01'
        && CRYPTO_memcmp(b.constData(), pending.verifierPrefix.constData(), 16) == 0;
    std::optional<AccountRecord> account = m_context.store->account(pending.accountId);
    if (faults.failed())
        return storageFailure("session");
    // The password may have changed between the two steps.
    if (!proven || !account || account->verifier.left(16) != pending.verifierPrefix) {
        m_context.throttle->recordFailure(pending.accountId, peer);
        if (faults.failed())
            return storageFailure("session");
        ServerLog::error(QStringLiteral("log-in refused at the session step for account %1")
                             .arg(ServerLog::accountPrefix(pending.accountId)));
        return failure();
    }

    std::optional<SessionRecord> session =
        m_context.sessions->create(AccountService, pending.accountId);
    if (!session)
        return storageFailure("session"); // the proof was right: only storing it failed
    // The log-in has succeeded: a count that cannot be cleared now is cleared at the next.
    m_context.throttle->recordSuccess(pending.accountId, peer);

    QByteArray plain;
    // Four bytes precede the session key, so it starts at offset 4. The message carries no length
    // and therefore comes last.
    plain.append('\0')
        .append(char(reportedOwnState(account->state)))
        .append(2, '\0')
        .append(session->key)
        .append(account->offlineMessage.toUtf8());
    const QByteArray sealed = Envelope::seal(pending.ks, plain);
    if (sealed.isEmpty())
        return failure();
    return QByteArray(1, '\x01') + session->id + sealed;
}

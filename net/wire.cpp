/*
 * Builds and checks the bytes that the client and its servers exchange, without keeping any state
 * or touching a network object. Discovery runs from rootQuery() through parseRootReply(), whose
 * names splitServerName() turns into the host and port that requestUrl() takes. On the encrypted
 * channel, buildEnvelope() makes the request; a reply first loses its server magic in one of the
 * check functions and is then opened by openReply() or openReplyInPlace(), which leave the status
 * byte at the front of the payload. Failures come back as false, a result code or an empty array.
 */
#include "net/wire.h"

#include "crypto/encryptor.h"
#include "crypto/sealing.h"

#include <QHostAddress>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <memory>

namespace NetWire {

QByteArray clientMagic()
{
    return QByteArray(Protocol::ClientMagic, Protocol::MagicSize);
}
QByteArray serverMagic()
{
    return QByteArray(Protocol::ServerMagic, Protocol::MagicSize);
}

QUrl requestUrl(const QString& host, int port, const QString& path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host, QUrl::StrictMode);
    if (port != 80)
        url.setPort(port);
    // DecodedMode takes the path literally: a '?' or '%' in it is percent-encoded instead of
    // starting a query or an escape.
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

// host and port are written only on success, so a refused name leaves the caller's values alone.
bool splitServerName(const QString& name, QString& host, int& port)
{
    QString h = name;
    int p = 80;
    QString portText;
    bool hasPort = false;
    if (h.startsWith(QLatin1Char('['))) {
        const int close = h.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = h.mid(close + 1);
        // For "[::1]:81" close is 4, so the host is the 3 characters "::1" and rest is ":81".
        h = h.mid(1, close - 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return false;
            portText = rest.mid(1);
            hasPort = true;
        }
        // Brackets are only for IPv6 literals.
        if (QHostAddress(h).protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (h.count(QLatin1Char(':')) == 1) {
        // Exactly one colon separates a port; with several the name is a bare IPv6 address and
        // keeps port 80.
        const int colon = h.indexOf(QLatin1Char(':'));
        portText = h.mid(colon + 1);
        h = h.left(colon);
        hasPort = true;
    }
    if (hasPort) {
        if (portText.isEmpty() || portText.size() > 5)
            return false;
        // toInt() alone would also take a sign or surrounding spaces, as in "+80".
        for (const QChar c : qAsConst(portText)) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        // Five digits at most cannot overflow an int; 99999 converts and then fails the range
        // check.
        p = portText.toInt();
        if (p < 1 || p > 65535)
            return false;
    }
    if (h.isEmpty())
        return false;
    // The name must be a host and nothing else: no user info, path, query or fragment.
    QUrl probe;
    probe.setScheme(QStringLiteral("http"));
    probe.setHost(h, QUrl::StrictMode);
    if (!probe.isValid() || probe.host().isEmpty())
        return false;
    host = h;
    port = p;
    return true;
}

bool shouldFollowRedirect(const QUrl& sent, const QUrl& target)
{
    if (!target.isValid() || target.isEmpty())
        return false;
    // A relative target such as "/login" has no host and is refused here, so callers must resolve
    // it first.
    const QString targetHost = target.host(QUrl::FullyDecoded);
    if (targetHost.isEmpty())
        return false;
    if (targetHost.compare(sent.host(QUrl::FullyDecoded), Qt::CaseInsensitive) != 0)
        return false;
    if (target.path(QUrl::FullyDecoded) != sent.path(QUrl::FullyDecoded))
        return false;
    const QString scheme = target.scheme();
    if (scheme == sent.scheme())
        return false;
    // Another scheme could hand the body to a file or some other handler.
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isLocalHost(const QString& host)
{
    // QHostAddress does not parse the bracketed form, so "[::1]" is reduced to "::1" first.
    QString h = host;
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    const QHostAddress address(h);
    if (!address.isNull())
        return address.isLoopback();
    // Names are compared as text, never resolved. The leading dot keeps "notlocalhost" from
    // matching.
    const QString lower = h.toLower();
    return lower == QLatin1String("localhost") || lower.endsWith(QLatin1String(".localhost"));
}

int checkAsyncReply(QByteArray& body)
{
    if (body.size() <= MagicSize)
        return 2;
    if (body.startsWith(serverMagic()))
        body.remove(0, MagicSize);
    return 0;
}

int checkSyncReply(QByteArray& body)
{
    if (body.size() > MagicSize && body.startsWith(serverMagic())) {
        body.remove(0, MagicSize);
        return 0;
    }
    return 1;
}

QString rootQueryPath()
{
    return QStringLiteral("/Root/query/index.php");
}

QByteArray rootQuery(quint8 code)
{
    QByteArray body = clientMagic();
    body.append(char(RootQueryByte));
    body.append(char(code));
    return body;
}

bool parseRootReply(const QByteArray& body, QStringList& names)
{
    if (body.size() <= MagicSize || quint8(body.at(8)) != 1)
        return false;
    // The count is read as signed, so 0x80 and above are refused like zero. It does not limit the
    // names: "a", NUL, "b", NUL yields "a", "b" and a final empty name.
    if (body.size() <= MagicSize + 1 || qint8(body.at(9)) <= 0)
        return false;
    // split() of the part after offset 10 yields at least one piece, also when it is empty.
    const QList<QByteArray> pieces = body.mid(10).split('\0');
    for (const QByteArray& piece : pieces)
        names.append(QString::fromLatin1(piece));
    return true;
}

QByteArray buildEnvelope(
    const QByteArray& sessionID, const QByteArray& sessionKey, const QByteArray& payload)
{
    const QByteArray sealed = Sealing::seal(sessionKey, payload);
    // Without this, a failed seal would return the bare session ID, which looks like an envelope.
    if (sealed.isEmpty())
        return {};
    return sessionID + sealed;
}

int statusResult(quint8 status)
{
    switch (status) {
    case 1:
        return ChannelOk;
    case 2:
    case 8:
        return ChannelServerRefused;
    case 4:
        return ChannelVersionNotSupported;
    case 3:
        return ChannelServerStatus3;
    default:
        return ChannelUnknownError;
    }
}

int openReply(
    const QByteArray& body, const QByteArray& sessionKey, QByteArray& payload, bool synchronous)
{
    if (body.size() <= 4)
        return ChannelEncryptedPartTooShort;
    if (!Sealing::open(body, sessionKey, payload))
        return ChannelChecksumMismatch;
    if (payload.isEmpty())
        return synchronous ? ChannelUnknownError : ChannelOk;
    const int result = statusResult(quint8(payload.at(0)));
    // Status 3 thus gives 129 asynchronously but 255 synchronously.
    if (synchronous && result == ChannelServerStatus3)
        return ChannelUnknownError;
    return result;
}

int openReplyInPlace(QByteArray& body, const QByteArray& sessionKey)
{
    if (body.size() <= 4) {
        body.clear(); // like openReply: a reply that cannot be opened yields no payload
        return ChannelEncryptedPartTooShort;
    }
    if (!Sealing::openInPlace(body, sessionKey))
        return ChannelChecksumMismatch;
    return body.isEmpty() ? ChannelOk : statusResult(quint8(body.at(0)));
}

} // namespace NetWire

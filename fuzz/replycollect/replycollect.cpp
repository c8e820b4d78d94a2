// Reply bodies from a server, through every check the client applies to them: the
// transport's length and magic checks, then either the raw hand-over or the decryption,
// checksum and status mapping of the request channel. Also the root-server reply parser and
// the server-name splitter, which read the same kind of outside bytes.
//
// Input byte 0 chooses the form: bits 0-1 = 0: the rest is the body as received;
// 1: the server magic is put in front; 2: the rest is sealed under the session key with a
// valid checksum (so that the status mapping is reached); 3: as 2 under another key.
// Bit 7: the reply belongs to a raw (handshake) request.
#include "crypto/sealing.h"
#include "net/wire.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

const QByteArray SessionKey("fuzzing session!");

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool isChannelResult(int r)
{
    return r == 0 || r == 2 || r == 3 || r == 4 || r == 128 || r == 129 || r == 130 || r == 255;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;
    const quint8 selector = data[0];
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const int form = selector & 3;
    const bool raw = selector & 0x80;

    QByteArray body;
    switch (form) {
    case 0:
        body = input;
        break;
    case 1:
        body = NetWire::serverMagic() + input;
        break;
    case 2:
        body = NetWire::serverMagic() + Sealing::seal(SessionKey, input);
        break;
    default:
        body = NetWire::serverMagic() + Sealing::seal("some other key", input);
        break;
    }

    QStringList names;
    const bool rootAccepted = NetWire::parseRootReply(body, names);
    check(rootAccepted == !names.isEmpty());
    for (const QString& name : qAsConst(names)) {
        QString host;
        int port = 0;
        if (NetWire::splitServerName(name.trimmed(), host, port)) {
            check(!host.isEmpty() && port >= 1 && port <= 65535);
            check(NetWire::requestUrl(host, port, QStringLiteral("/x")).isValid());
        }
    }

    QByteArray syncBody = body;
    const int sync = NetWire::checkSyncReply(syncBody);
    check(sync == 0 || sync == 1);
    check(sync == 1 || syncBody.size() == body.size() - NetWire::MagicSize);

    QByteArray collected = body;
    const int transport = NetWire::checkAsyncReply(collected);
    if (transport != 0) {
        check(transport == 2 && body.size() <= NetWire::MagicSize && collected == body);
        return 0;
    }
    if (raw)
        return 0; // handed over unchanged

    QByteArray payload;
    const int result = NetWire::openReply(collected, SessionKey, payload);
    QByteArray syncPayload;
    const int syncResult = NetWire::openReply(collected, SessionKey, syncPayload, true);
    check(isChannelResult(result) && isChannelResult(syncResult));
    check(syncPayload == payload);
    QByteArray inPlace = collected;
    check(NetWire::openReplyInPlace(inPlace, SessionKey) == result && inPlace == payload);
    if (result == 0)
        check(payload.isEmpty() || quint8(payload.at(0)) == 1);

    if (form == 2) {
        check(payload == input);
        check(result == (input.isEmpty() ? 0 : NetWire::statusResult(quint8(input.at(0)))));
        check(syncResult == (input.isEmpty() || result == 129 ? 255 : result));
    }
    return 0;
}

#pragma once

#include <QByteArray>
#include <QString>

class UserSession;

// The journal beside "session.dat" ("session.journal"): what changed in the conversation
// list since the file was last written whole, appended as it happens, so saving a received
// message or a draft costs the same however long the history is.
//
// The journal starts with a header: the 14 bytes "ParloxSesnJrnl", the version byte 0x01,
// a 16-byte token and the CRC-32 of those 31 bytes (4 bytes, least significant first). The
// "session.dat" it belongs to carries the same token (in an entry without ID, which every
// reader of that file skips); a journal whose token differs belongs to another state of the
// file and is never applied. Then come records, each whole or not at all: a 4-byte length
// and the CRC-32 of the payload (both least significant byte first), then the payload, a
// little-endian data stream of an operation byte, the entry's ID and the operation's fields.
// A record that is cut, fails its CRC or does not parse ends the journal: what came before
// it is kept.
namespace SessionJournal {

QString fileName();

struct Replay {
    bool headerValid = false; // the header is whole and its CRC right
    QByteArray token; // the header's token (when valid)
    int applied = 0; // records applied
    qint64 goodLength = 0; // bytes up to the end of the last record applied
    bool damaged = false; // something after goodLength could not be applied
};

// Applies the records of a journal (its bytes, header included) to the store, in order,
// up to the first that is cut or damaged. With a non-empty expectedToken, nothing is applied
// unless the header carries that token.
Replay replay(const QByteArray& journal, UserSession& store, const QByteArray& expectedToken);

} // namespace SessionJournal

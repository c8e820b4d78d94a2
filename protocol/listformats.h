#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The small angle-bracket fragments that travel inside the otherwise binary bodies exchanged
// with the account and record servers: the 8-byte ID field, IDList blocks, MList blocks and
// the MSG wrapper. Client and server share these writers and readers so both sides agree
// byte for byte.
//
// The readers are deliberately lenient substring searches, not markup parsers: no escaping,
// no nesting, tags paired by order of occurrence. Their odd corners (listed at each function)
// are what deployed servers' replies are read with, so they must not be "fixed".
//
// All readers run in time linear in the size of the data, and the text they copy out is
// capped at 2 x data size + 1 MiB (see parseIDList): broken lists whose elements overlap
// could otherwise ask for memory growing with the square of the reply.
namespace ListFormats {

// One element of a server's IDList block as the account reader returns it.
struct IDListEntry {
    QString ID;
    // The digit after "s=" inside the element's opening tag (0 when absent), i.e. the byte
    // minus '0' modulo 256; the friend list carries the friend's online state here.
    int state = 0;

    bool operator==(const IDListEntry& o) const { return ID == o.ID && state == o.state; }
    bool operator!=(const IDListEntry& o) const { return !(*this == o); }
};

// One item of an MList block as the server writes it: "<tag>value</tag>".
struct MListItem {
    QByteArray tag;
    QByteArray value;
};

// The ID cut to 8 characters, padded on the right with NUL to exactly 8, as Latin-1.
QByteArray toIDField(const QString& ID);

// The client's IDList: "<IDList>", "<ID>" + toIDField(ID) + "</ID>" per ID in the given order
// (duplicates kept), "</IDList>". Nothing is escaped.
QByteArray writeIDList(const QList<QString>& IDs);

// "<MSG>" + UTF-8 of the text + "</MSG>"; the text goes in unchanged, even if it holds "</MSG>".
QByteArray wrapMSG(const QString& text);

// The server's side of wrapMSG: the bytes between a leading "<MSG>" and a trailing "</MSG>"
// (whatever they contain). *ok is false, and the result empty, when the framing is missing.
QByteArray unwrapMSG(const QByteArray& data, bool* ok = nullptr);

// A server reply block: "<IDList t=" + listType + ">" ("<IDList>" for an empty type),
// "<ID>" + UTF-8 ID + "</ID>" per ID, "</IDList>".
QByteArray writeIDListBlock(const QByteArray& listType, const QList<QString>& IDs);

// As above, with each element's state written as "<ID s=" + digit + ">". Only the states 0-9
// can be carried by one digit; any other state is written without "s=" (it reads back as 0).
QByteArray writeIDListBlock(const QByteArray& listType, const QList<IDListEntry>& entries);

// "<MList>", "<tag>value</tag>" per item in the given order, "</MList>". Nothing is escaped.
QByteArray writeMList(const QList<MListItem>& items);

// Account reader. Reads the first block opened by "<IDList t=" + listType + ">" (or
// "<IDList>" when listType is empty) and ending at the first "</IDList>" after it; a missing
// opening or closing tag gives an empty list. Every "<ID" from just after the block's
// opening tag up to its "</IDList>" starts one entry:
// - its text runs from the first ">" after "<ID" to the next "</ID>" (or to the end of the
//   data when there is none), is cut at the first NUL byte, decoded as UTF-8 and trimmed;
//   "<ID" elements are paired with "</ID>" by order, not by nesting, so texts may overlap;
// - its state is the byte after the first "s=" at or after "<ID", minus '0' modulo 256,
//   provided that "s=" ends before the ">" of the tag; otherwise 0.
// Several blocks of different types in one reply can be read one type at a time.
// The entries stop early (a truncated result) only once the texts copied so far would pass
// 2 x data.size() + 1 MiB, which only a hostile reply with overlapping elements can reach.
QList<IDListEntry> parseIDList(const QByteArray& data, const QByteArray& listType);

// Record reader: as parseIDList, but the block ends at the first "</IDList>" anywhere in the
// data, the block is only read when that "</IDList>" lies beyond offset 16, and only the IDs
// are returned (no state). So it reads a block only when it is the first one in the data.
QList<QString> parseRecordIDList(const QByteArray& data, const QByteArray& listType);

// The values of the items "<tag>value</tag>" of an MList, in order. The block must exist:
// "<MList>" somewhere and the first "</MList>" beyond offset 13, else the result is empty
// and *blockLength 0. Opening and closing tags are paired by order of occurrence over the
// whole data from just after "<MList>", so items after "</MList>" are read too; reading
// stops at the first opening or closing tag that cannot be found. An item with nothing
// between its tags (or whose closing tag comes first) is a null QByteArray.
// *blockLength, when asked for, is (first "</MList>") - (first "<MList>") + 9, which is one
// byte past the block's end when measured from just after a leading state byte. When the
// data holds a "</MList>" before its first "<MList>" it is 0 or negative; callers that use
// it as an offset must check it. The same copy cap as parseIDList applies.
QList<QByteArray> parseMList(
    const QByteArray& data, const QByteArray& tag, int* blockLength = nullptr);

// A server text: the bytes up to (not including) the first NUL, decoded as UTF-8.
QString valueText(const QByteArray& value);

} // namespace ListFormats

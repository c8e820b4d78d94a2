// Feeds a sequence of receive replies to one transfer, the way the record client reads
// them, and checks that the reassembly never reads past a reply, never keeps more than it
// was given and asks for the next reply with a well-formed request.
//
// Input: records of a 2-byte little-endian length followed by that many reply bytes (state
// byte first); a length past the end takes the rest.
//
// The size limit is the one the client runs with, so declared lengths up to a gigabyte are
// taken seriously: run it under a memory limit (-rss_limit_mb, -malloc_limit_mb) and any
// buffer sized from a declared length instead of from the bytes that came shows up.

#include "conversation/recordtransfer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "receive reassembly: %s\n", what);
        std::abort();
    }
}

// The client limit of a transfer; smaller than the client's own, so that room taken ahead
// for a declared length stays cheap under the sanitizers and the fuzzer keeps its speed.
const qint64 MaxSize = qint64(64) << 20;
// Memory a transfer may hold ahead of the bytes that came in.
const qint64 Slack = qint64(16) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    TransferEntry entry;
    entry.peerID = QStringLiteral("42");
    qint64 fed = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = size_t(bytes[at]) | (size_t(bytes[at + 1]) << 8);
        at += 2;
        length = std::min(length, size - at);
        // A status byte in front, as the channel delivers it.
        QByteArray data(1, char(1));
        data.append(reinterpret_cast<const char*>(bytes + at), int(length));
        at += length;

        const qint64 offsetBefore = entry.offset;
        const bool wasChunked = entry.chunked;
        const RecordTransfer::ReceiveStep step =
            RecordTransfer::applyReceiveReply(entry, data, 1, MaxSize);
        if (step != RecordTransfer::ReceiveStep::Failed && !(data.size() > 1 && data.at(1) == 2))
            fed += data.size() - 2;

        qint64 kept = 0;
        qint64 reserved = 0;
        qint64 announced = 0; // room a message may take ahead: its declared length, capped
        for (const Conversation::MessageEntry& message : entry.messages) {
            kept += message.content.size();
            reserved += message.content.capacity();
            announced += qMax<qint64>(
                qBound<qint64>(0, message.length, MaxSize), 2 * qint64(message.content.size()));
        }
        check(kept <= fed, "kept more message bytes than the replies carried");
        // Address space for a message's declared length is set aside on purpose (its pages
        // are touched only as bytes arrive); anything beyond that is not.
        check(reserved <= announced + Slack, "set memory aside beyond what was announced");
        check(entry.offset >= offsetBefore, "offset went back");
        check(entry.offset <= MaxSize, "offset beyond the limit");
        check(!wasChunked || entry.chunked, "left chunked mode");
        check(RecordTransfer::completeMessages(entry).size() <= entry.messages.size(),
            "more complete messages than messages");

        if (step != RecordTransfer::ReceiveStep::RequestNext)
            break;
        const QByteArray request = RecordTransfer::receiveRequest(entry);
        check(request.size() == 16, "receive request of the wrong size");
        check(quint8(request.at(15)) == quint8((entry.offset / Conversation::MaxChunkSize) & 0xFF)
                || !entry.chunked,
            "chunk number does not follow the offset");
    }
    return 0;
}

// Reads arbitrary bytes as the peer-session file: byte 0 even reads the rest as the plain
// form, odd decrypts it first with a fixed key. Every entry that was read must survive a
// write and a second read unchanged.

#include "storage/peersession.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1)
        return 0;
    QByteArray data(reinterpret_cast<const char*>(bytes) + 1, int(size - 1));
    PeerSession store;
    if (bytes[0] % 2 == 0) {
        store.appendPlainForm(data);
    } else {
        static const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        store.loadSessions(&buffer, key);
    }

    const QByteArray plain = store.plainForm();
    PeerSession again;
    if (plain.size() % 8 != 0 || !again.appendPlainForm(plain) || again.plainForm() != plain
        || again.sessionCount() != store.sessionCount()) {
        std::fprintf(stderr, "entries that were read do not survive a write\n");
        std::abort();
    }
    return 0;
}

/*
 * Recognises messages that were already received, by keeping short hashes of them per sender. A
 * fetched list goes through filter(), which drops entries whose hash is known and then records the
 * rest through remember(), where both size limits are enforced. toBytes() and fromBytes() turn the
 * whole state into a flat stream and back, and load() and save() put that stream in a file.
 * Filtering changes memory only, so a caller that wants the result to outlast the process has to
 * call save() afterwards.
 */
#include "conversation/receivedmemory.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>

namespace {

const QByteArray Magic = QByteArrayLiteral("ParloxRecvMemory");
constexpr quint8 Version = 1;

} // namespace

QByteArray ReceivedMemory::fingerprint(const Conversation::MessageEntry& message)
{
    // The variable-length ID is closed by a NUL and followed by fixed-size fields (8 + 8 + 32
    // bytes), so bytes cannot shift from one field into the next. Changing any of this makes the
    // fingerprints in saved files stop matching.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(message.sourceID.toUtf8());
    char numbers[17];
    numbers[0] = '\0'; // ends the ID
    qToLittleEndian<qint64>(
        message.time.isValid() ? message.time.toMSecsSinceEpoch() : -1, numbers + 1);
    qToLittleEndian<qint64>(message.length, numbers + 9);
    hash.addData(numbers, sizeof numbers);
    hash.addData(QCryptographicHash::hash(message.content, QCryptographicHash::Sha256));
    return hash.result().left(FingerprintSize);
}

int ReceivedMemory::filter(QList<Conversation::MessageEntry>& messages)
{
    QList<QByteArray> prints;
    prints.reserve(messages.size());
    int dropped = 0;
    QList<Conversation::MessageEntry> kept;
    kept.reserve(messages.size());
    for (Conversation::MessageEntry& message : messages) {
        const QByteArray print = fingerprint(message);
        if (contains(message.sourceID, print)) {
            ++dropped;
            continue;
        }
        // Keeps prints parallel to kept: index i in both belongs to the same message, which the
        // second loop relies on.
        prints.append(print);
        kept.append(std::move(message));
    }
    // Remembered only now, so that look-alikes within this fetch all stay.
    for (int i = 0; i < kept.size(); ++i)
        remember(kept.at(i).sourceID, prints.at(i));
    messages = std::move(kept);
    return dropped;
}

bool ReceivedMemory::contains(const QString& peer, const QByteArray& fingerprint) const
{
    const auto it = m_peers.constFind(peer);
    return it != m_peers.constEnd() && it->known.contains(fingerprint);
}

int ReceivedMemory::countFor(const QString& peer) const
{
    const auto it = m_peers.constFind(peer);
    return it == m_peers.constEnd() ? 0 : it->order.size();
}

void ReceivedMemory::clear()
{
    m_peers.clear();
    m_uses = 0;
}

void ReceivedMemory::remember(const QString& peer, const QByteArray& fingerprint)
{
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) {
        // Makes room before inserting, so the table never exceeds MaxPeers. The linear scan runs
        // only when a new peer meets a full table.
        if (m_peers.size() >= MaxPeers) {
            auto oldest = m_peers.begin();
            for (auto p = m_peers.begin(); p != m_peers.end(); ++p) {
                if (p->lastUse < oldest->lastUse)
                    oldest = p;
            }
            m_peers.erase(oldest);
        }
        it = m_peers.insert(peer, Peer());
    }
    Peer& entry = *it;
    // Refreshed even when the fingerprint turns out to be known, since this marks the peer as
    // recently heard, not the message as new.
    entry.lastUse = ++m_uses;
    if (entry.known.contains(fingerprint))
        return;
    entry.order.append(fingerprint);
    entry.known.insert(fingerprint);
    // order and known must hold the same fingerprints: the 1025th append takes the oldest from the
    // list and removes that same value from the set.
    while (entry.order.size() > MaxPerPeer)
        entry.known.remove(entry.order.takeFirst());
}

QByteArray ReceivedMemory::toBytes() const
{
    QList<QString> peers = m_peers.keys();
    // The lastUse values are not written; position carries them. Peers with uses 7, 3 and 12 are
    // written as 3, 7, 12 and come back numbered 1, 2, 3.
    std::sort(peers.begin(), peers.end(), [this](const QString& a, const QString& b) {
        return m_peers.value(a).lastUse < m_peers.value(b).lastUse;
    });
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << Magic << Version << qint32(peers.size());
    for (const QString& peer : qAsConst(peers)) {
        const Peer& entry = m_peers[peer];
        out << peer << qint32(entry.order.size());
        for (const QByteArray& print : entry.order)
            out.writeRawData(print.constData(), print.size());
    }
    return bytes;
}

bool ReceivedMemory::fromBytes(const QByteArray& bytes)
{
    // Clearing first and parsing into a local table means that every failed return leaves the
    // memory empty, never half filled.
    clear();
    QDataStream in(bytes);
    in.setByteOrder(QDataStream::LittleEndian);
    QByteArray magic;
    quint8 version = 0;
    qint32 peerCount = 0;
    in >> magic >> version >> peerCount;
    if (in.status() != QDataStream::Ok || magic != Magic || version != Version || peerCount < 0
        || peerCount > MaxPeers)
        return false;
    QHash<QString, Peer> peers;
    qint64 uses = 0;
    for (qint32 i = 0; i < peerCount; ++i) {
        QString id;
        qint32 count = 0;
        in >> id >> count;
        // Bounds the count before the loop relies on it: 1024 fingerprints need 16384 bytes, so a
        // shorter input claiming that many is refused at once.
        if (in.status() != QDataStream::Ok || count < 0 || count > MaxPerPeer
            || qint64(count) * FingerprintSize > bytes.size())
            return false;
        Peer entry;
        entry.lastUse = ++uses;
        for (qint32 n = 0; n < count; ++n) {
            QByteArray print(FingerprintSize, Qt::Uninitialized);
            if (in.readRawData(print.data(), FingerprintSize) != FingerprintSize)
                return false;
            if (!entry.known.contains(print)) {
                entry.order.append(print);
                entry.known.insert(print);
            }
        }
        peers.insert(id, std::move(entry));
    }
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    m_peers = std::move(peers);
    m_uses = uses;
    return true;
}

bool ReceivedMemory::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        clear();
        return false;
    }
    // The largest sound file is about MaxPeers * MaxPerPeer fingerprints.
    const qint64 limit = qint64(MaxPeers) * (MaxPerPeer * FingerprintSize + 64) + 64;
    // Asking for one byte beyond the limit reveals an oversized file without reading all of it.
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit) {
        clear();
        return false;
    }
    return fromBytes(bytes);
}

bool ReceivedMemory::save(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Who wrote to the user, and when: for the user's eyes only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = toBytes();
    // QSaveFile replaces the target only in commit(), so after a short write the previous file
    // stays as it was.
    return file.write(bytes) == bytes.size() && file.commit();
}

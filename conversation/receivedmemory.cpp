/*
 * Keeps, for each server and peer pair, its IDs twice: a list in order of arrival, which decides
 * what is dropped first, and a set that answers lookups. A counter shared by all pairs stamps a
 * pair whenever remember() touches it, and the lowest stamp marks the pair to evict. The stamps
 * are not saved: toBytes() writes the pairs in stamp order and fromBytes() numbers them afresh as
 * it reads, so their ranking survives a restart.
 */
#include "conversation/receivedmemory.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace {

const QByteArray Magic = QByteArrayLiteral("ParloxRecvMemory");
constexpr quint8 DigestVersion = 1; // contents' digests: no longer read
constexpr quint8 Version = 2;

} // namespace

bool ReceivedMemory::contains(const QString& server, const QString& peer, qint64 id) const
{
    const auto it = m_peers.constFind(Key(server, peer));
    return it != m_peers.constEnd() && it->known.contains(id);
}

int ReceivedMemory::countFor(const QString& server, const QString& peer) const
{
    const auto it = m_peers.constFind(Key(server, peer));
    return it == m_peers.constEnd() ? 0 : it->order.size();
}

void ReceivedMemory::clear()
{
    m_peers.clear();
    m_uses = 0;
}

void ReceivedMemory::remember(const QString& server, const QString& peer, const QList<qint64>& ids)
{
    // fromBytes() rejects a whole file over one overlong name, so storing it would cost every
    // other pair its IDs at the next load.
    if (server.size() > MaxNameSize || peer.size() > MaxNameSize)
        return;
    const Key key(server, peer);
    auto it = m_peers.find(key);
    if (it == m_peers.end()) {
        // Evicting before the insert keeps the table within the pair count that fromBytes()
        // accepts.
        if (m_peers.size() >= MaxPeers) {
            auto oldest = m_peers.begin();
            for (auto p = m_peers.begin(); p != m_peers.end(); ++p) {
                if (p->lastUse < oldest->lastUse)
                    oldest = p;
            }
            m_peers.erase(oldest);
        }
        it = m_peers.insert(key, Peer());
    }
    Peer& entry = *it;
    entry.lastUse = ++m_uses;
    for (const qint64 id : ids) {
        // A repeated ID keeps its old place. Listed twice, it would leave the set when its first
        // copy is trimmed, while the second is still in the list.
        if (entry.known.contains(id))
            continue;
        entry.order.append(id);
        entry.known.insert(id);
    }
    // With 4096 IDs held and 3 new ones added, the 3 oldest leave both list and set.
    while (entry.order.size() > MaxPerPeer)
        entry.known.remove(entry.order.takeFirst());
}

QByteArray ReceivedMemory::toBytes() const
{
    QList<Key> keys = m_peers.keys();
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
        return m_peers.value(a).lastUse < m_peers.value(b).lastUse;
    });
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << Magic << Version << qint32(keys.size());
    for (const Key& key : qAsConst(keys)) {
        const Peer& entry = m_peers[key];
        out << key.first << key.second << qint32(entry.order.size());
        for (const qint64 id : entry.order)
            out << id;
    }
    return bytes;
}

bool ReceivedMemory::fromBytes(const QByteArray& bytes)
{
    clear();
    QDataStream in(bytes);
    in.setByteOrder(QDataStream::LittleEndian);
    QByteArray magic;
    quint8 version = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != Magic)
        return false;
    if (version == DigestVersion)
        return true; // the earlier form: nothing in it can be used
    qint32 peerCount = 0;
    in >> peerCount;
    if (in.status() != QDataStream::Ok || version != Version || peerCount < 0
        || peerCount > MaxPeers)
        return false;
    QHash<Key, Peer> peers;
    qint64 uses = 0;
    for (qint32 i = 0; i < peerCount; ++i) {
        QString server, peer;
        qint32 count = 0;
        in >> server >> peer >> count;
        // Each ID takes 8 bytes, so a count of 100 in a 500-byte input is refused before its loop
        // starts.
        if (in.status() != QDataStream::Ok || server.size() > MaxNameSize
            || peer.size() > MaxNameSize || count < 0 || count > MaxPerPeer
            || qint64(count) * 8 > bytes.size())
            return false;
        const Key key(server, peer);
        if (peers.contains(key))
            return false; // the writer never repeats a pair
        Peer entry;
        entry.lastUse = ++uses;
        for (qint32 n = 0; n < count; ++n) {
            qint64 id = 0;
            in >> id;
            if (in.status() != QDataStream::Ok)
                return false;
            if (!entry.known.contains(id)) {
                entry.order.append(id);
                entry.known.insert(id);
            }
        }
        peers.insert(key, std::move(entry));
    }
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    // The table is replaced only once the entire input has passed; a failure above leaves it
    // empty.
    m_peers = std::move(peers);
    // After loading 3 pairs, stamped 1 to 3, the next remember() stamps 4 and so ranks newest.
    m_uses = uses;
    return true;
}

bool ReceivedMemory::load(const QString& path)
{
    clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The largest sound file: MaxPeers pairs of two names and MaxPerPeer IDs each.
    const qint64 limit = qint64(MaxPeers) * (qint64(MaxPerPeer) * 8 + 4 * MaxNameSize + 16) + 64;
    // Names take two bytes per UTF-16 unit, hence 4 * MaxNameSize for two. The extra byte read
    // tells an oversized file from one exactly at the limit.
    const QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return false;
    return fromBytes(bytes);
}

bool ReceivedMemory::save(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Who wrote to the user: for the user's eyes only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = toBytes();
    // After a short write commit() is not reached, and QSaveFile discards the new data.
    return file.write(bytes) == bytes.size() && file.commit();
}

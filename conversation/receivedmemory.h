#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

// The IDs of the messages received lately, per record server ("host:port") and peer. Our
// record server names each message it hands out by its ID, and says which ones it had handed
// out before (it could not tell that they arrived); such a message is dropped as a copy only
// when its ID is found here. Kept in a file of the user's data directory, written before the
// server is told that the messages arrived, so that a copy that comes after a restart is
// known too. Bounded: the latest MaxPerPeer IDs of each of the MaxPeers pairs heard from most
// recently.
class ReceivedMemory {
public:
    static constexpr int MaxPerPeer = 4096;
    static constexpr int MaxPeers = 256;
    // Longest server name and peer ID kept (a longer one in a file makes it unreadable).
    static constexpr int MaxNameSize = 512;

    bool contains(const QString& server, const QString& peer, qint64 id) const;
    // Adds the IDs (oldest first); the pair becomes the most recently heard from.
    void remember(const QString& server, const QString& peer, const QList<qint64>& ids);

    int peerCount() const { return m_peers.size(); }
    int countFor(const QString& server, const QString& peer) const;
    void clear();

    // The file form: QDataStream (little-endian) QByteArray "ParloxRecvMemory", quint8 2,
    // int32 pair count, per pair (least recently heard first) QString server, QString peer,
    // int32 count and that many int64 IDs, oldest first. The first form (version 1, which
    // held digests of message contents) reads as empty: those cannot tell a copy from a new
    // message. A damaged file reads as empty too (false): the memory only saves the user a
    // rare copy.
    QByteArray toBytes() const;
    bool fromBytes(const QByteArray& bytes);
    bool load(const QString& path);
    // Atomically: the old file stays whole until the new one is complete.
    bool save(const QString& path) const;

private:
    using Key = QPair<QString, QString>; // server, peer
    struct Peer {
        QList<qint64> order; // oldest first
        QSet<qint64> known;
        qint64 lastUse = 0;
    };

    QHash<Key, Peer> m_peers;
    qint64 m_uses = 0;
};

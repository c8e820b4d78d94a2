#pragma once

#include "conversation/conversation.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// Fingerprints of the messages received lately from each peer. The record server keeps a
// message it handed out until it can tell that the reply arrived; where it cannot (the
// connection ended right after the reply), it hands the message out again, and the copy is
// dropped here, so that a user never sees a message twice. Bounded: the latest MaxPerPeer
// messages of each of the MaxPeers peers heard from most recently. Kept in a file of the
// user's data directory, so that a copy that comes after a restart is dropped too.
class ReceivedMemory {
public:
    static constexpr int MaxPerPeer = 1024;
    static constexpr int MaxPeers = 256;
    static constexpr int FingerprintSize = 16;

    // Sender, server time, declared length and a digest of the content (in the form it came
    // in, attachments embedded).
    static QByteArray fingerprint(const Conversation::MessageEntry& message);

    // Drops the messages received in an earlier fetch and remembers the others. Messages of
    // one fetch that look alike stay: the server never hands one message out twice in one
    // reply sequence, so they are distinct messages (the same text within one second).
    // Returns how many were dropped.
    int filter(QList<Conversation::MessageEntry>& messages);

    bool contains(const QString& peer, const QByteArray& fingerprint) const;
    int peerCount() const { return m_peers.size(); }
    int countFor(const QString& peer) const;
    void clear();

    // The file form: QDataStream (little-endian) QByteArray "ParloxRecvMemory", quint8 1,
    // int32 peer count, per peer (least recently heard first) QString ID, int32 count and
    // that many 16-byte fingerprints, oldest first. A damaged file reads as empty: the
    // memory only saves the user a rare copy.
    QByteArray toBytes() const;
    bool fromBytes(const QByteArray& bytes);
    bool load(const QString& path);
    bool save(const QString& path) const;

private:
    struct Peer {
        QList<QByteArray> order; // oldest first
        QSet<QByteArray> known;
        qint64 lastUse = 0;
    };
    void remember(const QString& peer, const QByteArray& fingerprint);

    QHash<QString, Peer> m_peers;
    qint64 m_uses = 0;
};

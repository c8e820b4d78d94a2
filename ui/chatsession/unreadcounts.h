#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

// Messages received and not read yet, per peer. A conversation is read while it is the one
// shown in the active window (the reading peer): what arrives for it is not counted, and
// becoming the reading peer clears its count. Closing a conversation does not: what was not
// read stays counted on the friend's row until the conversation is shown again.
//
// The counts outlive the run: they are kept in a small file beside the history, written
// whenever they change, so a restart shows the same badges as before it.
class UnreadCounts : public QObject {
    Q_OBJECT
public:
    explicit UnreadCounts(QObject* parent = nullptr);

    // Where the counts are kept; reads them (a missing or unreadable file: none). An empty
    // path keeps them in memory only.
    void load(const QString& filePath);
    QString filePath() const { return m_path; }

    // Empty: nobody is being read (no conversation shown, or the window not active).
    void setReading(const QString& peer);
    QString reading() const { return m_reading; }

    // count messages from the peer arrived; counted unless the peer is being read.
    void add(const QString& peer, int count);
    void clear(const QString& peer);
    int count(const QString& peer) const { return m_counts.value(peer); }
    int total() const;
    // The peers with a count, in no particular order.
    QStringList peers() const { return m_counts.keys(); }

signals:
    // The peer's count is now count (0: read).
    void changed(const QString& peer, int count);

private:
    void save() const;

    QString m_path;
    QString m_reading;
    QHash<QString, int> m_counts;
};

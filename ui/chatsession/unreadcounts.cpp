/*
 * Keeps a count per peer in a hash and mirrors it to a small text file. load() sets the path and
 * replaces the hash; add() and clear() change one entry, rewrite the file, then emit changed().
 * Counts added before load() stay in memory and are dropped by it.
 */
#include "ui/chatsession/unreadcounts.h"

#include <QFile>
#include <QSaveFile>

namespace {

// One "ID count" line per peer; far below this for any real list.
constexpr qint64 MaxFileBytes = 1 << 20;

} // namespace

UnreadCounts::UnreadCounts(QObject* parent)
    : QObject(parent)
{
}

void UnreadCounts::load(const QString& filePath)
{
    const QStringList before = m_counts.keys();
    m_path = filePath;
    m_counts.clear();
    QFile file(filePath);
    if (!filePath.isEmpty() && file.size() <= MaxFileBytes && file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.trimmed().split(' ');
            // A line such as "42 3" gives two fields; the empty piece after the last newline gives
            // one and is skipped.
            if (fields.size() != 2 || fields.at(0).isEmpty())
                continue;
            bool ok = false;
            const int count = fields.at(1).toInt(&ok);
            if (ok && count > 0)
                m_counts.insert(QString::fromUtf8(fields.at(0)), count);
        }
    }
    // Peers absent from the new file get an explicit 0, or listeners would keep their old count.
    for (const QString& peer : before)
        if (!m_counts.contains(peer))
            emit changed(peer, 0);
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
        emit changed(it.key(), it.value());
}

void UnreadCounts::setReading(const QString& peer)
{
    // Set before clear(), so a slot run by changed() already sees the new reading peer.
    m_reading = peer;
    clear(peer);
}

void UnreadCounts::add(const QString& peer, int count)
{
    if (peer.isEmpty() || count <= 0 || peer == m_reading)
        return;
    const int now = m_counts.value(peer) + count;
    m_counts.insert(peer, now);
    save();
    emit changed(peer, now);
}

void UnreadCounts::clear(const QString& peer)
{
    // No entry means no write and no signal.
    if (!m_counts.remove(peer))
        return;
    save();
    emit changed(peer, 0);
}

int UnreadCounts::total() const
{
    int sum = 0;
    for (int count : m_counts)
        sum += count;
    return sum;
}

void UnreadCounts::save() const
{
    if (m_path.isEmpty())
        return;
    QByteArray data;
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
        data += it.key().toUtf8() + ' ' + QByteArray::number(it.value()) + '\n';
    // Written whole or not at all; a failed write leaves the last counts, which is harmless.
    QSaveFile file(m_path);
    // Without commit() the QSaveFile destructor discards the temporary file.
    if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size())
        file.commit();
}

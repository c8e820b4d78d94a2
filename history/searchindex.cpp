#include "history/searchindex.h"

#include "crypto/encryptor.h"
#include "storage/usersession.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace {

// Bumped whenever the tables or what is indexed change: an older file is made anew.
constexpr int SchemaVersion = 1;
constexpr int MaxTagLength = 1024;

// Row IDs: the conversation's number above, the record's position below.
constexpr int PositionBits = 32;

qint64 rowId(int conversation, int position)
{
    return (qint64(conversation) << PositionBits) | qint64(quint32(position));
}

// What tells one record from another well enough to notice a history that changed under
// the index.
qint64 fingerprint(const MessageRecord& r)
{
    QByteArray key = r.sender.toUtf8();
    key += '\0';
    key += QByteArray::number(r.time.isValid() ? r.time.toMSecsSinceEpoch() : -1);
    key += '\0';
    key += r.content;
    return qint64(Encryptor::crc32Value(key.constData(), key.size())) | (qint64(key.size()) << 32);
}

QString connectionName()
{
    static std::atomic<int> next { 0 };
    return QStringLiteral("parlox-search-%1").arg(++next);
}

struct Conversation {
    int id = 0;
    int indexed = 0; // records [0, indexed) of the store are in the index
    qint64 fingerprint = 0; // of record indexed - 1
    bool verified = false; // checked against the store in this run
};

} // namespace

class SearchIndexPrivate {
public:
    QString path;
    QString connection;
    QSqlDatabase db;
    bool rebuilt = false;
    bool broken = false;
    qint64 indexed = 0;
    QHash<QString, Conversation> conversations;
    int nextId = 1;

    bool exec(const QString& sql)
    {
        QSqlQuery q(db);
        if (q.exec(sql))
            return true;
        broken = true;
        return false;
    }

    bool openFile(bool fresh);
    bool createTables();
    bool loadConversations();
    void removeFiles();
    bool dropConversation(const Conversation& c);
};

void SearchIndexPrivate::removeFiles()
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        QFile::remove(path + QLatin1String(suffix));
}

bool SearchIndexPrivate::openFile(bool fresh)
{
    if (db.isValid()) {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }
    if (fresh)
        removeFiles();
    // Made owner-only before SQLite opens it; its journal files take the same mode.
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.close();
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connection = connectionName();
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    broken = false;
    conversations.clear();
    indexed = 0;
    nextId = 1;
    return db.open();
}

bool SearchIndexPrivate::createTables()
{
    return exec(QStringLiteral("PRAGMA journal_mode=WAL"))
        && exec(QStringLiteral("PRAGMA synchronous=NORMAL"))
        && exec(QStringLiteral("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value)"))
        && exec(QStringLiteral("CREATE TABLE IF NOT EXISTS conversations(id INTEGER PRIMARY KEY, "
                               "peer TEXT UNIQUE NOT NULL, indexed INTEGER NOT NULL, "
                               "fingerprint INTEGER NOT NULL)"))
        && exec(QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS messages USING fts5(body, "
                               "sender UNINDEXED, time UNINDEXED, tokenize='trigram')"))
        && exec(
            QStringLiteral("INSERT OR IGNORE INTO meta VALUES('schema', %1)").arg(SchemaVersion));
}

bool SearchIndexPrivate::loadConversations()
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'schema'")) || !q.next()
        || q.value(0).toInt() != SchemaVersion)
        return false;
    if (!q.exec(QStringLiteral("SELECT id, peer, indexed, fingerprint FROM conversations")))
        return false;
    while (q.next()) {
        Conversation c;
        c.id = q.value(0).toInt();
        c.indexed = q.value(2).toInt();
        c.fingerprint = q.value(3).toLongLong();
        if (c.id <= 0 || c.indexed < 0)
            return false;
        conversations.insert(q.value(1).toString(), c);
        nextId = qMax(nextId, c.id + 1);
        indexed += c.indexed;
    }
    // A file whose text table cannot be read is no index.
    return q.exec(QStringLiteral("SELECT rowid FROM messages LIMIT 1"));
}

bool SearchIndexPrivate::dropConversation(const Conversation& c)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM messages WHERE rowid BETWEEN ? AND ?"));
    q.addBindValue(rowId(c.id, 0));
    q.addBindValue(rowId(c.id, -1));
    if (!q.exec())
        return broken = true, false;
    indexed -= c.indexed;
    return true;
}

SearchIndex::SearchIndex()
    : d(std::make_unique<SearchIndexPrivate>())
{
}

SearchIndex::~SearchIndex()
{
    close();
}

bool SearchIndex::open(const QString& path)
{
    close();
    d->path = path;
    d->rebuilt = false;
    if (path.isEmpty())
        return false;
    const bool existed = QFileInfo(path).size() > 0;
    if (existed && d->openFile(false) && d->createTables() && d->loadConversations())
        return true;
    // Missing, of another version or damaged: made anew, and filled from the history.
    d->rebuilt = true;
    if (d->openFile(true) && d->createTables() && d->loadConversations())
        return true;
    close();
    return false;
}

void SearchIndex::close()
{
    if (!d->db.isValid())
        return;
    d->db.close();
    d->db = QSqlDatabase();
    QSqlDatabase::removeDatabase(d->connection);
    d->conversations.clear();
}

bool SearchIndex::isOpen() const
{
    return d->db.isValid() && d->db.isOpen();
}

bool SearchIndex::wasRebuilt() const
{
    return d->rebuilt;
}

qint64 SearchIndex::indexedCount() const
{
    return d->indexed;
}

bool SearchIndex::sync(UserSession& store, int maxRecords)
{
    if (d->broken && !d->path.isEmpty()) {
        // Something failed in there: start again from the history.
        if (!(d->openFile(true) && d->createTables() && d->loadConversations()))
            return false;
        d->rebuilt = true;
    }
    if (!isOpen())
        return false;
    const QStringList peers = store.sessionIDs();
    if (!d->db.transaction())
        return false;
    QSqlQuery setConversation(d->db);
    setConversation.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO conversations(id, peer, indexed, fingerprint) VALUES(?, ?, ?, ?)"));
    const auto save = [&](const QString& peer, const Conversation& c) {
        setConversation.addBindValue(c.id);
        setConversation.addBindValue(peer);
        setConversation.addBindValue(c.indexed);
        setConversation.addBindValue(c.fingerprint);
        return setConversation.exec();
    };

    bool ok = true;
    // Conversations the history no longer has.
    for (auto it = d->conversations.begin(); ok && it != d->conversations.end();) {
        if (peers.contains(it.key())) {
            ++it;
            continue;
        }
        QSqlQuery drop(d->db);
        drop.prepare(QStringLiteral("DELETE FROM conversations WHERE id = ?"));
        drop.addBindValue(it->id);
        ok = d->dropConversation(*it) && drop.exec();
        it = d->conversations.erase(it);
    }

    QSqlQuery insert(d->db);
    insert.prepare(
        QStringLiteral("INSERT INTO messages(rowid, body, sender, time) VALUES(?, ?, ?, ?)"));
    int budget = qMax(1, maxRecords);
    bool more = false;
    for (const QString& peer : peers) {
        if (!ok)
            break;
        const MessageStore& messages = store.getSession(peer).messages;
        const int count = messages.recordCount();
        auto it = d->conversations.find(peer);
        if (it == d->conversations.end()) {
            if (count == 0)
                continue;
            Conversation c;
            c.id = d->nextId++;
            c.verified = true;
            it = d->conversations.insert(peer, c);
        }
        Conversation& c = *it;
        // The records indexed must still be the store's first ones.
        if (c.indexed > count
            || (!c.verified && c.indexed > 0
                && fingerprint(messages.recordAt(c.indexed - 1)) != c.fingerprint)) {
            ok = d->dropConversation(c);
            c.indexed = 0;
            c.fingerprint = 0;
        }
        c.verified = true;
        if (c.indexed >= count)
            continue;
        if (budget <= 0) {
            more = true;
            break;
        }
        const int end = qMin(count, c.indexed + budget);
        for (int position = c.indexed; ok && position < end; ++position) {
            const MessageRecord r = messages.recordAt(position);
            insert.addBindValue(rowId(c.id, position));
            insert.addBindValue(SearchIndex::plainText(r.content));
            insert.addBindValue(r.sender);
            insert.addBindValue(
                r.time.isValid() ? QVariant(r.time.toMSecsSinceEpoch()) : QVariant());
            ok = insert.exec();
            if (ok)
                c.fingerprint = fingerprint(r);
        }
        if (!ok)
            break;
        budget -= end - c.indexed;
        d->indexed += end - c.indexed;
        c.indexed = end;
        ok = save(peer, c);
        more = more || end < count;
    }
    if (!ok) {
        d->db.rollback();
        d->broken = true;
        return true; // made anew at the next call
    }
    if (!d->db.commit()) {
        d->broken = true;
        return true;
    }
    return more;
}

QList<SearchHit> SearchIndex::search(const QString& query, const QString& peer, int limit)
{
    QList<SearchHit> hits;
    const QString text = query.trimmed();
    if (!isOpen() || text.isEmpty() || limit <= 0)
        return hits;
    QString sql = QStringLiteral(
        "SELECT rowid, sender, time, snippet(messages, 0, char(2), char(3), '…', 12) FROM "
        "messages WHERE ");
    // Three characters make a trigram the index can look up; shorter text is matched
    // row by row.
    const bool indexed = text.size() >= 3;
    sql += indexed ? QStringLiteral("messages MATCH ?") : QStringLiteral("body LIKE ? ESCAPE '\\'");
    int conversation = 0;
    if (!peer.isEmpty()) {
        const auto it = d->conversations.constFind(peer);
        if (it == d->conversations.cend())
            return hits;
        conversation = it->id;
        sql += QStringLiteral(" AND rowid BETWEEN ? AND ?");
    }
    sql += QStringLiteral(" ORDER BY rowid DESC LIMIT ?");
    QSqlQuery q(d->db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        return hits;
    if (indexed) {
        QString phrase = text;
        phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
        q.addBindValue(QLatin1Char('"') + phrase + QLatin1Char('"'));
    } else {
        QString pattern = text;
        pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('%'), QLatin1String("\\%"))
            .replace(QLatin1Char('_'), QLatin1String("\\_"));
        q.addBindValue(QLatin1Char('%') + pattern + QLatin1Char('%'));
    }
    if (conversation > 0) {
        q.addBindValue(rowId(conversation, 0));
        q.addBindValue(rowId(conversation, -1));
    }
    q.addBindValue(limit);
    if (!q.exec())
        return hits;
    QHash<int, QString> peers;
    for (auto it = d->conversations.cbegin(); it != d->conversations.cend(); ++it)
        peers.insert(it->id, it.key());
    while (q.next()) {
        const qint64 row = q.value(0).toLongLong();
        SearchHit hit;
        hit.peer = peers.value(int(row >> PositionBits));
        hit.position = int(row & 0xffffffff);
        hit.sender = q.value(1).toString();
        if (!q.value(2).isNull())
            hit.time = QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong());
        hit.snippet = q.value(3).toString();
        if (!indexed) {
            // LIKE has no snippet of its own: mark the first match.
            const int at = hit.snippet.indexOf(text, 0, Qt::CaseInsensitive);
            if (at >= 0)
                hit.snippet = hit.snippet.left(at) + SearchIndex::HitStart
                    + hit.snippet.mid(at, text.size()) + SearchIndex::HitEnd
                    + hit.snippet.mid(at + text.size());
        }
        if (!hit.peer.isEmpty())
            hits.append(hit);
    }
    std::stable_sort(hits.begin(), hits.end(),
        [](const SearchHit& a, const SearchHit& b) { return a.time > b.time; });
    return hits;
}

QString SearchIndex::plainText(const QByteArray& content)
{
    const int nul = content.indexOf('\0');
    const QString in = QString::fromUtf8(nul >= 0 ? content.left(nul) : content);
    QString out;
    out.reserve(in.size());
    const QLatin1String fileOpen("<file>"), fileClose("</file>"), nameOpen("<name>"),
        nameClose("</name>"), emotionOpen("<emotion>"), emotionClose("</emotion>");
    int pos = 0;
    while (pos < in.size()) {
        const QChar c = in.at(pos);
        if (c == QLatin1Char('<')) {
            if (in.midRef(pos, fileOpen.size()) == fileOpen) {
                const int end = in.indexOf(fileClose, pos);
                if (end >= 0) {
                    const int name = in.indexOf(nameOpen, pos);
                    const int nameEnd = in.indexOf(nameClose, pos);
                    if (name >= 0 && nameEnd > name && nameEnd < end) {
                        QString path =
                            in.mid(name + nameOpen.size(), nameEnd - name - nameOpen.size());
                        const int slash = qMax(path.lastIndexOf(QLatin1Char('/')),
                            path.lastIndexOf(QLatin1Char('\\')));
                        out += QLatin1Char(' ') + path.mid(slash + 1) + QLatin1Char(' ');
                    }
                    pos = end + fileClose.size();
                    continue;
                }
            }
            if (in.midRef(pos, emotionOpen.size()) == emotionOpen) {
                const int end = in.indexOf(emotionClose, pos);
                if (end >= 0) {
                    pos = end + emotionClose.size();
                    continue;
                }
            }
            const int end = in.indexOf(QLatin1Char('>'), pos);
            if (end > pos && end - pos <= MaxTagLength) {
                const QStringRef tag = in.midRef(pos + 1, end - pos - 1).trimmed();
                // Block elements part words; inline ones do not.
                const QStringRef name = tag.startsWith(QLatin1Char('/')) ? tag.mid(1) : tag;
                for (const char* block : { "div", "p", "br", "li", "tr", "td" }) {
                    const QLatin1String b(block);
                    if (name.startsWith(b, Qt::CaseInsensitive)
                        && (name.size() == b.size() || !name.at(b.size()).isLetterOrNumber())) {
                        out += QLatin1Char(' ');
                        break;
                    }
                }
                pos = end + 1;
                continue;
            }
        } else if (c == QLatin1Char('&')) {
            const int end = in.indexOf(QLatin1Char(';'), pos);
            if (end > pos && end - pos <= 10) {
                const QStringRef entity = in.midRef(pos + 1, end - pos - 1);
                QChar decoded;
                if (entity == QLatin1String("lt"))
                    decoded = QLatin1Char('<');
                else if (entity == QLatin1String("gt"))
                    decoded = QLatin1Char('>');
                else if (entity == QLatin1String("amp"))
                    decoded = QLatin1Char('&');
                else if (entity == QLatin1String("quot"))
                    decoded = QLatin1Char('"');
                else if (entity == QLatin1String("nbsp"))
                    decoded = QLatin1Char(' ');
                else if (entity.startsWith(QLatin1Char('#'))) {
                    bool ok = false;
                    const uint code = entity.startsWith(QLatin1String("#x"), Qt::CaseInsensitive)
                        ? entity.mid(2).toUInt(&ok, 16)
                        : entity.mid(1).toUInt(&ok, 10);
                    if (ok && code > 0 && code < 0x10000 && !QChar::isSurrogate(code))
                        decoded = QChar(code);
                }
                if (!decoded.isNull()) {
                    out += decoded;
                    pos = end + 1;
                    continue;
                }
            }
        }
        out += c;
        ++pos;
    }
    return out.simplified();
}

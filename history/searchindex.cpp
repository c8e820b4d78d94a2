/*
 * Keeps a full-text index of the message history in an SQLite file and answers searches from it. A
 * history is copied in steps: each sync call opens a transaction, indexes a bounded number of new
 * records per call and tells the caller whether to call again. An in-memory table mirrors how far
 * each conversation has got, and it is read back from the file on opening. The file is disposable,
 * so a failed transaction marks it broken and the next sync makes it anew from the history.
 * Message markup is reduced to plain text before it is stored.
 */
#include "history/searchindex.h"

#include "crypto/encryptor.h"
#include "storage/usersession.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace {

// Bumped whenever the tables or what is indexed change: an older file is made anew.
constexpr int SchemaVersion = 1;
// Counted from '<' to '>'. A '<' whose '>' lies further away is kept as ordinary text.
constexpr int MaxTagLength = 1024;

// Row IDs: the conversation's number above, the record's position below.
constexpr int PositionBits = 32;

// Conversation 2, position 5 gives 2 * 2^32 + 5 = 8589934597. Position -1 becomes 0xffffffff
// through the quint32 cast, so rowId(c, 0) to rowId(c, -1) spans the whole conversation; the range
// deletes and searches rely on that.
qint64 rowId(int conversation, int position)
{
    return (qint64(conversation) << PositionBits) | qint64(quint32(position));
}

// What tells one record from another well enough to notice a history that changed under
// the index.
qint64 fingerprint(const MessageRecord& r)
{
    // The zero bytes keep the fields apart, so sender "1" with time 23 differs from sender "12"
    // with time 3. The key's length goes in above the CRC: sender "7", no valid time (-1) and
    // content "one" make 1+1+2+1+3 = 8 bytes.
    QByteArray key = r.sender.toUtf8();
    key += '\0';
    key += QByteArray::number(r.time.isValid() ? r.time.toMSecsSinceEpoch() : -1);
    key += '\0';
    key += r.content;
    return qint64(Encryptor::crc32Value(key.constData(), key.size())) | (qint64(key.size()) << 32);
}

// Qt keeps connections in a process-wide table by name, so each opening takes a new number and two
// indexes cannot replace each other's connection.
QString connectionName()
{
    static std::atomic<int> next { 0 };
    return QStringLiteral("parlox-search-%1").arg(++next);
}

// Progress of one conversation, mirrored in the table of the same purpose. Its id forms the upper
// half of the row IDs and must be above 0, because search() uses 0 for "no conversation chosen".
struct Conversation {
    int id = 0;
    int indexed = 0; // records [0, indexed) of the store are in the index
    qint64 fingerprint = 0; // of record indexed - 1
    bool verified = false; // checked against the store in this run
};

} // namespace

// State behind SearchIndex. The counters and the hash are changed while a transaction runs and are
// not restored by a rollback, which is why a failure has to lead to a rebuild.
class SearchIndexPrivate {
public:
    QString path;
    QString connection;
    QSqlDatabase db;
    bool rebuilt = false;
    // Set by a failed statement or transaction; ready() acts on it and openFile() clears it.
    bool broken = false;
    // Running total over all conversations, kept in step by loading, dropping and indexing so that
    // no query is needed to report it.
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
    // Usable, after making it anew when something failed in it.
    bool ready();
    // Indexes up to *budget new records of one conversation, inside a transaction.
    bool syncOne(const QString& peer, const MessageStore& messages, int* budget);
    // Ends the transaction; false (and the index to be made anew) when anything failed.
    bool finish(bool ok);

    QSqlQuery insert; // prepared once per connection
};

void SearchIndexPrivate::removeFiles()
{
    // The side files go too: SQLite finds them by name, and a log left from the old database must
    // not meet the new one.
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        QFile::remove(path + QLatin1String(suffix));
}

bool SearchIndexPrivate::openFile(bool fresh)
{
    // The prepared query and the handle must both be released before removeDatabase(), since Qt
    // warns about a connection still in use and leaves its queries unusable.
    insert = QSqlQuery();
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
    // All in-memory state starts from zero here, because loadConversations() adds to the total and
    // to nextId instead of setting them.
    broken = false;
    conversations.clear();
    indexed = 0;
    nextId = 1;
    return db.open();
}

bool SearchIndexPrivate::createTables()
{
    // Works on new and existing files alike. INSERT OR IGNORE leaves an older schema number in
    // place, so that loadConversations() can see it and refuse the file. Sender and time are
    // stored beside the text but are not matched by a search.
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
        // Such values would break the row ID ranges, so the whole file is refused and open() or
        // ready() fails or starts afresh.
        if (c.id <= 0 || c.indexed < 0)
            return false;
        conversations.insert(q.value(1).toString(), c);
        // One past the highest id in use, so a new conversation cannot share a row range with a
        // stored one.
        nextId = qMax(nextId, c.id + 1);
        indexed += c.indexed;
    }
    // A file whose text table cannot be read is no index.
    return q.exec(QStringLiteral("SELECT rowid FROM messages LIMIT 1"));
}

// Deletes the text rows only. The caller deals with the entry in the conversations table: sync()
// deletes it, syncOne() overwrites it with a count of 0.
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
    // An empty file counts as missing, so a first opening also reports the index as rebuilt.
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
    d->insert = QSqlQuery();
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

bool SearchIndexPrivate::ready()
{
    // Reopening empties the conversation table in memory, so iterators and references into it from
    // before this call are invalid.
    if (broken && !path.isEmpty()) {
        // Something failed in there: start again from the history.
        if (!(openFile(true) && createTables() && loadConversations()))
            return false;
        rebuilt = true;
    }
    return db.isValid() && db.isOpen();
}

// The caller must hold a transaction and pass the result to finish(). The budget is shared between
// conversations and is lowered by the number of records added.
bool SearchIndexPrivate::syncOne(const QString& peer, const MessageStore& messages, int* budget)
{
    const int count = messages.recordCount();
    auto it = conversations.find(peer);
    if (it == conversations.end()) {
        // A conversation without records gets no id and no entry until its first record arrives.
        if (count == 0)
            return true;
        Conversation c;
        c.id = nextId++;
        c.verified = true;
        it = conversations.insert(peer, c);
    }
    Conversation& c = *it;
    // A shorter history always forces a restart from record 0. The fingerprint of the last indexed
    // record is compared once per loading of the index; after that, records are expected to be
    // appended.
    bool changed = false;
    // The records indexed must still be the store's first ones.
    if (c.indexed > count
        || (!c.verified && c.indexed > 0
            && fingerprint(messages.recordAt(c.indexed - 1)) != c.fingerprint)) {
        if (!dropConversation(c))
            return false;
        c.indexed = 0;
        c.fingerprint = 0;
        changed = true;
    }
    c.verified = true;
    // With 500 records, 100 of them indexed and a budget of 150, this ends at 250 and leaves a
    // budget of 0. A spent budget adds nothing, but the check above has still been made.
    const int end = qMin(count, c.indexed + qMax(0, *budget));
    if (end > c.indexed) {
        // A query that was never prepared has no text. Opening or closing the file resets it, so
        // it is prepared again for the new connection.
        if (insert.lastQuery().isEmpty()) {
            insert = QSqlQuery(db);
            if (!insert.prepare(QStringLiteral(
                    "INSERT INTO messages(rowid, body, sender, time) VALUES(?, ?, ?, ?)"))) {
                insert = QSqlQuery();
                return false;
            }
        }
        for (int position = c.indexed; position < end; ++position) {
            const MessageRecord r = messages.recordAt(position);
            insert.addBindValue(rowId(c.id, position));
            insert.addBindValue(SearchIndex::plainText(r.content));
            insert.addBindValue(r.sender);
            // An invalid time is stored as NULL, and search() then leaves the hit's time unset.
            insert.addBindValue(
                r.time.isValid() ? QVariant(r.time.toMSecsSinceEpoch()) : QVariant());
            if (!insert.exec())
                return false;
            // Overwritten on each round, so it ends as that of record end - 1, the one compared
            // after the next loading.
            c.fingerprint = fingerprint(r);
        }
        *budget -= end - c.indexed;
        indexed += end - c.indexed;
        c.indexed = end;
        changed = true;
    }
    if (!changed)
        return true;
    // Saved in the same transaction as the rows, so the file cannot claim more records than it
    // holds. This also runs after a drop with no budget left, to replace the old count by 0.
    QSqlQuery save(db);
    save.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO conversations(id, peer, indexed, fingerprint) VALUES(?, ?, ?, ?)"));
    save.addBindValue(c.id);
    save.addBindValue(peer);
    save.addBindValue(c.indexed);
    save.addBindValue(c.fingerprint);
    return save.exec();
}

// The rollback restores the file but not the counts already advanced in memory. Marking the index
// broken discards both.
bool SearchIndexPrivate::finish(bool ok)
{
    if (ok && db.commit())
        return true;
    db.rollback();
    broken = true; // made anew at the next call
    return false;
}

// True asks for another call, either because records remain or because the transaction failed and
// the next call will rebuild. False means up to date, or that the index could not be used at all.
// With a new index, two conversations of 30 and 50 records and maxRecords 40, the first call takes
// 30 + 10 and returns true, the second takes 40 and returns false.
bool SearchIndex::sync(UserSession& store, int maxRecords)
{
    if (!d->ready() || !d->db.transaction())
        return false;
    const QStringList peers = store.sessionIDs();
    const QSet<QString> present(peers.cbegin(), peers.cend());
    bool ok = true;
    // Conversations the history no longer has.
    for (auto it = d->conversations.begin(); ok && it != d->conversations.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        QSqlQuery drop(d->db);
        drop.prepare(QStringLiteral("DELETE FROM conversations WHERE id = ?"));
        drop.addBindValue(it->id);
        ok = d->dropConversation(*it) && drop.exec();
        // Erased even when the deletion failed, since finish() then has the whole index rebuilt.
        it = d->conversations.erase(it);
    }
    // At least one record per call, so a caller repeating until false makes progress even with a
    // limit of 0.
    int budget = qMax(1, maxRecords);
    bool more = false;
    for (const QString& peer : peers) {
        if (!ok)
            break;
        const MessageStore& messages = store.getSession(peer).messages;
        ok = d->syncOne(peer, messages, &budget);
        const auto it = d->conversations.constFind(peer);
        if (it != d->conversations.cend() && it->indexed < messages.recordCount()) {
            more = true;
            if (budget <= 0)
                break;
        }
    }
    if (!d->finish(ok))
        return true;
    return more;
}

// The same contract as sync() for a single conversation, without removing those that have left the
// history.
bool SearchIndex::syncConversation(
    const QString& peer, const MessageStore& messages, int maxRecords)
{
    if (!d->ready() || !d->db.transaction())
        return false;
    int budget = qMax(1, maxRecords);
    if (!d->finish(d->syncOne(peer, messages, &budget)))
        return true;
    const auto it = d->conversations.constFind(peer);
    return it != d->conversations.cend() && it->indexed < messages.recordCount();
}

QList<SearchHit> SearchIndex::search(const QString& query, const QString& peer, int limit)
{
    QList<SearchHit> hits;
    const QString text = query.trimmed();
    if (!isOpen() || text.isEmpty() || limit <= 0)
        return hits;
    QString sql = QStringLiteral(
        "SELECT rowid, sender, time, snippet(messages, 0, char(2), char(3), '…', 64) FROM "
        "messages WHERE ");
    // Snippets count trigrams, so 64 of them is about 64 characters of text. Three
    // characters make a trigram the index can look up; shorter text is matched
    // row by row.
    const bool indexed = text.size() >= 3;
    // The choice decides both the value bound below and whether the match has to be marked by
    // hand.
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
        // Quoted as one phrase, so words such as AND or a '*' are searched for literally. Inner
        // quotes are doubled: say "hi" becomes "say ""hi""".
        QString phrase = text;
        phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
        q.addBindValue(QString(QLatin1Char('"') + phrase + QLatin1Char('"')));
    } else {
        QString pattern = text;
        // The backslash must be escaped first, or those added for '%' and '_' would be doubled.
        // The text 5% becomes %5\%%.
        pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('%'), QLatin1String("\\%"))
            .replace(QLatin1Char('_'), QLatin1String("\\_"));
        q.addBindValue(QString(QLatin1Char('%') + pattern + QLatin1Char('%')));
    }
    // Values are bound by position: text, then the row range if there is one, then the limit, as
    // in the statement built above.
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
        // The row ID is taken apart again: 8589934597 gives conversation 2 and position 5. An id
        // without a known conversation gives an empty peer, and the hit is left out.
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
    // The limit has already picked the rows by descending row ID; this only reorders them. Being
    // stable, it leaves hits of equal time in that order.
    std::stable_sort(hits.begin(), hits.end(),
        [](const SearchHit& a, const SearchHit& b) { return a.time > b.time; });
    return hits;
}

// Reads the content once from left to right, and decoded text is not scanned again: "&amp;lt;"
// yields the text "&lt;". Content after the first zero byte is ignored.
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
                    // Both searches may run past this element; requiring nameEnd < end keeps a
                    // later file's name out. An element without a usable name adds nothing.
                    const int name = in.indexOf(nameOpen, pos);
                    const int nameEnd = in.indexOf(nameClose, pos);
                    if (name >= 0 && nameEnd > name && nameEnd < end) {
                        QString path =
                            in.mid(name + nameOpen.size(), nameEnd - name - nameOpen.size());
                        // Either separator counts, so "/a/b/report.pdf" leaves "report.pdf". With
                        // neither, both searches give -1 and the whole name stays.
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
            // With no '>' near enough the '<' is copied as it is, so "a < b" survives.
            const int end = in.indexOf(QLatin1Char('>'), pos);
            if (end > pos && end - pos <= MaxTagLength) {
                const QStringRef tag = in.midRef(pos + 1, end - pos - 1).trimmed();
                // Block elements part words; inline ones do not.
                const QStringRef name = tag.startsWith(QLatin1Char('/')) ? tag.mid(1) : tag;
                // The character after the name must not be a letter or digit, so "p class=x" and
                // "br/" match but "pre" does not. Thus "a<br/>b" becomes "a b", while "a<b>c</b>"
                // becomes "ac".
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
            // Bounds the distance from '&' to ';', so a lone '&' does not swallow text up to some
            // distant semicolon.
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
                    // "&#65;" and "&#x41;" both give 'A'. Zero would look like "not decoded", and
                    // a code of 0x10000 or more does not fit one QChar; such references stay in
                    // the text as written.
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
    // Runs of white space shrink to one space and the ends are trimmed, so the spaces added around
    // names and blocks need no care above.
    return out.simplified();
}

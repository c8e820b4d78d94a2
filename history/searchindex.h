#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

class MessageStore;
class UserSession;
class SearchIndexPrivate;

// One message that matches a search.
struct SearchHit {
    QString peer; // the conversation
    int position = -1; // of the record in the conversation's store (0 = the oldest)
    QString sender;
    QDateTime time;
    // The matched words with some text around them; the match is between HitStart and
    // HitEnd. Plain text: escape it before showing it as HTML.
    QString snippet;
};

// A full-text index of all conversations, kept in a file of its own ("search.db" in the
// user's data directory), owner-only like the rest of the user's data.
//
// It is derived from the history and never holds more: sync() indexes the records it does
// not hold yet, a bounded number at a time, and drops what the history no longer has (a
// conversation that is gone, or one whose records are not the ones indexed, is indexed
// anew). A file that is missing, of another version or damaged is made anew and filled
// from the history again. Text is indexed by character trigrams, so any substring of three
// characters or more is found in any script, also text without spaces between words;
// shorter queries are matched without the index.
class SearchIndex {
public:
    static constexpr QChar HitStart = QChar(0x2);
    static constexpr QChar HitEnd = QChar(0x3);

    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // Opens the index file, making it when missing or unusable. False when no index can be
    // had there (the folder cannot be written, say).
    bool open(const QString& path);
    void close();
    bool isOpen() const;
    // The last open found no usable file and started an empty one.
    bool wasRebuilt() const;

    // Indexes at most maxRecords records of the store that the index does not hold yet, in
    // one transaction, after dropping what the store no longer holds. True while records
    // remain to be indexed.
    bool sync(UserSession& store, int maxRecords);
    // The same for one conversation (when records arrived in it): the cost is that of the
    // new records, whatever the size of the rest.
    bool syncConversation(const QString& peer, const MessageStore& messages, int maxRecords);
    // Records indexed in all.
    qint64 indexedCount() const;

    // Messages whose text contains the query (case-insensitive), in all conversations or in
    // one; the newest first, at most limit.
    QList<SearchHit> search(const QString& query, const QString& peer = QString(), int limit = 200);

    // The text of a message's content as the index sees it: markup taken out, entities
    // decoded, attachments by their file name.
    static QString plainText(const QByteArray& content);

private:
    std::unique_ptr<SearchIndexPrivate> d;
};

#pragma once

#include "account/account.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The window's copy of the friend list.
struct FriendInfo {
    QString remarks; // empty when the user gave none
    int state = Account::NoState; // as the server last reported it
};
using FriendMap = QMap<QString, FriendInfo>;

// "Bob(42)" for a friend with remarks, "42" without.
QString friendDisplayText(const QString& ID, const QString& remarks);

// Merges a friend-list answer: IDs no longer listed go (with their remarks), new IDs come
// with empty remarks, known ones take the new state. An ID listed twice takes the later state.
void mergeFriendList(FriendMap& friends, const QList<Account::AccountListEntry>& entries);

// Remark queries in flight. Each remembers the IDs it asked for, so the answer is paired
// with those IDs, not with whatever the friend list holds when it arrives.
class RemarkQueries {
public:
    enum class Result {
        Unknown, // no such query (already answered, or not ours): nothing changed
        Complete, // every asked ID got its remark
        Incomplete, // the answer was short: the IDs it covers are set, ask again
    };

    void remember(int queryID, const QStringList& IDs);
    bool contains(int queryID) const { return m_queries.contains(queryID); }
    // Forgets a query that failed (no answer will come).
    void forget(int queryID);
    // Pairs the answer with the asked IDs and forgets the query. Remarks of IDs that are no
    // longer friends are dropped; extra elements are ignored.
    Result merge(FriendMap& friends, int queryID, const QList<QString>& remarks);

    // The user changed the remark of ID; the change is on its way to the server. Answers to
    // queries asked before the server confirmed it may carry the old remark, which must not
    // replace the new one. Each call is matched by one changeSettled() (success or failure).
    void changing(const QString& ID);
    void changeSettled(const QString& ID);

private:
    QHash<int, QStringList> m_queries;
    QHash<QString, int> m_changing; // ID -> changes not yet settled
    QHash<int, QSet<QString>> m_stale; // query -> IDs whose answer predates a change
};

// Friend requests (or removals) that the server keeps reporting with every friend-list
// answer until they are answered. Each gets one row and one question, not one per poll.
class PendingFriendEvents {
public:
    // The server reported the ID again. True the first time while it is pending.
    bool report(const QString& ID);
    // The user put the decision off (closed the question with Escape): the next report of
    // the ID asks again. An answered ID needs no call: it stays pending, and so silent,
    // until the server stops reporting it.
    void postpone(const QString& ID);
    // A friend-list answer is complete: IDs that it did not report are no longer pending,
    // so a new request from them later shows again.
    void listAnswered();
    bool isPending(const QString& ID) const { return m_pending.contains(ID); }

private:
    QSet<QString> m_pending;
    QSet<QString> m_reportedSinceAnswer;
};

/*
 * Keeps the local friend list in step with server answers that may arrive late, repeat themselves
 * or cross the user's own edits. mergeFriendList updates membership and states, while
 * RemarkQueries::merge fills in remarks by the IDs remembered for the query, skipping those
 * changed meanwhile. PendingFriendEvents silences repeated reports; listAnswered has to follow the
 * reports of the same answer.
 */
#include "ui/chatlogic/friendmerge.h"

#include "ui/chatlogic/biditext.h"

QString friendDisplayText(const QString& ID, const QString& remarks)
{
    // Both arguments are filled in one pass, so a remark containing "%2" is not replaced by the
    // ID.
    return remarks.isEmpty() ? ID : QStringLiteral("%1(%2)").arg(BidiText::isolated(remarks), ID);
}

void mergeFriendList(FriendMap& friends, const QList<Account::AccountListEntry>& entries)
{
    QSet<QString> listed;
    for (const Account::AccountListEntry& entry : entries)
        listed.insert(entry.ID);
    for (auto it = friends.begin(); it != friends.end();) {
        if (listed.contains(it.key()))
            ++it;
        else
            it = friends.erase(it);
    }
    for (const Account::AccountListEntry& entry : entries) {
        auto it = friends.find(entry.ID);
        if (it == friends.end())
            friends.insert(entry.ID, FriendInfo { QString(), int(entry.state) });
        else
            it->state = int(entry.state);
    }
}

void RemarkQueries::remember(int queryID, const QStringList& IDs)
{
    m_queries.insert(queryID, IDs);
    for (const QString& ID : IDs) {
        if (m_changing.contains(ID))
            m_stale[queryID].insert(ID);
    }
}

void RemarkQueries::forget(int queryID)
{
    m_queries.remove(queryID);
    m_stale.remove(queryID);
}

void RemarkQueries::changing(const QString& ID)
{
    // Counted, as two edits of one ID may be under way: after the first settles, the count is 1
    // and new queries are still marked stale.
    ++m_changing[ID];
    for (auto it = m_queries.cbegin(); it != m_queries.cend(); ++it) {
        if (it.value().contains(ID))
            m_stale[it.key()].insert(ID);
    }
}

void RemarkQueries::changeSettled(const QString& ID)
{
    // Queries asked meanwhile stay stale: the server may have answered them before it
    // stored the change.
    auto it = m_changing.find(ID);
    if (it != m_changing.end() && --it.value() <= 0)
        m_changing.erase(it);
}

RemarkQueries::Result RemarkQueries::merge(
    FriendMap& friends, int queryID, const QList<QString>& remarks)
{
    const auto it = m_queries.constFind(queryID);
    if (it == m_queries.constEnd())
        return Result::Unknown;
    // Copied first, because the erase invalidates the iterator.
    const QStringList IDs = it.value();
    m_queries.erase(it);
    const QSet<QString> stale = m_stale.take(queryID);
    const int paired = qMin(IDs.size(), remarks.size());
    for (int i = 0; i < paired; ++i) {
        if (stale.contains(IDs.at(i)))
            continue;
        auto f = friends.find(IDs.at(i));
        if (f != friends.end())
            f->remarks = remarks.at(i);
    }
    // Judged by the counts alone: three IDs and two remarks give Incomplete, while IDs skipped as
    // stale do not.
    return remarks.size() < IDs.size() ? Result::Incomplete : Result::Complete;
}

bool PendingFriendEvents::report(const QString& ID)
{
    // Recorded even when the ID is already pending; otherwise listAnswered would drop it and the
    // next report would ask again.
    m_reportedSinceAnswer.insert(ID);
    if (m_pending.contains(ID))
        return false;
    m_pending.insert(ID);
    return true;
}

void PendingFriendEvents::postpone(const QString& ID)
{
    m_pending.remove(ID);
}

void PendingFriendEvents::listAnswered()
{
    m_pending.intersect(m_reportedSinceAnswer);
    m_reportedSinceAnswer.clear();
}

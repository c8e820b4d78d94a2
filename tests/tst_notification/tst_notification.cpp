/*
 * Tests the queue of notes in Notification: how IDs are given out, how notes of the same type and
 * source become one, and which signals follow. makeNote() builds a note with a fresh ID, addNote()
 * returns the ID it is held under or 0 if it was refused, and each merged ID still leads to the
 * merged note. IDs come from a static function that serves all queues, so the tests compare them
 * with one another and not with fixed numbers.
 */
#include "ui/notification/notification.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// "type:source" for each note, in queue order, with ":count" when more than one was merged.
QString describe(const QList<Notification::Note>& notes)
{
    QStringList parts;
    for (const Notification::Note& n : notes) {
        QString s = QStringLiteral("%1:%2").arg(n.type).arg(n.sourceID);
        if (n.count != 1)
            s += QStringLiteral(":%1").arg(n.count);
        parts << s;
    }
    return parts.join(QLatin1Char(' '));
}

// The destination is the same for every note, so type and source decide about merging in these
// tests. Just messages get a time; for other types it stays null, which mergeKeepsNewestTime
// relies on.
Notification::Note makeNote(int type, const QString& source)
{
    Notification::Note n;
    n.type = type;
    n.sourceID = source;
    n.destinationID = QStringLiteral("1000");
    n.ID = Notification::newNoteID();
    if (type == Notification::NewMessage)
        n.time = QDateTime::currentDateTime();
    return n;
}
} // namespace

class TestNotification : public QObject {
    Q_OBJECT
private slots:
    void idsAreNeverReused();
    void merging_data();
    void merging();
    void removingAnyMergedIDRemovesTheWholeNote();
    void unknownAndDuplicateIDs();
    void mergeKeepsNewestTime();
    void countChangedOnlyWhenTheNumberChanges();
};

void TestNotification::idsAreNeverReused()
{
    // The smallest free ID would come back after a removal; a pop-up still holding the old
    // note would then drop the new one as a duplicate.
    Notification a;
    Notification b;
    QSet<int> seen;
    for (int round = 0; round < 20; ++round) {
        // Odd rounds use queue a and even rounds queue b, so the check also covers IDs given out
        // for two queues in turn.
        Notification::Note n = makeNote(Notification::NewMessage, QString::number(round));
        QVERIFY2(!seen.contains(n.ID), qPrintable(QString::number(n.ID)));
        seen.insert(n.ID);
        (round % 2 ? a : b).addNote(n);
        (round % 2 ? a : b).removeNote(n.ID);
    }
    QCOMPARE(a.noteCount(), 0);

    // IDs a caller chose itself are not handed out later either.
    Notification::Note own = makeNote(Notification::FriendRequest, QStringLiteral("9"));
    // Well ahead of the counter: if newNoteID() gives 21, this note takes 71, and adding it must
    // push the counter on so that the next ID is 72 or more.
    own.ID = Notification::newNoteID() + 50;
    a.addNote(own);
    QVERIFY(Notification::newNoteID() > own.ID);
}

void TestNotification::merging_data()
{
    QTest::addColumn<QString>("added"); // "type:source ..."
    QTest::addColumn<QString>("held");

    QTest::newRow("repeated poll of one peer")
        << QStringLiteral("3:alice 3:alice 3:alice") << QStringLiteral("3:alice:3");
    // A note in between does not prevent merging: the second alice joins the first, which keeps
    // its place before bob.
    QTest::newRow("peers stay apart")
        << QStringLiteral("3:alice 3:bob 3:alice") << QStringLiteral("3:alice:2 3:bob");
    // One source with three types: just the two notes of type 1 merge.
    QTest::newRow("types stay apart") << QStringLiteral("1:alice 3:alice 2:alice 1:alice")
                                      << QStringLiteral("1:alice:2 3:alice 2:alice");
    QTest::newRow("order of first arrival kept") << QStringLiteral(
        "1:carol 3:bob 3:alice 1:carol 3:bob") << QStringLiteral("1:carol:2 3:bob:2 3:alice");
}

void TestNotification::merging()
{
    QFETCH(QString, added);
    QFETCH(QString, held);
    Notification queue;
    QList<int> ids;
    for (const QString& a : added.split(QLatin1Char(' '))) {
        const QStringList p = a.split(QLatin1Char(':'));
        const Notification::Note n = makeNote(p.at(0).toInt(), p.at(1));
        ids << n.ID;
        // The ID the note is held under, which need not be its own once it has been merged.
        const int under = queue.addNote(n);
        QVERIFY(under != 0);
        // Every added ID still finds its (merged) note.
        QCOMPARE(queue.getNote(n.ID).ID, under);
    }
    QCOMPARE(describe(queue.allNotes()), held);
    // Looked up again after the last addition, because later merges must not drop earlier IDs.
    for (int id : qAsConst(ids))
        QVERIFY(queue.mergedIDs(id).contains(id));
}

void TestNotification::removingAnyMergedIDRemovesTheWholeNote()
{
    Notification queue;
    const Notification::Note first = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    const Notification::Note second = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    const Notification::Note other = makeNote(Notification::NewMessage, QStringLiteral("bob"));
    queue.addNote(first);
    queue.addNote(second);
    queue.addNote(other);
    // mergedIDs accepts the ID of a note that was merged in, and lists the IDs in order of
    // arrival.
    QCOMPARE(queue.mergedIDs(second.ID), (QList<int> { first.ID, second.ID }));

    queue.removeNote(second.ID);
    QCOMPARE(describe(queue.allNotes()), QStringLiteral("3:bob"));
    // Removed through its second ID, the note must be gone under the first one too.
    QVERIFY(queue.getNote(first.ID).isNull());

    // After removal the same source starts a new note of its own.
    const Notification::Note again = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    // Getting its own ID back shows that the note was held as new and not merged into remains of
    // the removed one.
    QCOMPARE(queue.addNote(again), again.ID);
    QCOMPARE(queue.getNote(again.ID).count, 1);
}

void TestNotification::unknownAndDuplicateIDs()
{
    Notification queue;
    const Notification::Note n = makeNote(Notification::FriendRequest, QStringLiteral("42"));
    queue.addNote(n);

    // An ID that is not held gives a blank note, recognisable by type 0 and ID 0.
    const Notification::Note missing = queue.getNote(n.ID + 1000);
    QCOMPARE(missing.type, 0);
    QCOMPARE(missing.ID, 0);
    QVERIFY(missing.time.isNull());
    QVERIFY(missing.sourceID.isEmpty() && missing.destinationID.isEmpty());

    queue.removeNote(n.ID + 1000);
    QCOMPARE(queue.noteCount(), 1);

    // The same ID twice, or no ID at all, is not a new arrival.
    QCOMPARE(queue.addNote(n), 0);
    // Type and source match the note already held, so if ID 0 were let through, the two would
    // merge and the count would rise to 2.
    Notification::Note noID = makeNote(Notification::FriendRequest, QStringLiteral("42"));
    noID.ID = 0;
    QCOMPARE(queue.addNote(noID), 0);
    QCOMPARE(queue.getNote(n.ID).count, 1);

    queue.clearNotes();
    QCOMPARE(queue.noteCount(), 0);
    QVERIFY(queue.allNotes().isEmpty());
}

void TestNotification::mergeKeepsNewestTime()
{
    Notification queue;
    Notification::Note older = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    // Fixed times five minutes apart replace the current time from makeNote, which could be the
    // same for both notes.
    older.time = QDateTime(QDate(2026, 1, 1), QTime(10, 0));
    Notification::Note newer = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    newer.time = QDateTime(QDate(2026, 1, 1), QTime(10, 5));
    queue.addNote(older);
    queue.addNote(newer);
    QCOMPARE(queue.getNote(older.ID).time, newer.time);

    // Friend notes have no time; merging keeps it null.
    queue.addNote(makeNote(Notification::FriendRequest, QStringLiteral("7")));
    queue.addNote(makeNote(Notification::FriendRequest, QStringLiteral("7")));
    // The two friend requests share source 7 and form one note, which is last because it arrived
    // after alice's.
    QVERIFY(queue.allNotes().last().time.isNull());
}

void TestNotification::countChangedOnlyWhenTheNumberChanges()
{
    Notification queue;
    // The spies have to exist before the first addNote, since they record just what is emitted
    // after they connect.
    QSignalSpy spy(&queue, &Notification::countChanged);
    QSignalSpy added(&queue, &Notification::newNote);
    QSignalSpy removed(&queue, &Notification::noteRemoved);
    const Notification::Note a = makeNote(Notification::NewMessage, QStringLiteral("alice"));
    queue.addNote(a);
    queue.addNote(makeNote(Notification::NewMessage, QStringLiteral("alice"))); // merged
    queue.addNote(makeNote(Notification::FriendRequest, QStringLiteral("alice")));
    queue.removeNote(a.ID);
    queue.removeNote(a.ID); // already gone
    queue.clearNotes();
    queue.clearNotes(); // already empty
    QList<int> counts;
    for (const QList<QVariant>& args : qAsConst(spy))
        counts << args.at(0).toInt();
    // The first message gives 1, the merge changes nothing, the friend request gives 2, removing
    // the message 1 and clearing 0; the repeated calls stay silent. A merge emits no newNote
    // either. noteRemoved comes once from removeNote and once from clearNotes, which had one note
    // left.
    QCOMPARE(counts, (QList<int> { 1, 2, 1, 0 }));
    QCOMPARE(added.count(), 2);
    QCOMPARE(removed.count(), 2);
}

QTEST_GUILESS_MAIN(TestNotification)
#include "tst_notification.moc"

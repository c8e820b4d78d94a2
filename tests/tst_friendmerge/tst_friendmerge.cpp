// Friend-list answers merged into the window's copy, remarks paired by the IDs that were
// asked for, and one question per pending friend request however often it is reported.

#include "ui/chatlogic/friendmerge.h"

#include <QtTest>

namespace {

using Entries = QList<Account::AccountListEntry>;

Account::AccountListEntry entry(const char* ID, Account::OnlineState state)
{
    return Account::AccountListEntry { QString::fromLatin1(ID), state };
}

// "ID:state:remarks" per friend, in map order.
QStringList describe(const FriendMap& friends)
{
    QStringList out;
    for (auto it = friends.cbegin(); it != friends.cend(); ++it)
        out << QStringLiteral("%1:%2:%3").arg(it.key()).arg(it->state).arg(it->remarks);
    return out;
}

// The starting point of most tests below: 14 Online (1), 42 Offline (2), 7 Busy (4). Keys are
// strings, so 7 sorts after 42, and expected lists must follow that order. 7 has no remark, to
// cover the empty case.
FriendMap threeFriends()
{
    FriendMap friends;
    friends.insert(QStringLiteral("14"), FriendInfo { QStringLiteral("Ann"), Account::Online });
    friends.insert(QStringLiteral("42"), FriendInfo { QStringLiteral("Bob"), Account::Offline });
    friends.insert(QStringLiteral("7"), FriendInfo { QString(), Account::Busy });
    return friends;
}

} // namespace

class TestFriendMerge : public QObject {
    Q_OBJECT

private slots:
    void friendList_data();
    void friendList();
    void remarks_data();
    void remarks();
    void remarksOfAnAnsweredQueryIgnored();
    void remarkChangeNotUndoneByOlderAnswer_data();
    void remarkChangeNotUndoneByOlderAnswer();
    void displayText_data();
    void displayText();
    void pendingRequests();
};

// Answers carry IDs and states but no remarks, so remarks can only come from the map that is
// merged into. The answer is taken as the full list: friends it lacks are removed, and its own
// order does not matter.
void TestFriendMerge::friendList_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("states updated, remarks kept")
        << Entries { entry("42", Account::Online), entry("14", Account::Busy),
               entry("7", Account::Busy) }
        << QStringList { QStringLiteral("14:4:Ann"), QStringLiteral("42:1:Bob"),
               QStringLiteral("7:4:") };
    // 42 is missing from the answer and disappears along with "Bob"; 99 is new and starts with an
    // empty remark.
    QTest::newRow("friend gone with its remarks, new one without")
        << Entries { entry("14", Account::Online), entry("99", Account::Hide),
               entry("7", Account::Busy) }
        << QStringList { QStringLiteral("14:1:Ann"), QStringLiteral("7:4:"),
               QStringLiteral("99:5:") };
    // 42 is first set to 1, then to 5, and stays one entry. 14 and 7 are not in the answer, so
    // they go.
    QTest::newRow("repeated ID: the later state wins") << Entries { entry("42", Account::Online),
        entry("42", Account::Hide) } << QStringList { QStringLiteral("42:5:Bob") };
    QTest::newRow("empty answer empties the list") << Entries() << QStringList();
}

void TestFriendMerge::friendList()
{
    QFETCH(Entries, entries);
    QFETCH(QStringList, expected);
    FriendMap friends = threeFriends();
    mergeFriendList(friends, entries);
    QCOMPARE(describe(friends), expected);
}

// An answer is a bare list of remarks, matched by position to the IDs that were asked for. In the
// second case 15 was asked for but is no friend, so "X" is dropped and no entry is made for it; 14
// was not asked for and keeps "Ann".
void TestFriendMerge::remarks_data()
{
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("complete") << QStringList { QStringLiteral("14"), QStringLiteral("42"),
        QStringLiteral(
            "7") } << QStringList { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") }
                              << int(RemarkQueries::Result::Complete)
                              << QStringList { QStringLiteral("14:1:A"), QStringLiteral("42:2:B"),
                                     QStringLiteral("7:4:C") };
    // The list changed while the query was out: 14 is gone and 9 is new in the map, so a
    // pairing by position would give Bob's remark to 7.
    QTest::newRow("paired by the asked IDs")
        << QStringList { QStringLiteral("15"), QStringLiteral("42"), QStringLiteral("7") }
        << QStringList { QStringLiteral("X"), QStringLiteral("Bobby"), QString() }
        << int(RemarkQueries::Result::Complete)
        << QStringList { QStringLiteral("14:1:Ann"), QStringLiteral("42:2:Bobby"),
               QStringLiteral("7:4:") };
    // One remark for three IDs: 14 gets "A", while 42 and 7 keep what they had instead of being
    // blanked. Incomplete tells the caller that some IDs are still without an answer.
    QTest::newRow("short answer: covered IDs set, ask again")
        << QStringList { QStringLiteral("14"), QStringLiteral("42"), QStringLiteral("7") }
        << QStringList { QStringLiteral("A") } << int(RemarkQueries::Result::Incomplete)
        << QStringList { QStringLiteral("14:1:A"), QStringLiteral("42:2:Bob"),
               QStringLiteral("7:4:") };
    // Only 7 was asked for, so "C" goes to it and "D" belongs to nobody. Every asked ID is
    // covered, which makes the result Complete.
    QTest::newRow("extra elements ignored")
        << QStringList { QStringLiteral("7") }
        << QStringList { QStringLiteral("C"), QStringLiteral("D") }
        << int(RemarkQueries::Result::Complete)
        << QStringList { QStringLiteral("14:1:Ann"), QStringLiteral("42:2:Bob"),
               QStringLiteral("7:4:C") };
}

void TestFriendMerge::remarks()
{
    QFETCH(QStringList, asked);
    QFETCH(QStringList, answer);
    // The result travels through the data table as an int, so both sides of the comparison are
    // cast.
    QFETCH(int, result);
    QFETCH(QStringList, expected);
    FriendMap friends = threeFriends();
    RemarkQueries queries;
    queries.remember(5, asked);
    QCOMPARE(int(queries.merge(friends, 5, answer)), result);
    QCOMPARE(describe(friends), expected);
    // merge() uses the query up even when the answer was too short. Asking again therefore needs a
    // new remember().
    QVERIFY(!queries.contains(5));
}

// Only a query that is remembered and still open may change the map. Query 3 was never remembered,
// 2 is answered twice and 1 is forgotten before its answer comes; each of these gives Unknown and
// leaves the remarks alone.
void TestFriendMerge::remarksOfAnAnsweredQueryIgnored()
{
    FriendMap friends = threeFriends();
    RemarkQueries queries;
    queries.remember(1, QStringList { QStringLiteral("42") });
    queries.remember(2, QStringList { QStringLiteral("14") });
    QCOMPARE(queries.merge(friends, 3, QStringList { QStringLiteral("Z") }),
        RemarkQueries::Result::Unknown);
    // Query 2 is answered while 1 is still open: answers need not come in the order of the
    // questions.
    QCOMPARE(queries.merge(friends, 2, QStringList { QStringLiteral("Anna") }),
        RemarkQueries::Result::Complete);
    // A repeated answer (same query ID) changes nothing.
    QCOMPARE(queries.merge(friends, 2, QStringList { QStringLiteral("Z") }),
        RemarkQueries::Result::Unknown);
    queries.forget(1);
    QCOMPARE(queries.merge(friends, 1, QStringList { QStringLiteral("Z") }),
        RemarkQueries::Result::Unknown);
    QCOMPARE(describe(friends),
        (QStringList {
            QStringLiteral("14:1:Anna"), QStringLiteral("42:2:Bob"), QStringLiteral("7:4:") }));
}

// An answer is out of date for 42 if its query was asked before the change was settled, so the
// user's "New" stays in the first two cases. A query asked afterwards reflects the settled server,
// and its "Old" is accepted.
void TestFriendMerge::remarkChangeNotUndoneByOlderAnswer_data()
{
    // When the query is asked relative to the user's change of 42's remark to "New", and the
    // remark the answer carries for 42 (the server's old one).
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("expected");
    QTest::newRow("asked before the change") << "before"
                                             << "New";
    QTest::newRow("asked while the change travels") << "during"
                                                    << "New";
    QTest::newRow("asked after the server confirmed it") << "after"
                                                         << "Old";
}

void TestFriendMerge::remarkChangeNotUndoneByOlderAnswer()
{
    QFETCH(QString, asked);
    QFETCH(QString, expected);
    FriendMap friends = threeFriends();
    RemarkQueries queries;
    // The order matters: in the answer below "Old" belongs to 42 and "Anna" to 14.
    const QStringList both { QStringLiteral("42"), QStringLiteral("14") };
    if (asked == QLatin1String("before"))
        queries.remember(1, both);
    // changing() and changeSettled() bracket the user's change. They are given only the ID and not
    // the map, so the caller has to write the new remark itself.
    queries.changing(QStringLiteral("42"));
    friends[QStringLiteral("42")].remarks = QStringLiteral("New");
    if (asked == QLatin1String("during"))
        queries.remember(1, both);
    // The change is settled before the answer is merged in all three cases. Settling must
    // therefore not lift the protection from queries that were already open.
    queries.changeSettled(QStringLiteral("42"));
    if (asked == QLatin1String("after"))
        queries.remember(1, both);
    // Holding back the remark for 42 does not make the answer incomplete, so there is no reason to
    // ask again.
    QCOMPARE(
        queries.merge(friends, 1, QStringList { QStringLiteral("Old"), QStringLiteral("Anna") }),
        RemarkQueries::Result::Complete);
    QCOMPARE(friends.value(QStringLiteral("42")).remarks, expected);
    // The other friend of the same answer is not held back.
    QCOMPARE(friends.value(QStringLiteral("14")).remarks, QStringLiteral("Anna"));
}

// Two kinds of remark are told apart below: an override character is removed and the rest
// isolated, while ordinary right-to-left letters are kept and only isolated. In both cases "(42)"
// stays outside the isolate.
void TestFriendMerge::displayText_data()
{
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<QString>("text");
    QTest::newRow("with remarks") << QStringLiteral("Bob") << QStringLiteral("Bob(42)");
    QTest::newRow("without") << QString() << QStringLiteral("42");
    // Remark and ID must be filled in together. With one arg() call after another, the "%1" inside
    // this remark would be replaced by the ID.
    QTest::newRow("placeholder-like remarks")
        << QStringLiteral("%2%1") << QStringLiteral("%2%1(42)");
    // Remarks that could reorder the ID after them sit in an isolate of their own.
    QTest::newRow("override in the remarks dropped")
        << QStringLiteral("\u202eBob") << QStringLiteral("\u2068Bob\u2069(42)");
    QTest::newRow("Hebrew remarks isolated")
        << QStringLiteral("\u05d0\u05d1") << QStringLiteral("\u2068\u05d0\u05d1\u2069(42)");
}

void TestFriendMerge::displayText()
{
    QFETCH(QString, remarks);
    QFETCH(QString, text);
    QCOMPARE(friendDisplayText(QStringLiteral("42"), remarks), text);
}

// report() returns true when the user should be asked about the request, and listAnswered() ends
// one poll. Requests not reported since the previous listAnswered() are then forgotten.
void TestFriendMerge::pendingRequests()
{
    PendingFriendEvents requests;
    const QString a = QStringLiteral("42"), b = QStringLiteral("7");
    // Three polls report the same two requests: each asks once.
    QVERIFY(requests.report(a));
    QVERIFY(requests.report(b));
    requests.listAnswered();
    // Both IDs must be reported in each round, or listAnswered() would drop the missing one and
    // its next report would ask again.
    for (int poll = 0; poll < 2; ++poll) {
        QVERIFY(!requests.report(a));
        QVERIFY(!requests.report(b));
        requests.listAnswered();
    }
    // The user put 42 off: the next report asks again.
    requests.postpone(a);
    QVERIFY(requests.report(a));
    // 7 was answered: once the server stops reporting it, a new request from 7 asks again.
    QVERIFY(!requests.report(a));
    // Since the last listAnswered() only 42 was reported, so this call drops 7 and keeps 42.
    requests.listAnswered();
    QVERIFY(!requests.isPending(b));
    QVERIFY(requests.isPending(a));
    QVERIFY(requests.report(b));
}

// Only strings, lists and maps are handled here, so an application object without GUI is enough
// and no display is needed.
QTEST_GUILESS_MAIN(TestFriendMerge)
#include "tst_friendmerge.moc"

// The friend-list model: rows in map order after the user's own, updates that touch only the
// rows that change (so a view keeps its selection and current row), one icon per state.
#include "ui/models/friendlistmodel.h"

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QIcon>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTest>

namespace {

// Stands in for the application's real icon lookup. The path spells out both arguments, for
// instance "own-4" or "friend-1", so a test can tell which state and which kind of row the model
// asked about.
QString iconPath(int state, bool own)
{
    return QStringLiteral("%1-%2")
        .arg(own ? QLatin1String("own") : QLatin1String("friend"))
        .arg(state);
}

// "id:state[:remarks]" separated by spaces.
FriendMap friendsOf(const QString& spec)
{
    FriendMap map;
    // Skipping empty parts makes an empty spec give an empty map; otherwise the single empty item
    // would reach parts.at(1) with only one part.
    for (const QString& item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        map.insert(parts.at(0), { parts.value(2), parts.at(1).toInt() });
    }
    return map;
}

// Reads the display text from top to bottom, the user's own row included, so one comparison checks
// number, order and wording of the rows.
QStringList rowsOf(const FriendListModel& model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row)
        rows << model.index(row).data().toString();
    return rows;
}

} // namespace

Q_DECLARE_METATYPE(FriendMap)

class TestFriendListModel : public QObject {
    Q_OBJECT
private slots:
    void rolesOfRows();
    void lookups();
    // Qt Test calls a slot ending in _data first to fill the table, then runs the slot of the same
    // name once for each row of it, so the two names must stay in step.
    void updates_data();
    void updates();
    void keepsSelection_data();
    void keepsSelection();
    void lostGreysEveryRow();
    void oneIconPerState();
    void displayName_data();
    void displayName();
    void unreadFollowsRows();
};

// The friends are given as 42 then 14 but come out as 14 then 42, because the map sorts them by
// key. The user's own row stays at 0 and shows the bare ID.
void TestFriendListModel::rolesOfRows()
{
    FriendListModel model(&iconPath);
    // The tester listens to the model's signals and checks that rows, indexes and parents stay
    // consistent, reporting a breach as a failure of the running test. It is attached before the
    // first row is set so that it sees every change.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setOwn(QStringLiteral("7"), Account::Busy);
    model.setFriends(friendsOf(QStringLiteral("42:1:Bob 14:2")));
    QCOMPARE(rowsOf(model),
        (QStringList { QStringLiteral("7"), QStringLiteral("14"), QStringLiteral("Bob(42)") }));
    const QModelIndex own = model.index(0);
    QCOMPARE(own.data(FriendListModel::IDRole).toString(), QStringLiteral("7"));
    QVERIFY(own.data(FriendListModel::OwnRole).toBool());
    QCOMPARE(own.data(FriendListModel::IconPathRole).toString(), QStringLiteral("own-4"));
    const QModelIndex bob = model.index(2);
    QCOMPARE(bob.data(FriendListModel::IDRole).toString(), QStringLiteral("42"));
    QCOMPARE(bob.data(FriendListModel::RemarksRole).toString(), QStringLiteral("Bob"));
    QCOMPARE(bob.data(FriendListModel::StateRole).toInt(), int(Account::Online));
    QCOMPARE(bob.data(FriendListModel::IconPathRole).toString(), QStringLiteral("friend-1"));
    QVERIFY(!bob.data(FriendListModel::OwnRole).toBool());
    // With the connection up, a row has no foreground of its own, so a view falls back to its
    // palette. Only setLost() gives it one.
    QVERIFY(!bob.data(Qt::ForegroundRole).isValid());
}

// Rows here are 7, 100, 14, 42, at 0 to 3. Lookups must match the whole ID: "4" and "1" are mere
// prefixes of listed IDs and count as not found.
void TestFriendListModel::lookups()
{
    FriendListModel model(&iconPath);
    model.setOwn(QStringLiteral("7"), Account::Online);
    model.setFriends(friendsOf(QStringLiteral("42:1:Bob 14:2 100:4")));
    QCOMPARE(model.rowOf(QStringLiteral("7")), 0);
    QCOMPARE(model.rowOf(QStringLiteral("100")), 1); // map order compares the strings
    QCOMPARE(model.rowOf(QStringLiteral("42")), 3);
    QCOMPARE(model.rowOf(QStringLiteral("4")), -1);
    QCOMPARE(model.rowOf(QString()), -1);
    QVERIFY(model.isListed(QStringLiteral("14")));
    QVERIFY(!model.isListed(QStringLiteral("1")));
    QCOMPARE(model.idAt(3), QStringLiteral("42"));
    // Four rows end at index 3, so 4 is the first position past the end and gives an empty ID.
    QCOMPARE(model.idAt(4), QString());
    QCOMPARE(model.displayText(QStringLiteral("42")), QStringLiteral("Bob(42)"));
    QCOMPARE(model.displayText(QStringLiteral("5")), QString());
    QCOMPARE(model.iconPath(QStringLiteral("100")), QStringLiteral("friend-4"));
    QCOMPARE(model.iconPath(QStringLiteral("7")), QStringLiteral("own-1"));
    // An ID that is neither the user's nor a friend's gets an empty path, not the icon of some
    // default state.
    QCOMPARE(model.iconPath(QStringLiteral("5")), QString());
}

// Each row gives the list before and after, then what setFriends() may announce for the step
// between them. The resets column is 0 throughout, because a reset would make views drop their
// selection and current row.
void TestFriendListModel::updates_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("inserted"); // rows
    QTest::addColumn<int>("removed"); // rows
    QTest::addColumn<int>("changed"); // rows announced as changed
    QTest::addColumn<int>("resets");

    QTest::newRow("same answer again")
        << QStringLiteral("2:1 3:2 4:1") << QStringLiteral("2:1 3:2 4:1") << 0 << 0 << 0 << 0;
    QTest::newRow("first answer") << QStringLiteral("") << QStringLiteral("2:1 3:2 4:1") << 3 << 0
                                  << 0 << 0;
    QTest::newRow("one state") << QStringLiteral("2:1 3:2 4:1") << QStringLiteral("2:1 3:1 4:1")
                               << 0 << 0 << 1 << 0;
    QTest::newRow("one remark") << QStringLiteral("2:1 3:2 4:1")
                                << QStringLiteral("2:1 3:2:Ann 4:1") << 0 << 0 << 1 << 0;
    // Friend 4 moves from row 2 to row 3 here, yet no change is expected: the insertion already
    // tells a view about the shift.
    QTest::newRow("new in the middle")
        << QStringLiteral("2:1 4:1") << QStringLiteral("2:1 3:2 4:1") << 1 << 0 << 0 << 0;
    // The new friends do not lie next to each other, so they take two separate insertions around
    // 3, which stays in place.
    QTest::newRow("new at both ends")
        << QStringLiteral("3:1") << QStringLiteral("2:1 3:1 4:1") << 2 << 0 << 0 << 0;
    QTest::newRow("gone") << QStringLiteral("2:1 3:2 4:1") << QStringLiteral("2:1 4:1") << 0 << 1
                          << 0 << 0;
    QTest::newRow("all gone") << QStringLiteral("2:1 3:2 4:1") << QStringLiteral("") << 0 << 3 << 0
                              << 0;
    // The ID decides what counts as the same friend. 3 and 35 share state 2 and the same position,
    // but that is one removal and one insertion; only 4, going from state 1 to 2, is a changed
    // row.
    QTest::newRow("swap of one") << QStringLiteral("2:1 3:2 4:1") << QStringLiteral("2:1 35:2 4:2")
                                 << 1 << 1 << 1 << 0;
}

void TestFriendListModel::updates()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    FriendListModel model(&iconPath);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setOwn(QStringLiteral("1"), Account::Online);
    model.setFriends(friendsOf(before));

    // The listeners are connected after the first setFriends(), so only the second one is counted.
    // They add up rows, not signals: three new friends count as 3 whether they are announced as
    // one range of three or one by one.
    int inserted = 0;
    int removed = 0;
    int changed = 0;
    connect(&model, &QAbstractItemModel::rowsInserted, this,
        [&](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    connect(&model, &QAbstractItemModel::rowsRemoved, this,
        [&](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    connect(&model, &QAbstractItemModel::dataChanged, this,
        [&](const QModelIndex& first, const QModelIndex& last) {
            changed += last.row() - first.row() + 1;
        });
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    const FriendMap target = friendsOf(after);
    model.setFriends(target);

    // QTEST compares the value with the named column of the current data row, so these names must
    // match those in updates_data().
    QTEST(inserted, "inserted");
    QTEST(removed, "removed");
    QTEST(changed, "changed");
    QTEST(int(resets.count()), "resets");
    // Right counts alone would not show that the right rows were touched, so the final content is
    // compared as well: the own row first, then the friends in map order, and after that each
    // friend's state.
    QStringList expected { QStringLiteral("1") };
    for (auto it = target.cbegin(); it != target.cend(); ++it)
        expected << friendDisplayText(it.key(), it->remarks);
    QCOMPARE(rowsOf(model), expected);
    for (auto it = target.cbegin(); it != target.cend(); ++it)
        QCOMPARE(model.indexOf(it.key()).data(FriendListModel::StateRole).toInt(), it->state);
}

// Every list keeps friend 30, which starts selected at row 2. It moves to row 3 when 25 comes in
// before it and to row 1 when 20 leaves; the other cases leave it at row 2.
void TestFriendListModel::keepsSelection_data()
{
    QTest::addColumn<QString>("after");
    QTest::newRow("refresh, nothing new") << QStringLiteral("20:1 30:2 40:1");
    QTest::newRow("the selected friend's state") << QStringLiteral("20:1 30:1 40:1");
    QTest::newRow("the selected friend's remark") << QStringLiteral("20:1 30:2:Ann 40:1");
    QTest::newRow("a friend before it came") << QStringLiteral("20:1 25:1 30:2 40:1");
    QTest::newRow("a friend before it left") << QStringLiteral("30:2 40:1");
    QTest::newRow("everyone else changed") << QStringLiteral("10:4 30:2 50:1");
}

void TestFriendListModel::keepsSelection()
{
    QFETCH(QString, after);
    FriendListModel model(&iconPath);
    model.setOwn(QStringLiteral("1"), Account::Online);
    model.setFriends(friendsOf(QStringLiteral("20:1 30:2 40:1")));
    // The selection model stands in for a view. It follows rows through insertions and removals,
    // but a model reset clears it, so this test fails if setFriends() ever rebuilds the list.
    QItemSelectionModel selection(&model);
    selection.setCurrentIndex(model.indexOf(QStringLiteral("30")),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    model.setFriends(friendsOf(after));
    const QModelIndexList selected = selection.selectedIndexes();
    // Whole rows are selected, and one index coming back means one selected row in a model of one
    // column. The ID is checked rather than the row number, since the row may have moved.
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().data(FriendListModel::IDRole).toString(), QStringLiteral("30"));
    QCOMPARE(
        selection.currentIndex().data(FriendListModel::IDRole).toString(), QStringLiteral("30"));
}

// While the connection is lost, every row, the user's own included, reports Offline (2) and the
// given brush, whatever state is stored. The stored states must survive, because they show again
// afterwards.
void TestFriendListModel::lostGreysEveryRow()
{
    FriendListModel model(&iconPath);
    model.setOwn(QStringLiteral("1"), Account::Busy);
    model.setFriends(friendsOf(QStringLiteral("20:1 30:4")));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QBrush greyed(Qt::gray);
    model.setLost(true, greyed);
    // The three rows are announced by a single signal, not by one signal for each row.
    QCOMPARE(changed.count(), 1);
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        QCOMPARE(index.data(Qt::ForegroundRole).value<QBrush>(), greyed);
        QCOMPARE(index.data(FriendListModel::StateRole).toInt(), int(Account::Offline));
    }
    QCOMPARE(model.iconPath(QStringLiteral("1")), QStringLiteral("own-2"));
    QCOMPARE(model.iconPath(QStringLiteral("30")), QStringLiteral("friend-2"));
    // Friend answers that come meanwhile are kept, and shown once the server is back.
    model.setFriends(friendsOf(QStringLiteral("20:4 30:4")));
    // The answer just given sets 20 to state 4, but the loss still hides it, so the path stays at
    // state 2 until setLost(false).
    QCOMPARE(model.iconPath(QStringLiteral("20")), QStringLiteral("friend-2"));
    model.setLost(false);
    QVERIFY(!model.index(1).data(Qt::ForegroundRole).isValid());
    QCOMPARE(model.iconPath(QStringLiteral("20")), QStringLiteral("friend-4"));
    QCOMPARE(model.iconPath(QStringLiteral("1")), QStringLiteral("own-4"));
}

void TestFriendListModel::oneIconPerState()
{
    // Only two paths exist for this model, one for Online and one for the rest, which matches the
    // two states used below.
    FriendListModel model([](int state, bool) {
        return state == Account::Online ? QStringLiteral(":/Icons/online.png")
                                        : QStringLiteral(":/Icons/offline.png");
    });
    FriendMap friends;
    // Odd numbers get state 1 and even ones state 2, so 101 serves as the online sample below and
    // 100 as the offline one.
    for (int i = 0; i < 50; ++i)
        friends.insert(QString::number(100 + i), { QString(), i % 2 ? 1 : 2 });
    model.setFriends(friends);
    // Every row of a state shares one icon object: cheap to hand out on every paint.
    const qint64 online =
        model.indexOf(QStringLiteral("101")).data(Qt::DecorationRole).value<QIcon>().cacheKey();
    const qint64 offline =
        model.indexOf(QStringLiteral("100")).data(Qt::DecorationRole).value<QIcon>().cacheKey();
    QVERIFY(online != offline);
    // Copies of one QIcon share a cache key, while icons built separately from the same path do
    // not. Equal keys over all 50 rows therefore show that the model reuses its icon for a state
    // instead of loading it again for each row.
    for (int i = 0; i < 50; ++i) {
        const QIcon icon =
            model.indexOf(QString::number(100 + i)).data(Qt::DecorationRole).value<QIcon>();
        QCOMPARE(icon.cacheKey(), i % 2 ? online : offline);
    }
}

void TestFriendListModel::displayName_data()
{
    QTest::addColumn<QString>("remarks");
    QTest::addColumn<QString>("name"); // how 42 is named in tabs, titles, headers and notes
    QTest::addColumn<QString>("row"); // the row's text in the list

    QTest::newRow("remark") << QStringLiteral("Bob") << QStringLiteral("Bob")
                            << QStringLiteral("Bob(42)");
    // Without a remark the row is just "42", not "42(42)".
    QTest::newRow("none") << QString() << QStringLiteral("42") << QStringLiteral("42");
    // White space alone counts as no remark, so both texts fall back to the ID.
    QTest::newRow("white space only")
        << QStringLiteral(" \t\n ") << QStringLiteral("42") << QStringLiteral("42");
    // Outer white space is cut and each inner run, line breaks included, becomes one space, which
    // keeps the name on a single line.
    QTest::newRow("padded, two lines")
        << QStringLiteral("  Bob\n  Smith ") << QStringLiteral("Bob Smith")
        << QStringLiteral("Bob Smith(42)");
    QTest::newRow("a number") << QStringLiteral("7") << QStringLiteral("7")
                              << QStringLiteral("7(42)");
    // A right-to-left override would turn "(42)" and whatever follows the name around.
    QTest::newRow("override kept inside the name")
        << QStringLiteral("Bob\u202Egpj.exe") << QStringLiteral("\u2068Bobgpj.exe\u2069")
        << QStringLiteral("\u2068Bobgpj.exe\u2069(42)");
}

void TestFriendListModel::displayName()
{
    QFETCH(QString, remarks);
    QFETCH(QString, name);
    QFETCH(QString, row);
    const QString ID = QStringLiteral("42");
    QCOMPARE(peerDisplayName(ID, remarks), name);

    FriendListModel model(&iconPath);
    model.setOwn(QStringLiteral("1"), Account::Online);
    FriendMap friends;
    // The friend starts as "Old", a remark that none of the data rows uses. Every row is then a
    // real change, and exactly one dataChanged can be expected below.
    friends.insert(ID, { QStringLiteral("Old"), Account::Online });
    model.setFriends(friends);
    QCOMPARE(model.displayName(ID), QStringLiteral("Old"));

    // A remark changed while the friend is shown: the row says so, with its new name.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    friends[ID].remarks = remarks;
    model.setFriends(friends);
    QCOMPARE(changed.count(), 1);
    const QModelIndex index = model.indexOf(ID);
    // The first argument of dataChanged is the top left index, so this checks that the signal
    // names the friend's row and not the user's own at 0.
    QCOMPARE(changed.at(0).at(0).toModelIndex(), index);
    QCOMPARE(model.displayName(ID), name);
    QCOMPARE(index.data(FriendListModel::NameRole).toString(), name);
    QCOMPARE(index.data().toString(), row);
    // Whatever the name, the ID is a hover away.
    QCOMPARE(index.data(Qt::ToolTipRole).toString(), ID);
    // Anyone not listed is named by the ID; the user too.
    QCOMPARE(model.displayName(QStringLiteral("77")), QStringLiteral("77"));
    QCOMPARE(model.displayName(QStringLiteral("1")), QStringLiteral("1"));
}

// Unread counts belong to IDs, not to rows: they outlive changes to the list and may be set before
// the friend is known.
void TestFriendListModel::unreadFollowsRows()
{
    FriendListModel model(&iconPath);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setOwn(QStringLiteral("1"), Account::Online);
    model.setFriends(friendsOf(QStringLiteral("20:1 30:1")));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    model.setUnread(QStringLiteral("30"), 3);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), model.indexOf(QStringLiteral("30")));
    // The third argument lists the affected roles. Naming UnreadRole alone tells a view that text,
    // icon and state are still good.
    QCOMPARE(
        changed.at(0).at(2).value<QVector<int>>(), QVector<int> { FriendListModel::UnreadRole });
    QCOMPARE(model.indexOf(QStringLiteral("30")).data(FriendListModel::UnreadRole).toInt(), 3);
    QCOMPARE(model.indexOf(QStringLiteral("20")).data(FriendListModel::UnreadRole).toInt(), 0);
    // The same count again is no change.
    model.setUnread(QStringLiteral("30"), 3);
    QCOMPARE(changed.count(), 1);

    // Someone not (yet) a friend: kept for the row that comes, nothing announced now.
    model.setUnread(QStringLiteral("25"), 2);
    QCOMPARE(changed.count(), 1);
    // Inserting 25 pushes 30 from row 2 to row 3; the checks below look rows up by ID again
    // because of that.
    model.setFriends(friendsOf(QStringLiteral("20:1 25:1 30:1")));
    QCOMPARE(model.indexOf(QStringLiteral("25")).data(FriendListModel::UnreadRole).toInt(), 2);
    // Rows moved by the new one keep their own counts.
    QCOMPARE(model.indexOf(QStringLiteral("30")).data(FriendListModel::UnreadRole).toInt(), 3);

    // Start from zero again, so that setFriends() above has no say in the next count.
    changed.clear();
    model.setUnread(QStringLiteral("30"), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model.unread(QStringLiteral("30")), 0);
}

// Icons need a GUI application object, which QTEST_MAIN creates when the test is built with Qt
// Gui.
QTEST_MAIN(TestFriendListModel)
#include "tst_friendlistmodel.moc"

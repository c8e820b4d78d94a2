// End-to-end tests of the account client against the real server on an ephemeral loopback
// port: several users, each with its own transport, as several desktops would be. The test
// functions form one story and run in order; each builds on what the earlier ones did.

#include "account/account.h"
#include "net/serverconnection.h"
#include "serverprocess.h"

#include <QMap>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Drives the account client through blocking helpers that hide its signals: logIn() waits for the
// verify result, run() for the reply carrying its own query ID, and friendList() turns one poll
// into a plain struct. The test class holds the server process and three clients as members, and
// what the slots do to the accounts accumulates on that server. friendsRequestAndAccept() creates
// and logs in the clients that later slots reuse, so slot order matters. restartKeepsEverything()
// finally drops them and checks through fresh clients that the accumulated state is still there.
const QString Alice = QStringLiteral("10001");
const QString Bob = QStringLiteral("10002");
const QString Carol = QStringLiteral("10003");

// One desktop: its own transport and account service.
struct Client {
    explicit Client(const ServerProcess& server)
        : account(&connection)
    {
        connection.setRootServer(server.host(), server.port());
    }
    // Must stay declared before account, which receives its address: members are built in this
    // order and destroyed in reverse, so the transport outlives the service using it.
    ServerConnection connection;
    Account account;
};

Account::VerifyError logIn(Client& client, const QString& id, const QString& password)
{
    // The spy exists before verify() is called, so a result emitted during the call itself is
    // caught too.
    QSignalSpy finished(&client.account, &Account::verifyFinished);
    const bool sent = client.account.verify(id, password);
    // A refusal without a signal becomes NetworkError; if verify() returned false but did emit a
    // result, that result is returned below. Silence for 15 seconds becomes UnknownError.
    if (!sent && finished.isEmpty())
        return Account::NetworkError;
    if (!QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 15000))
        return Account::UnknownError;
    return finished.at(0).at(0).value<Account::VerifyError>();
}

// Runs one operation and waits for its completion signal (matched by query ID); returns the
// signal's arguments, or nothing when the operation was refused or failed.
template<typename Signal>
QList<QVariant> run(Client& client, Signal signal, const std::function<bool(int&)>& operation)
{
    // Both spies are attached before the operation starts, so a reply cannot slip past between
    // sending and waiting.
    QSignalSpy done(&client.account, signal);
    QSignalSpy failed(&client.account, &Account::queryError);
    // Filled in by the operation through its reference parameter; the matching below relies on the
    // signals carrying the same number as their first argument.
    int queryID = 0;
    if (!operation(queryID))
        return {};
    // Replies to other queries are passed over: with queryID 7 and recorded IDs 5 and 7, only the
    // second counts.
    auto mine = [&](const QSignalSpy& spy) {
        for (const QList<QVariant>& args : spy) {
            if (args.at(0).toInt() == queryID)
                return true;
        }
        return false;
    };
    // Watching the failure signal as well ends the wait at once on an error instead of after the
    // full 15 seconds. The second check of done then turns an error or a timeout into an empty
    // list.
    if (!QTest::qWaitFor([&]() { return mine(done) || mine(failed); }, 15000) || !mine(done))
        return {};
    for (const QList<QVariant>& args : qAsConst(done)) {
        if (args.at(0).toInt() == queryID)
            return args;
    }
    return {};
}

// Refusal, error, timeout and a reply whose flag is false all give false here. The size check
// comes first because run() may return an empty list, on which at(1) would be out of range.
bool succeeded(const QList<QVariant>& args)
{
    return args.size() >= 2 && args.at(1).toBool();
}

struct FriendList {
    // Tells a poll that returned no friends from one that got no reply; the lists are empty in
    // both cases.
    bool answered = false;
    QStringList requests;
    QStringList removed;
    // QMap sorts by key, so keys() comes out in ascending ID order and can be compared with a
    // fixed list.
    QMap<QString, int> friends; // ID -> state
};

FriendList friendList(Client& client)
{
    FriendList list;
    // Requests and removals arrive as signals of their own, not in the reply, so they are recorded
    // while run() waits. Only those emitted before it returns are counted.
    QSignalSpy requests(&client.account, &Account::friendRequest);
    QSignalSpy removed(&client.account, &Account::friendRemoved);
    const QList<QVariant> args = run(client, &Account::queryFriendListFinished,
        [&](int& queryID) { return client.account.queryFriendList(queryID); });
    if (args.isEmpty())
        return list;
    list.answered = true;
    for (const QList<QVariant>& r : qAsConst(requests))
        list.requests.append(r.at(0).toString());
    for (const QList<QVariant>& r : qAsConst(removed))
        list.removed.append(r.at(0).toString());
    const auto entries = args.at(1).value<QList<Account::AccountListEntry>>();
    for (const Account::AccountListEntry& e : entries)
        list.friends.insert(e.ID, int(e.state));
    return list;
}

} // namespace

// Qt Test runs the private slots in declaration order, so moving one changes the state the
// following ones start from. setState() is not a slot and therefore is not run as a test.
class TestAccountEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void logIn_data();
    void logIn();
    void friendsRequestAndAccept();
    void remarks();
    void offlineMessageReachesFriends();
    void passwordChange();
    void removalShowsOnTheOtherSide();
    void restartKeepsEverything();

private:
    bool setState(Client& client, Account::OnlineState state);

    std::unique_ptr<ServerProcess> server;
    // The clients are null until friendsRequestAndAccept() creates them. A failed check leaves
    // only its own slot and later slots still run, which is why those begin by verifying alice.
    std::unique_ptr<Client> alice;
    std::unique_ptr<Client> bob;
    std::unique_ptr<Client> carol;
};

void TestAccountEndToEnd::initTestCase()
{
    // A skip in initTestCase() skips all the test functions, so a build without the server does
    // not count as a failure.
    if (ServerProcess::binaryPath().isEmpty())
        QSKIP("parlox-server is not built");
    server = std::make_unique<ServerProcess>();
    QVERIFY(server->addUser(Alice, QStringLiteral("alice1")));
    QVERIFY(server->addUser(Bob, QStringLiteral("bob2")));
    QVERIFY(server->addUser(Carol, QStringLiteral("carol3")));
    QVERIFY(server->start());
}

// Clients go before the server they are connected to. Resetting an empty pointer does nothing, so
// this also works after restartKeepsEverything() has already dropped them.
void TestAccountEndToEnd::cleanupTestCase()
{
    alice.reset();
    bob.reset();
    carol.reset();
    server.reset();
}

bool TestAccountEndToEnd::setState(Client& client, Account::OnlineState state)
{
    const QList<QVariant> args = run(client, &Account::setStateFinished,
        [&](int& queryID) { return client.account.setState(state, queryID); });
    // Requires both the server's consent and the client's own record of the new state.
    return succeeded(args) && client.account.state() == state;
}

void TestAccountEndToEnd::logIn_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("error");
    QTest::newRow("right password") << Alice << QStringLiteral("alice1") << int(Account::Ok);
    QTest::newRow("wrong password")
        << Alice << QStringLiteral("alice2") << int(Account::AuthenticationFailed);
    // This password is valid, but for Bob, so the row shows that it is checked against the given
    // ID.
    QTest::newRow("password of another account")
        << Alice << QStringLiteral("bob2") << int(Account::AuthenticationFailed);
    // An unknown ID yields the same error as a wrong password, so the reply does not reveal which
    // accounts exist.
    QTest::newRow("unknown account") << QStringLiteral("99999") << QStringLiteral("alice1")
                                     << int(Account::AuthenticationFailed);
}

void TestAccountEndToEnd::logIn()
{
    QFETCH(QString, id);
    QFETCH(QString, password);
    QFETCH(int, error);
    Client client(*server);
    // The leading :: is needed because the member logIn() hides the helper of the same name.
    QCOMPARE(int(::logIn(client, id, password)), error);
    if (error == Account::Ok) {
        QCOMPARE(client.account.userID(), id);
        QCOMPARE(client.account.sessionID().size(), 16);
        QCOMPARE(client.account.sessionKey().size(), 16);
        // Holds only while this slot runs before friendsRequestAndAccept(), which sets Alice to
        // Online.
        QCOMPARE(client.account.state(), Account::Offline); // a new account's state
    } else {
        QVERIFY(client.account.userID().isEmpty());
        QVERIFY(client.account.sessionID().isEmpty());
    }
}

void TestAccountEndToEnd::friendsRequestAndAccept()
{
    alice = std::make_unique<Client>(*server);
    bob = std::make_unique<Client>(*server);
    carol = std::make_unique<Client>(*server);
    QCOMPARE(::logIn(*alice, Alice, QStringLiteral("alice1")), Account::Ok);
    QCOMPARE(::logIn(*bob, Bob, QStringLiteral("bob2")), Account::Ok);
    QCOMPARE(::logIn(*carol, Carol, QStringLiteral("carol3")), Account::Ok);
    // These two states are what the friend lists are expected to show further down.
    QVERIFY(setState(*alice, Account::Online));
    QVERIFY(setState(*bob, Account::Busy));

    // Alice asks Bob and Carol; both see the requests and nobody is a friend yet.
    for (const QString& id : { Bob, Carol }) {
        QVERIFY(succeeded(run(*alice, &Account::addFriendFinished,
            [&](int& queryID) { return alice->account.addFriend(id, queryID); })));
    }
    FriendList bobs = friendList(*bob);
    QVERIFY(bobs.answered);
    QCOMPARE(bobs.requests, QStringList { Alice });
    QVERIFY(bobs.friends.isEmpty());
    QCOMPARE(friendList(*carol).requests, QStringList { Alice });

    // A request for an account that does not exist fails.
    QVERIFY(!succeeded(run(*alice, &Account::addFriendFinished,
        [&](int& queryID) { return alice->account.addFriend(QStringLiteral("99999"), queryID); })));

    // Accepting is adding back.
    for (Client* client : { bob.get(), carol.get() }) {
        QVERIFY(succeeded(run(*client, &Account::addFriendFinished,
            [&](int& queryID) { return client->account.addFriend(Alice, queryID); })));
    }
    bobs = friendList(*bob);
    QVERIFY(bobs.requests.isEmpty());
    QCOMPARE(bobs.friends.keys(), QStringList { Alice });
    QCOMPARE(bobs.friends.value(Alice), int(Account::Online));

    const FriendList alices = friendList(*alice);
    // Bob's and Carol's acceptances must not come back to Alice as new requests.
    QVERIFY(alices.requests.isEmpty());
    QVERIFY(alices.removed.isEmpty());
    // The outer parentheses keep the comma inside the braces from splitting the macro argument.
    QCOMPARE(alices.friends.keys(), (QStringList { Bob, Carol }));
    QCOMPARE(alices.friends.value(Bob), int(Account::Busy));
}

void TestAccountEndToEnd::remarks()
{
    QVERIFY(alice);
    // The emoji lies outside the Basic Multilingual Plane, so it takes two QChars and four UTF-8
    // bytes, which exercises the text encoding both ways.
    const QString remark = QStringLiteral("Bobby from work \U0001F600");
    QVERIFY(succeeded(run(*alice, &Account::setFriendRemarksFinished,
        [&](int& queryID) { return alice->account.setFriendRemarks(Bob, remark, queryID); })));
    const QList<QVariant> args =
        run(*alice, &Account::queryFriendRemarksFinished, [&](int& queryID) {
            return alice->account.queryFriendRemarks({ Bob, Carol }, queryID);
        });
    QVERIFY(!args.isEmpty());
    // The reply follows the order of the IDs asked for, and Carol, who has no remark, gets an
    // empty string rather than being left out.
    QCOMPARE(args.at(1).value<QList<QString>>(), (QList<QString> { remark, QString() }));

    // Remarks are the owner's own notes: Bob sees none for Alice.
    const QList<QVariant> bobs = run(*bob, &Account::queryFriendRemarksFinished,
        [&](int& queryID) { return bob->account.queryFriendRemarks({ Alice }, queryID); });
    QVERIFY(!bobs.isEmpty());
    QCOMPARE(bobs.at(1).value<QList<QString>>(), QList<QString> { QString() });
}

void TestAccountEndToEnd::offlineMessageReachesFriends()
{
    QVERIFY(alice);
    const QString message = QStringLiteral("At lunch, back at 2 \u2615");
    QVERIFY(succeeded(run(*alice, &Account::setOfflineMsgFinished,
        [&](int& queryID) { return alice->account.setOfflineMsg(message, queryID); })));
    QCOMPARE(alice->account.offlineMsg(), message);

    // Asking through Bob's client shows that the message reached the server, which Alice's local
    // copy above cannot.
    const QList<QVariant> args = run(*bob, &Account::queryFriendInfoFinished,
        [&](int& queryID) { return bob->account.queryFriendInfo(Alice, queryID); });
    QVERIFY(!args.isEmpty());
    const auto infos = args.at(1).value<QList<Account::AccountInfoEntry>>();
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.at(0).ID, Alice);
    QCOMPARE(infos.at(0).offlineMsg, message);
}

void TestAccountEndToEnd::passwordChange()
{
    QVERIFY(alice);
    // A wrong old password is refused.
    QVERIFY(!succeeded(run(*alice, &Account::setPasswordFinished, [&](int& queryID) {
        return alice->account.setPassword(
            QStringLiteral("wrong1"), QStringLiteral("alice9"), queryID);
    })));
    // Succeeding with alice1 also shows that the refused attempt left the password as it was.
    QVERIFY(succeeded(run(*alice, &Account::setPasswordFinished, [&](int& queryID) {
        return alice->account.setPassword(
            QStringLiteral("alice1"), QStringLiteral("alice9"), queryID);
    })));

    // Separate clients try the passwords, so the alice member keeps its session for the next slot.
    Client withNew(*server);
    QCOMPARE(::logIn(withNew, Alice, QStringLiteral("alice9")), Account::Ok);
    Client withOld(*server);
    QCOMPARE(::logIn(withOld, Alice, QStringLiteral("alice1")), Account::AuthenticationFailed);
}

void TestAccountEndToEnd::removalShowsOnTheOtherSide()
{
    QVERIFY(alice);
    QVERIFY(succeeded(run(*alice, &Account::removeFriendFinished,
        [&](int& queryID) { return alice->account.removeFriend(Bob, queryID); })));
    QCOMPARE(friendList(*alice).friends.keys(), QStringList { Carol });

    // Bob is told at every poll until he answers.
    for (int poll = 0; poll < 2; ++poll) {
        const FriendList bobs = friendList(*bob);
        QVERIFY(bobs.answered);
        QCOMPARE(bobs.removed, QStringList { Alice });
        QVERIFY(bobs.friends.isEmpty());
    }
}

void TestAccountEndToEnd::restartKeepsEverything()
{
    QVERIFY(alice);
    alice.reset();
    bob.reset();
    carol.reset();
    QVERIFY(server->restart());

    Client newAlice(*server);
    QCOMPARE(::logIn(newAlice, Alice, QStringLiteral("alice9")), Account::Ok);
    QCOMPARE(newAlice.account.state(), Account::Online); // the state chosen last
    QCOMPARE(newAlice.account.offlineMsg(), QStringLiteral("At lunch, back at 2 \u2615"));
    const FriendList alices = friendList(newAlice);
    QCOMPARE(alices.friends.keys(), QStringList { Carol });
    const QList<QVariant> remarks = run(newAlice, &Account::queryFriendRemarksFinished,
        [&](int& queryID) { return newAlice.account.queryFriendRemarks({ Bob }, queryID); });
    // Bob is no longer on Alice's list, yet her remark about him is still expected: removing a
    // friend does not erase it.
    QVERIFY(!remarks.isEmpty());
    QCOMPARE(remarks.at(1).value<QList<QString>>(),
        QList<QString> { QStringLiteral("Bobby from work \U0001F600") });

    Client newBob(*server);
    QCOMPARE(::logIn(newBob, Bob, QStringLiteral("bob2")), Account::Ok);
    // The removal notice is still pending after the restart, since Bob has not answered it yet.
    QCOMPARE(friendList(newBob).removed, QStringList { Alice });

    // Bob answers the removal by removing Alice too; the notice is gone.
    QVERIFY(succeeded(run(newBob, &Account::removeFriendFinished,
        [&](int& queryID) { return newBob.account.removeFriend(Alice, queryID); })));
    const FriendList answered = friendList(newBob);
    // Checked first because a failed poll would also leave the removed list empty.
    QVERIFY(answered.answered);
    QVERIFY(answered.removed.isEmpty());
}

// Runs the tests under a QCoreApplication, which supplies the event loop the waits need without
// requiring a display.
QTEST_GUILESS_MAIN(TestAccountEndToEnd)
#include "tst_account_e2e.moc"

/*
 * Runs the server as a separate process through ServerProcess and drives it over loopback HTTP and
 * by its command line. httpPost is the transport: each ServerTestClient gets a lambda that
 * forwards its path and body there and returns the reply. Accounts are created before the server
 * starts, and the port is read after each start or restart. Data rows cover the exit codes of the
 * command line.
 */
#include "protocol/listformats.h"
#include "serverprocess.h"
#include "servertestclient.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

namespace {

// One POST through Qt's HTTP client, as the desktop client sends it.
QByteArray httpPost(QNetworkAccessManager& manager, quint16 port, const QByteArray& path,
    const QByteArray& body, int* status = nullptr)
{
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(path))));
    request.setRawHeader("User-agent", "Mozilla/4.0");
    QNetworkReply* reply = manager.post(request, body);
    // The local loop turns the asynchronous post into a blocking call. The reply cannot finish
    // before the loop runs, so connecting after the post misses nothing. After 10 seconds the wait
    // ends anyway; without a response the status is then 0.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    // Deletion is deferred to the event loop, so the body has to be copied out first.
    reply->deleteLater();
    return data;
}

// Splits at every single space and knows no quoting, so an argument cannot itself contain a space.
QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

} // namespace

class TestServerE2E : public QObject {
    Q_OBJECT

private slots:
    void rootQueryNamesTheServer();
    void loginAndFriendsThroughHttp();
    void restartKeepsAccountsAndSessions();
    void commandLine_data();
    void commandLine();
};

void TestServerE2E::rootQueryNamesTheServer()
{
    ServerProcess server;
    QVERIFY(server.start());
    QVERIFY(server.port() != 0);
    QNetworkAccessManager manager;
    int status = 0;
    const QByteArray reply = httpPost(manager, server.port(), "/Root/query/index.php",
        QByteArrayLiteral("ParLoxCQ\x0A\x01"), &status);
    QCOMPARE(status, 200);
    QCOMPARE(reply, QByteArrayLiteral("ParLoxSR\x01\x01") + server.address().toLatin1());
    // Record servers are asked for with kind 2, and the single process names itself for both
    // kinds.
    QCOMPARE(httpPost(manager, server.port(), "/Root/query/index.php",
                 QByteArrayLiteral("ParLoxCQ\x0A\x02")),
        QByteArrayLiteral("ParLoxSR\x01\x01") + server.address().toLatin1());
    QVERIFY(server.stop()); // SIGTERM: a clean exit
}

void TestServerE2E::loginAndFriendsThroughHttp()
{
    ServerProcess server;
    QVERIFY(server.seedDemo());
    QVERIFY(server.seedDemo()); // seeding twice changes nothing
    QVERIFY(server.start());
    QNetworkAccessManager manager;
    const quint16 port = server.port();
    // The lambda holds manager and port by reference, so both must outlive the client.
    ServerTestClient alice([&](const QByteArray& path, const QByteArray& body) {
        return httpPost(manager, port, path, body);
    });
    QVERIFY(alice.login(QStringLiteral("10001"), QStringLiteral("alice1")));
    QCOMPARE(alice.offlineMessage, QStringLiteral("Hi, I am Alice"));
    QByteArray reply;
    QCOMPARE(alice.callFriend(QByteArrayLiteral("\x01\x02"), &reply), 0);
    // The list starts after a two-byte reply header, which mid(2) skips.
    const auto friends = ListFormats::parseIDList(reply.mid(2), "c");
    QCOMPARE(friends.size(), 2);
    QCOMPARE(friends.at(0).ID, QStringLiteral("10002"));
    QCOMPARE(friends.at(1).ID, QStringLiteral("10003"));
    QVERIFY(!ServerTestClient([&](const QByteArray& path, const QByteArray& body) {
        return httpPost(manager, port, path, body);
    }).login(QStringLiteral("10001"), QStringLiteral("wrong")));
    // Nothing secret reaches the log.
    const QByteArray log = server.errorOutput();
    // The session ID is raw bytes, so the log is searched for its hex form.
    QVERIFY(!log.contains(alice.sessionID.toHex()));
    QVERIFY(!log.contains("alice1"));
}

void TestServerE2E::restartKeepsAccountsAndSessions()
{
    ServerProcess server;
    QVERIFY(server.addUser(QStringLiteral("4242"), QStringLiteral("secret7")));
    QVERIFY(server.start());
    QNetworkAccessManager manager;
    // Not const on purpose: the lambda captures the variable itself, so the new value assigned
    // after the restart redirects the existing client without rebuilding it.
    quint16 port = server.port();
    ServerTestClient client([&](const QByteArray& path, const QByteArray& body) {
        return httpPost(manager, port, path, body);
    });
    QVERIFY(client.login(QStringLiteral("4242"), QStringLiteral("secret7")));
    QByteArray reply;
    // Sets state 4, which the second login after the restart must report.
    QCOMPARE(client.callAction(QByteArrayLiteral("\x08\x04"), &reply), 0);
    QCOMPARE(reply, QByteArrayLiteral("\x01\x04"));

    QVERIFY(server.restart());
    port = server.port();
    // Drops kept-alive connections to the process that has ended, so the next post opens a new
    // one.
    manager.clearConnectionCache();
    // The session lives on, and so does the state.
    QCOMPARE(client.callFriend(QByteArrayLiteral("\x01\x02"), &reply), 0);
    QCOMPARE(reply.left(2), QByteArrayLiteral("\x01\x00"));
    ServerTestClient again([&](const QByteArray& path, const QByteArray& body) {
        return httpPost(manager, port, path, body);
    });
    QVERIFY(again.login(QStringLiteral("4242"), QStringLiteral("secret7")));
    QCOMPARE(again.state, 4);
    QVERIFY(server.stop());

    if (!server.usesFile())
        return; // a PostgreSQL database: no file of ours
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(server.databasePath()).constData(), &info), 0);
    // The mask strips the file type bits; 0600 leaves read and write to the owner alone.
    QCOMPARE(int(info.st_mode & 0777), 0600);
}

void TestServerE2E::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    // The password comes from standard input, not from the arguments. Exit code 0 means done, 1 a
    // command that was refused, 2 a command line that cannot be used.
    QTest::newRow("add") << words("user add 77") << QByteArray("pw77\n") << 0;
    QTest::newRow("add existing") << words("user add 10001") << QByteArray("pw\n") << 1;
    QTest::newRow("ID breaking the rule") << words("user add 12a") << QByteArray("pw\n") << 1;
    QTest::newRow("password breaking the rule")
        << words("user add 78") << QByteArray("no spaces allowed\n") << 1;
    QTest::newRow("no password") << words("user add 79") << QByteArray() << 1;
    QTest::newRow("passwd") << words("user passwd 10001") << QByteArray("newpw\n") << 0;
    QTest::newRow("passwd unknown") << words("user passwd 5") << QByteArray("pw\n") << 1;
    QTest::newRow("unknown command") << words("frobnicate") << QByteArray() << 2;
    QTest::newRow("bad listen") << words("serve --listen nowhere") << QByteArray() << 2;
}

void TestServerE2E::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    ServerProcess server;
    // Supplies account 10001, which "add existing" and "passwd" rely on.
    QVERIFY(server.seedDemo());
    QByteArray output;
    // The echo check below drops the newline from the input and skips rows without a password,
    // since any output contains an empty string.
    QCOMPARE(server.runCommand(arguments, input, &output), exitCode);
    // The password is never echoed back.
    if (!input.trimmed().isEmpty())
        QVERIFY(!output.contains(input.trimmed()));
}

QTEST_GUILESS_MAIN(TestServerE2E)
#include "tst_servere2e.moc"

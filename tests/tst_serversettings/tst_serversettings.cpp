// The settings file of "parlox-server serve --config", and what the service manager hears
// from the real server: ready once it listens, still there after SIGHUP, stopping on SIGTERM.
#include "server/servercli.h"
#include "serverprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Checks the settings reader at two levels. The table-driven tests call ServerCli directly and
// compare the arguments a file turns into, or the start of the error message, while the process
// tests run the real server binary on a file in a temporary directory and judge it by its output,
// exit code and notifications. Each test makes its own directory and file through write(), so no
// state passes from one test to another. The process tests listen on port 0, so the system picks a
// free port and parallel runs do not collide.
class TestServerSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readFile_data();
    void readFile();
    void everyOptionOfServeIsASetting();
    void commandLineWinsOverTheFile();
    void serviceManagerHearsTheServer();

private:
    static QString write(const QTemporaryDir& dir, const QByteArray& content);
};

// A skip raised here, before the first test, skips the whole class and not just one function.
void TestServerSettings::initTestCase()
{
    if (!ServerProcess::postgresTestDatabase().isEmpty())
        QSKIP("The settings file and the service protocol do not depend on the store");
}

// Truncation lets a test call this twice on one directory: the second content replaces the first
// under the same path. The file is closed when the function returns, so a server started
// afterwards reads it complete. A null string reports failure.
QString TestServerSettings::write(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath(QStringLiteral("parlox-server.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0)
        return QString();
    return path;
}

void TestServerSettings::readFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("arguments");
    // Begins with ":line:" because readFile() puts the file's path in front of it and compares the
    // start of the message.
    QTest::addColumn<QString>("error"); // a part of the message; empty: accepted

    QTest::newRow("empty") << QByteArray() << QStringList() << QString();
    // The value must lose its trailing spaces and the carriage return too, and the commented-out
    // listen must yield no argument.
    QTest::newRow("comments, blank lines and spaces")
        << QByteArray("# the database\n\n  db  =  /var/lib/x.db  \r\n#listen = 1.2.3.4:5\n")
        << QStringList { QStringLiteral("--db=/var/lib/x.db") } << QString();
    // Only the first equals sign separates name from value: the one in "?host=" stays part of the
    // database location. Arguments keep the order of the lines.
    QTest::newRow("file order") << QByteArray(
        "listen = [::1]:8080\ndb = postgresql:///parlox?host=/run/postgresql\n")
                                << QStringList { QStringLiteral("--listen=[::1]:8080"),
                                       QStringLiteral(
                                           "--db=postgresql:///parlox?host=/run/postgresql") }
                                << QString();
    // A switch becomes a bare option with no "=value", and the capital in "Yes" does not matter.
    QTest::newRow("switch on") << QByteArray("reuse-port = Yes\n")
                               << QStringList { QStringLiteral("--reuse-port") } << QString();
    // Off is valid but yields no argument at all, hence an empty list together with an empty
    // error.
    QTest::newRow("switch off") << QByteArray("reuse-port = off\n") << QStringList() << QString();
    QTest::newRow("switch neither") << QByteArray("reuse-port = maybe\n") << QStringList()
                                    << QStringLiteral(":1: \"reuse-port\" takes yes or no");
    // Line numbers count from 1, and a valid first line does not hide the error on the second.
    QTest::newRow("unknown name") << QByteArray("db = x\nport = 8080\n") << QStringList()
                                  << QStringLiteral(":2: unknown setting \"port\"");
    QTest::newRow("config cannot name a config")
        << QByteArray("config = /etc/other.conf\n") << QStringList()
        << QStringLiteral(":1: unknown setting \"config\"");
    QTest::newRow("twice") << QByteArray("db = a\ndb = b\n") << QStringList()
                           << QStringLiteral(":2: \"db\" is set twice");
    QTest::newRow("no equals sign") << QByteArray("db /var/lib/x.db\n") << QStringList()
                                    << QStringLiteral(":1: not a \"name = value\" line");
    QTest::newRow("no value") << QByteArray("max-connections =\n") << QStringList()
                              << QStringLiteral(":1: \"max-connections\" has no value");
}

void TestServerSettings::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = write(dir, content);
    QVERIFY(!path.isEmpty());
    QStringList read;
    QString message;
    const bool ok = ServerCli::readSettingsFile(path, &read, &message);
    if (error.isEmpty()) {
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(read, arguments);
    } else {
        // What was read before the error is not compared, so the test promises nothing about the
        // list after a failure.
        QVERIFY(!ok);
        QVERIFY2(message.startsWith(path + error), qPrintable(message));
    }
}

void TestServerSettings::everyOptionOfServeIsASetting()
{
    // The settings file is the service's only way to set them.
    const QStringList expected { QStringLiteral("db"), QStringLiteral("listen"),
        QStringLiteral("public-name"), QStringLiteral("max-connections"),
        QStringLiteral("max-connections-per-address"), QStringLiteral("listen-backlog"),
        QStringLiteral("max-sessions-per-account"), QStringLiteral("reuse-port"),
        QStringLiteral("max-header-bytes"), QStringLiteral("max-body-bytes"),
        QStringLiteral("idle-timeout"), QStringLiteral("request-timeout"),
        QStringLiteral("max-message-bytes") };
    // Both lists are sorted, so order is free, but a setting added, removed or renamed in the
    // server fails here until the expected list follows.
    QStringList names = ServerCli::settingNames();
    names.sort();
    QStringList sorted = expected;
    sorted.sort();
    QCOMPARE(names, sorted);
}

void TestServerSettings::commandLineWinsOverTheFile()
{
    // A file whose listen address is invalid, overridden on the command line: the server
    // starts, so the file's value was never used; a file error stops it with status 2.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("parlox.db"));
    const QString path = write(dir, "db = " + db.toUtf8() + "\nlisten = nowhere\n");
    QProcess server;
    server.start(ServerProcess::binaryPath(),
        { QStringLiteral("serve"), QStringLiteral("--config"), path, QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1:0") });
    QVERIFY(server.waitForStarted());
    QByteArray output;
    // The macro evaluates its expression repeatedly and each read empties the pipe, so the pieces
    // are gathered in output; a line arriving in two parts still matches.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += server.readAllStandardOutput()).startsWith("listening on 127.0.0.1:"), 15000);
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);

    write(dir, "db = " + db.toUtf8() + "\nlisten 127.0.0.1:0\n");
    QProcess broken;
    broken.start(
        ServerProcess::binaryPath(), { QStringLiteral("serve"), QStringLiteral("--config"), path });
    QVERIFY(broken.waitForFinished(10000));
    QCOMPARE(broken.exitCode(), 2);
    QVERIFY(broken.readAllStandardError().contains(":2: not a \"name = value\" line"));
}

void TestServerSettings::serviceManagerHearsTheServer()
{
    // The service manager's side of the notification socket: a datagram socket of our own.
    QTemporaryDir dir;
    const QString socketPath = dir.filePath(QStringLiteral("notify"));
    // Non-blocking, so that the read loop below ends when the queue is empty instead of hanging
    // the test. Datagrams keep their boundaries: one recv is one notification.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    // Strictly smaller, which leaves room for the terminating zero that the zeroed structure
    // already holds.
    QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
    memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // Bound before the server starts, since the socket must exist by the time the first
    // notification is sent.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    QStringList heard;
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, this, [fd, &heard] {
        char buffer[512];
        ssize_t n;
        // Takes everything queued in one activation, as several notifications may be waiting by
        // then.
        while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
            heard << QString::fromUtf8(buffer, int(n));
    });

    const QString db = dir.filePath(QStringLiteral("parlox.db"));
    const QString path = write(dir, "db = " + db.toUtf8() + "\nlisten = 127.0.0.1:0\n");
    QProcess server;
    // A copy of the test's own environment with one variable added, so the server keeps whatever
    // else it needs to run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), socketPath);
    server.setProcessEnvironment(environment);
    server.start(
        ServerProcess::binaryPath(), { QStringLiteral("serve"), QStringLiteral("--config"), path });
    QVERIFY(server.waitForStarted());
    // The notifier fires only while events are processed, which this waiting macro does.
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 1, 15000);
    const QByteArray listening = server.readAllStandardOutput().trimmed();
    QVERIFY(listening.startsWith("listening on 127.0.0.1:"));
    // Ready comes with the address, once the port is open.
    QCOMPARE(heard.at(0), QStringLiteral("READY=1\nSTATUS=") + QString::fromUtf8(listening));

    // A reload re-reads the file and keeps serving.
    ::kill(pid_t(server.processId()), SIGHUP);
    // Two more messages make three: the start of the reload and its end.
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 3, 10000);
    QCOMPARE(heard.at(1), QStringLiteral("RELOADING=1"));
    QCOMPARE(heard.at(2), QStringLiteral("READY=1"));
    QCOMPARE(server.state(), QProcess::Running);
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT(
        (log += server.readAllStandardError()).contains("is unchanged"), 10000);

    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    // waitForFinished() does not run the test's event loop, so the last datagram may still sit in
    // the socket after the server has gone; it is collected here.
    QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 4, 5000);
    QCOMPARE(heard.at(3), QStringLiteral("STOPPING=1"));
    ::close(fd);
}

// No display is needed, but the socket notifier does need the application object this creates.
QTEST_GUILESS_MAIN(TestServerSettings)
#include "tst_serversettings.moc"

#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The real parlox-server binary, for end-to-end tests: serves on an ephemeral loopback port
// with a database in a temporary directory, and stops (SIGTERM) when destroyed.
//
//   ServerProcess server;
//   QVERIFY(server.addUser("10001", "pw"));   // works before and after start()
//   QVERIFY(server.start());
//   connection.setRootServer(server.host(), server.port());
//
// The root query of this server names the server itself ("127.0.0.1:<port>"), so a client
// that honours the port in a server name reaches the account server too.
class ServerProcess {
public:
    // Empty path: a fresh database in a temporary directory that lives as long as this, or,
    // when the environment variable PARLOX_TEST_DB names a PostgreSQL database
    // (postgresql://...), a fresh schema in that database. A path may also be such a URL.
    explicit ServerProcess(const QString& databasePath = QString());
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts "serve" on 127.0.0.1:0 (or the port of the previous start, for a restart that
    // clients must find again) and waits for the "listening on" line.
    bool start(const QStringList& extraArguments = QStringList(), int timeoutMs = 15000);
    // SIGTERM, then waits for a clean exit; true when it exited with code 0.
    bool stop(int timeoutMs = 10000);
    // Stops and starts again on the same port with the same database.
    bool restart();
    // The port of the next start() (0: a free one); for processes that share one port.
    void setPort(quint16 port) { m_port = port; }
    // SIGKILL, as a crash would end it: nothing is flushed or closed. start() runs it again
    // on the same port.
    void kill();
    // The server's process ID while it runs (0 otherwise), for a crash from another thread.
    qint64 processId() const;
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString address() const; // "127.0.0.1:<port>"
    QString databasePath() const { return m_databasePath; } // a file path or a URL
    // False when the database is a PostgreSQL one (no file to look at).
    bool usesFile() const;
    // PARLOX_TEST_DB when it names a PostgreSQL database, else empty.
    static QString postgresTestDatabase();

    // Account commands through the binary (the password goes in on standard input).
    bool addUser(const QString& id, const QString& password);
    bool setPassword(const QString& id, const QString& password);
    // The demo accounts of server/README.md, all friends of each other.
    bool seedDemo();

    // Runs the binary with the arguments (--db is added) and returns its exit code, or -1
    // when it could not run. Output is standard output and error together.
    int runCommand(const QStringList& arguments, const QByteArray& input = QByteArray(),
        QByteArray* output = nullptr);

    // What the running (or last) server wrote to standard error.
    QByteArray errorOutput();

    static QString binaryPath();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_databasePath;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stderr;
    quint16 m_port = 0;
};

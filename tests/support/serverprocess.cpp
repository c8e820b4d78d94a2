/*
 * Runs the server binary as a child process and keeps what a test needs across its runs: the
 * database location, the port and the collected standard error. The constructor fixes the
 * location, start() launches "serve" on it and learns the port from standard output, and stop() or
 * kill() end the process. The learned port feeds the next start(), so a restart comes back at the
 * same address. Account commands run as separate short-lived processes on the same database.
 */
#include "serverprocess.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

ServerProcess::ServerProcess(const QString& databasePath)
{
    const QString shared = postgresTestDatabase();
    // An explicit path wins over the environment. The schema is added as a query parameter: a URL
    // without "?" gets "?schema=s_..." and one that already has parameters gets "&schema=s_...".
    // The zero-padded hex digits keep the name at a fixed length.
    if (databasePath.isEmpty() && !shared.isEmpty()) {
        // A schema of its own in the run's PostgreSQL database: a fresh database for this
        // server (and for every server started on the same location, as in a restart).
        m_databasePath = shared
            + (shared.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
            + QStringLiteral("schema=s_%1_%2")
                  .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
                  .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    } else if (databasePath.isEmpty()) {
        m_dir = std::make_unique<QTemporaryDir>();
        m_databasePath = m_dir->filePath(QStringLiteral("server.db"));
    } else {
        m_databasePath = databasePath;
    }
}

ServerProcess::~ServerProcess()
{
    // Runs before the members are destroyed, so the server has ended by the time m_dir removes the
    // directory holding its database.
    stop();
}

QString ServerProcess::postgresTestDatabase()
{
    const QString url = QString::fromLocal8Bit(qgetenv("PARLOX_TEST_DB"));
    // A value with any other prefix counts as unset, and the constructor then falls back to a
    // temporary file.
    return url.startsWith(QLatin1String("postgresql:"))
            || url.startsWith(QLatin1String("postgres:"))
        ? url
        : QString();
}

bool ServerProcess::usesFile() const
{
    return !m_databasePath.startsWith(QLatin1String("postgresql:"))
        && !m_databasePath.startsWith(QLatin1String("postgres:"));
}

QString ServerProcess::binaryPath()
{
    // The environment variable overrides the path compiled in. With neither, the result is empty
    // and start() refuses to run.
    const QByteArray fromEnvironment = qgetenv("PARLOX_SERVER_BINARY");
    if (!fromEnvironment.isEmpty())
        return QString::fromLocal8Bit(fromEnvironment);
#ifdef PARLOX_SERVER_BINARY
    return QStringLiteral(PARLOX_SERVER_BINARY);
#else
    return QString();
#endif
}

QString ServerProcess::address() const
{
    return QStringLiteral("%1:%2").arg(host()).arg(m_port);
}

bool ServerProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

bool ServerProcess::start(const QStringList& extraArguments, int timeoutMs)
{
    // A running server is left as it is, so extraArguments have no effect in that case.
    if (isRunning())
        return true;
    const QString binary = binaryPath();
    if (binary.isEmpty() || !QFileInfo(binary).isExecutable()) {
        qWarning("ServerProcess: no server binary at \"%s\"", qPrintable(binary));
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_stderr.clear();
    QProcess* process = m_process.get();
    // With the process as context object, the connection ends together with it.
    QObject::connect(process, &QProcess::readyReadStandardError, process,
        [this, process] { m_stderr.append(process->readAllStandardError()); });
    QStringList arguments { QStringLiteral("serve"), QStringLiteral("--db"), m_databasePath,
        QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port) };
    arguments += extraArguments;
    process->start(binary, arguments);
    if (!process->waitForStarted(timeoutMs)) {
        qWarning("ServerProcess: cannot start %s", qPrintable(binary));
        m_process.reset();
        return false;
    }
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    const QByteArray marker = QByteArrayLiteral("listening on ");
    while (timer.elapsed() < timeoutMs) {
        out += process->readAllStandardOutput();
        const int at = out.indexOf(marker);
        const int end = at < 0 ? -1 : out.indexOf('\n', at);
        if (end >= 0) {
            const QByteArray where =
                out.mid(at + marker.size(), end - at - marker.size()).trimmed();
            bool ok = false;
            const uint port = where.mid(where.lastIndexOf(':') + 1).toUInt(&ok);
            if (!ok || port == 0 || port > 65535)
                break;
            m_port = quint16(port);
            return true;
        }
        // A server that exits early ends the wait here instead of using up the whole timeout.
        if (process->state() != QProcess::Running)
            break;
        process->waitForReadyRead(100);
    }
    qWarning("ServerProcess: the server did not start listening: %s", errorOutput().constData());
    stop();
    return false;
}

bool ServerProcess::stop(int timeoutMs)
{
    if (!m_process)
        return false;
    bool clean = false;
    // Only an exit that follows this SIGTERM can count as clean. A server that had already ended
    // by itself gives false, whatever its exit code.
    if (m_process->state() == QProcess::Running) {
        m_process->terminate(); // SIGTERM
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(timeoutMs);
        } else {
            clean = m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
        }
    }
    // The remaining output has to be taken before reset() destroys the process object;
    // errorOutput() still returns it afterwards.
    m_stderr.append(m_process->readAllStandardError());
    m_process.reset();
    return clean;
}

qint64 ServerProcess::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

void ServerProcess::kill()
{
    if (!m_process)
        return;
    m_process->kill(); // SIGKILL
    // Waits until the process is gone, so that a following start() does not compete with it for
    // the port.
    m_process->waitForFinished(10000);
    m_stderr.append(m_process->readAllStandardError());
    m_process.reset();
}

bool ServerProcess::restart()
{
    // The result is ignored, so a server that has already died is started again too. Extra
    // arguments of the earlier start() are not repeated.
    stop();
    return start();
}

QByteArray ServerProcess::errorOutput()
{
    if (m_process)
        m_stderr.append(m_process->readAllStandardError());
    return m_stderr;
}

int ServerProcess::runCommand(
    const QStringList& arguments, const QByteArray& input, QByteArray* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(binaryPath(), arguments + QStringList { QStringLiteral("--db"), m_databasePath });
    if (!process.waitForStarted(10000))
        return -1;
    process.write(input);
    // Ends standard input after the pending data, so a command that reads to the end of it does
    // not hang.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // Filled for a crashed command as well, but left untouched when the command could not start or
    // timed out.
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool ServerProcess::addUser(const QString& id, const QString& password)
{
    return runCommand(
               { QStringLiteral("user"), QStringLiteral("add"), id }, password.toLatin1() + '\n')
        == 0;
}

bool ServerProcess::setPassword(const QString& id, const QString& password)
{
    return runCommand(
               { QStringLiteral("user"), QStringLiteral("passwd"), id }, password.toLatin1() + '\n')
        == 0;
}

bool ServerProcess::seedDemo()
{
    return runCommand({ QStringLiteral("demo-seed") }) == 0;
}

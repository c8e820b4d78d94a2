/*
 * Runs the server's command line: it parses the arguments, picks a command and returns the process
 * exit code. run() parses first, then fills gaps from a settings file for serve, or takes just the
 * database path from it for other commands. The account and seeding commands open the store, write
 * to it and finish. serve() copies the parsed values into ServerOptions, starts the server, hooks
 * up signals and stays in the event loop until it is told to quit. One option table feeds both the
 * parser and the settings file, so a file line becomes the same "--name=value" text as an
 * argument.
 */
#include "server/servercli.h"

#include "crypto/encryptor.h"
#include "server/accountrules.h"
#include "server/parloxserver.h"
#include "server/recordhandler.h"
#include "server/serverlog.h"
#include "server/storefactory.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace ServerCli {

namespace {

// A connected socket pair once serve() has made it: onSignal() writes to [0] and the notifier in
// the event loop reads from [1]. It is global because a signal handler receives nothing but the
// signal number.
int signalPipe[2] = { -1, -1 };

// The byte names the signal: the handler may do nothing more than write it.
void onSignal(int signal)
{
    // Whatever is not SIGHUP becomes 'q' and ends the server, so a further signal hooked up in
    // serve() would quit too unless it gets a byte of its own here.
    const char byte = signal == SIGHUP ? 'h' : 'q';
    (void)!::write(signalPipe[0], &byte, 1);
}

void printErr(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void printOut(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Standard output is block-buffered when it is a pipe or a file. Without the flush, the
    // "listening on" line would sit in the buffer while serve() is in its event loop.
    std::fflush(stdout);
}

const char usageText[] =
    "usage:\n"
    "  parlox-server serve [--config FILE] --db PATH [--listen ADDR:PORT]\n"
    "                      [--public-name HOST:PORT]\n"
    "                      [--max-connections N] [--max-header-bytes N]\n"
    "                      [--max-body-bytes N] [--idle-timeout SECONDS]\n"
    "                      [--request-timeout SECONDS] [--max-message-bytes N]\n"
    "                      [--max-connections-per-address N] [--listen-backlog N]\n"
    "                      [--max-sessions-per-account N] [--reuse-port]\n"
    "  parlox-server user add ID --db PATH | --config FILE\n"
    "  parlox-server user passwd ID --db PATH | --config FILE\n"
    "  parlox-server demo-seed --db PATH | --config FILE\n"
    "  parlox-server notice ID --db PATH     (a notice from account 10000; text on stdin)\n"
    "PATH is an SQLite file, or a PostgreSQL database: postgresql://user@host:port/dbname\n"
    "or postgresql:///dbname?host=/socket/folder (the password from PGPASSWORD or ~/.pgpass).\n"
    "FILE holds the options of serve as \"name = value\" lines; options given on the\n"
    "command line win. Passwords are read from standard input, or prompted for on a terminal.";

// Returns 2 so that callers can write "return usage(...)". This keeps a wrong command line apart
// from a command that was understood but failed, which returns 1.
int usage(const QString& problem = QString())
{
    if (!problem.isEmpty())
        printErr(QStringLiteral("parlox-server: %1").arg(problem));
    printErr(QLatin1String(usageText));
    return 2;
}

// One line from a pipe, or twice without echo from a terminal.
bool readPassword(const QString& id, QString* password)
{
    // Reads up to a newline or the end of input, without either in the result. It gives up when a
    // byte follows the first 1025, so endless input cannot grow the buffer.
    auto readLine = [](QByteArray* line) {
        line->clear();
        int c;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            if (line->size() > 1024)
                return false;
            line->append(char(c));
        }
        // Input with CRLF line ends would otherwise leave a carriage return at the end of the
        // password.
        if (line->endsWith('\r'))
            line->chop(1);
        // A last line without a newline still counts, and so does an empty line ended by one,
        // which leaves the caller to judge an empty password. Just the end of input with nothing
        // before it is a failure.
        return c != EOF || !line->isEmpty();
    };
    QByteArray first;
    // Input from a pipe is taken as it is, with no prompt and no repetition, so scripts supply the
    // password once.
    if (!::isatty(STDIN_FILENO)) {
        if (!readLine(&first))
            return false;
        *password = QString::fromLatin1(first);
        return true;
    }
    // The old terminal settings are kept whole and put back after both reads. The code between the
    // two tcsetattr calls must not return early, or the user's shell would be left without echo.
    termios saved;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return false;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    QByteArray second;
    std::fprintf(stderr, "Password for %s: ", id.toLocal8Bit().constData());
    std::fflush(stderr);
    // After a failed first read the && skips the second one, but control still runs on to the call
    // that restores the terminal.
    bool ok = readLine(&first);
    std::fprintf(stderr, "\nRepeat the password: ");
    std::fflush(stderr);
    ok = ok && readLine(&second);
    std::fprintf(stderr, "\n");
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Compared only when both reads worked; otherwise the result is the plain failure, without a
    // message about differing passwords.
    if (ok && first != second) {
        printErr(QStringLiteral("parlox-server: the passwords differ"));
        return false;
    }
    *password = QString::fromLatin1(first);
    return ok;
}

// Prints the reason itself when it returns null, so callers just return 1. The caller owns the
// store, which is closed when the pointer goes out of scope.
std::unique_ptr<Store> openDatabase(const QString& path)
{
    if (path.isEmpty()) {
        printErr(QStringLiteral("parlox-server: --db PATH is required"));
        return nullptr;
    }
    QString error;
    std::unique_ptr<Store> store = openStore(path, &error);
    if (!store)
        printErr(QStringLiteral("parlox-server: cannot open the database %1: %2")
                     .arg(storeDisplayName(path), error));
    return store;
}

// Builds a complete record for "user add" and demoSeed(). The storage key is drawn at random here,
// once per new account; "user passwd" does not come through here and so hands the store a new
// verifier but no new key. The creation time is in milliseconds since the Unix epoch.
AccountRecord newAccount(const QString& id, const QString& password)
{
    AccountRecord account;
    account.id = id;
    account.verifier = Encryptor::sha256(password.toLatin1());
    account.storageKey = Encryptor::randomBytes(16);
    account.created = QDateTime::currentMSecsSinceEpoch();
    return account;
}

// The one spelling of a number: digits without a leading zero, and not zero itself.
bool isCanonicalID(const QString& id)
{
    // The order matters: isValidID() has to reject an empty string before at(0) looks at its first
    // character. "10002" passes, while "010002" and "0" do not.
    return AccountRules::isValidID(id) && id.at(0) != QLatin1Char('0');
}

// Checks from cheap to costly: the form of the arguments, then the ID, then whether the account
// exists, and only then asks for the password. Nobody types a password for a command that could
// not succeed anyway. The exit code is 2 for a malformed command and 1 for a refusal or a store
// failure.
int userCommand(const QStringList& positional, const QString& dbPath)
{
    // The command word itself is counted: "user", the action and the ID.
    if (positional.size() != 3)
        return usage(QStringLiteral("user needs an action and an ID"));
    const QString& action = positional.at(1);
    const QString& id = positional.at(2);
    if (action != QLatin1String("add") && action != QLatin1String("passwd"))
        return usage(QStringLiteral("unknown user action \"%1\"").arg(action));
    if (!AccountRules::isValidID(id)) {
        printErr(QStringLiteral("parlox-server: an account ID is 1 to 8 decimal digits"));
        return 1;
    }
    // "010002" and "10002" would be two accounts that users cannot tell apart. An account
    // made that way by an older server can still get a new password.
    if (action == QLatin1String("add") && !isCanonicalID(id)) {
        printErr(QStringLiteral("parlox-server: an account ID is a number without leading zeros "
                                "(%1 is not)")
                     .arg(id));
        return 1;
    }
    const std::unique_ptr<Store> opened = openDatabase(dbPath);
    if (!opened)
        return 1;
    Store& store = *opened;
    // The two actions need opposite answers: add refuses an ID that exists, passwd one that does
    // not.
    const bool exists = store.accountExists(id);
    if (action == QLatin1String("add") && exists) {
        printErr(QStringLiteral("parlox-server: account %1 exists already").arg(id));
        return 1;
    }
    if (action == QLatin1String("passwd") && !exists) {
        printErr(QStringLiteral("parlox-server: there is no account %1").arg(id));
        return 1;
    }
    QString password;
    if (!readPassword(id, &password)) {
        printErr(QStringLiteral("parlox-server: no password given"));
        return 1;
    }
    if (!AccountRules::isValidPassword(password)) {
        printErr(QStringLiteral("parlox-server: a password is 1 to 16 ASCII letters or digits"));
        return 1;
    }
    if (action == QLatin1String("add")) {
        if (!store.createAccount(newAccount(id, password))) {
            printErr(QStringLiteral("parlox-server: cannot add account %1: %2")
                         .arg(id, store.lastError()));
            return 1;
        }
        printOut(QStringLiteral("added account %1").arg(id));
        return 0;
    }
    // The new verifier and the removal of the sessions belong to one transaction. The && chain
    // reaches commit() only when both steps worked, so a new password is not committed while old
    // sessions remain. Deleting zero sessions is a success; a negative count is a failure.
    Transaction t(&store);
    // A new password ends every session made with the old one.
    const bool changed = store.setVerifier(id, Encryptor::sha256(password.toLatin1()))
        && store.deleteOtherSessions(id, QByteArray()) >= 0 && t.commit();
    if (!changed) {
        printErr(
            QStringLiteral("parlox-server: cannot change the password: %1").arg(store.lastError()));
        return 1;
    }
    printOut(QStringLiteral("changed the password of account %1").arg(id));
    return 0;
}

// Can be run again on a database that was seeded before: accounts that exist are left alone, and
// just the absent ones are created. Accounts and friendships share one transaction, so a failure
// in either stops the commit.
int demoSeed(const QString& dbPath)
{
    const std::unique_ptr<Store> opened = openDatabase(dbPath);
    if (!opened)
        return 1;
    Store& store = *opened;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QList<DemoAccount> accounts = demoAccounts();
    Transaction t(&store);
    bool ok = t.isActive();
    for (const DemoAccount& demo : accounts) {
        const QString id = QString::fromLatin1(demo.id);
        if (store.accountExists(id))
            continue; // keeps whatever was changed since the last seeding
        AccountRecord account = newAccount(id, QString::fromLatin1(demo.password));
        account.offlineMessage = QString::fromUtf8(demo.offlineMessage);
        // Once ok is false the && skips further writes; the error is reported after the loops.
        ok = ok && store.createAccount(account);
    }
    // Starting j after i visits each pair once and never pairs an account with itself. Three
    // accounts give (0,1), (0,2) and (1,2). The pairs of accounts skipped above are passed to the
    // store again as well.
    for (int i = 0; i < accounts.size(); ++i) {
        for (int j = i + 1; j < accounts.size(); ++j)
            ok = ok
                && store.addFriendship(QString::fromLatin1(accounts.at(i).id),
                    QString::fromLatin1(accounts.at(j).id), now);
    }
    if (!ok || !t.commit()) {
        printErr(QStringLiteral("parlox-server: seeding failed: %1").arg(store.lastError()));
        return 1;
    }
    printOut(QStringLiteral("demo accounts ready"));
    return 0;
}

// Server names travel as ASCII between NUL separators.
bool isPrintableAscii(const QString& text)
{
    // An empty text passes, which is what lets serve() run without --public-name. The loop also
    // refuses the space, since its lower bound 0x20 is itself excluded.
    if (text.size() > 255)
        return false;
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    }
    return true;
}

// Returns true and leaves *value alone when the option is absent, so the caller's default stands.
// False means that the text is not a whole number that fits 64 bits, or lies below the minimum;
// *value is then unchanged too.
bool positiveNumber(
    const QCommandLineParser& parser, const QString& name, qint64 minimum, qint64* value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const qint64 parsed = parser.value(name).toLongLong(&ok);
    if (!ok || parsed < minimum)
        return false;
    *value = parsed;
    return true;
}

// What SIGHUP does: the log goes to standard error (the journal under a service manager),
// so there is no file to reopen; the settings file is read again and every setting that now
// differs is named, to take effect at the next start (listeners and stores are not swapped
// under running connections).
void rereadSettings(const QString& configPath, const QStringList& running)
{
    // Tells the service manager that a reload is under way. The matching READY=1 at the end has to
    // follow on every path, so the function has no early return, not even for an unreadable file.
    notifyServiceManager("RELOADING=1");
    ServerLog::flushRepeats();
    if (!configPath.isEmpty()) {
        QStringList now;
        QString error;
        if (!readSettingsFile(configPath, &now, &error)) {
            ServerLog::error(QStringLiteral("SIGHUP: %1; the running settings stay").arg(error));
        } else {
            QStringList changed;
            for (const QString& name : settingNames()) {
                const QString prefix = QStringLiteral("--%1").arg(name);
                // Finds the argument for one setting in a list made by readSettingsFile(). The "="
                // is part of the comparison because names can begin alike: "--max-connections"
                // must not match "--max-connections-per-address=5".
                auto valueIn = [&prefix](const QStringList& list) {
                    for (const QString& argument : list) {
                        if (argument == prefix || argument.startsWith(prefix + QLatin1Char('=')))
                            return argument;
                    }
                    return QString();
                };
                // A setting absent from a list yields an empty string, so adding or removing a
                // line counts as a change. "reuse-port = no" equals having no such line, as
                // neither produces an argument. The comparison is with the file as read at the
                // start, so a change is named again at each SIGHUP until the restart.
                if (valueIn(now) != valueIn(running))
                    changed << name;
            }
            ServerLog::info(changed.isEmpty()
                    ? QStringLiteral("SIGHUP: the settings file %1 is unchanged").arg(configPath)
                    : QStringLiteral("SIGHUP: changed in %1: %2; they take effect at the next "
                                     "start")
                          .arg(configPath, changed.join(QStringLiteral(", "))));
        }
    }
    notifyServiceManager("READY=1");
}

// Returns 2 for a bad option, 1 when the server cannot start, and otherwise the exit code of the
// event loop. fileSettings is the file's content as merged at the start; it is kept for comparison
// on SIGHUP.
int serve(const QCommandLineParser& parser, const QStringList& fileSettings)
{
    ServerOptions options;
    options.databasePath = parser.value(QStringLiteral("db"));
    if (options.databasePath.isEmpty())
        return usage(QStringLiteral("--db PATH is required"));
    if (parser.isSet(QStringLiteral("listen"))
        && !parseListen(parser.value(QStringLiteral("listen")), &options.address, &options.port))
        return usage(QStringLiteral("--listen takes ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:0"));
    options.publicName = parser.value(QStringLiteral("public-name"));
    if (!isPrintableAscii(options.publicName))
        return usage(QStringLiteral("--public-name takes HOST:PORT"));

    // The limits start from their defaults and are held in 64 bits, so that a large number can be
    // parsed and capped before it is narrowed to int. The timeouts are turned into seconds here
    // because the options are given in seconds.
    qint64 connections = options.limits.maxConnections;
    qint64 headerBytes = options.limits.maxHeaderBytes;
    qint64 bodyBytes = options.limits.maxBodyBytes;
    qint64 idle = options.limits.idleTimeoutMs / 1000;
    qint64 request = options.limits.requestTimeoutMs / 1000;
    qint64 perAddress = options.limits.maxConnectionsPerAddress;
    qint64 backlog = options.limits.listenBacklog;
    qint64 sessions = options.settings.maxSessionsPerAccount;
    if (!positiveNumber(parser, QStringLiteral("max-connections-per-address"), 1, &perAddress)
        || !positiveNumber(parser, QStringLiteral("listen-backlog"), 1, &backlog)
        || !positiveNumber(parser, QStringLiteral("max-sessions-per-account"), 1, &sessions))
        return usage(QStringLiteral("a limit is not a positive number"));
    // Too large a value is lowered without an error. The qMin runs before the cast: 5000000000
    // becomes 100000 instead of overflowing an int.
    options.limits.maxConnectionsPerAddress = int(qMin<qint64>(perAddress, 100000));
    // The kernel caps it at net.core.somaxconn anyway.
    options.limits.listenBacklog = int(qMin<qint64>(backlog, 65535));
    options.settings.maxSessionsPerAccount = int(qMin<qint64>(sessions, 100000));
    options.limits.reusePort = parser.isSet(QStringLiteral("reuse-port"));
    if (!positiveNumber(parser, QStringLiteral("max-connections"), 1, &connections)
        || !positiveNumber(parser, QStringLiteral("max-header-bytes"), 1024, &headerBytes)
        || !positiveNumber(parser, QStringLiteral("max-body-bytes"), 64 * 1024, &bodyBytes)
        || !positiveNumber(parser, QStringLiteral("idle-timeout"), 1, &idle)
        || !positiveNumber(parser, QStringLiteral("request-timeout"), 1, &request))
        return usage(
            QStringLiteral("a limit is not a number or too small (bodies need 64 KiB at least)"));
    options.limits.maxConnections = int(qMin<qint64>(connections, 100000));
    options.limits.maxHeaderBytes = int(qMin<qint64>(headerBytes, 1 << 20));
    options.limits.maxBodyBytes = qMin<qint64>(bodyBytes, 64 << 20);
    // Capping the seconds before multiplying keeps the result within an int: one day is 86400 *
    // 1000 = 86400000 milliseconds.
    options.limits.idleTimeoutMs = int(qMin<qint64>(idle, 86400) * 1000);
    options.limits.requestTimeoutMs = int(qMin<qint64>(request, 3600) * 1000);
    // Parsed straight into the settings, which already hold the default. Unlike the limits above,
    // it gets no upper cap here.
    if (!positiveNumber(
            parser, QStringLiteral("max-message-bytes"), 1, &options.settings.maxMessageBytes))
        return usage(QStringLiteral("--max-message-bytes takes a positive number"));

    ParloxServer server;
    QString error;
    if (!server.start(options, &error)) {
        printErr(QStringLiteral("parlox-server: %1").arg(error));
        return 1;
    }

    // SIGTERM and SIGINT end the event loop; the server then closes its database. SIGHUP
    // (a hang-up, or the service manager's reload) must not end it.
    const QString configPath = parser.value(QStringLiteral("config"));
    // The handlers are installed only when the pair exists, because onSignal() needs a descriptor
    // to write to. Without it the signals keep the actions they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        // The notifier moves the work out of the signal handler into the event loop, where
        // allocating, logging and reading files are allowed. The server is its parent and deletes
        // it.
        auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &server);
        QObject::connect(notifier, &QSocketNotifier::activated, [configPath, fileSettings] {
            char byte = 0;
            (void)!::read(signalPipe[1], &byte, 1);
            // One byte is read per activation. If more signals are queued, the socket stays
            // readable and the notifier fires again.
            if (byte == 'h') {
                rereadSettings(configPath, fileSettings);
                return;
            }
            notifyServiceManager("STOPPING=1");
            QCoreApplication::quit();
        });
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // Lets system calls that a signal interrupts resume where the kernel supports it, instead
        // of failing with EINTR throughout the server.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
    }

    // Asks the server for its address instead of repeating the option: with "--listen [::1]:0" the
    // system chooses the port, and this line is how the user or a script learns it. It comes after
    // the signal set-up, so whoever waits for it may send signals at once.
    const QString listening =
        QStringLiteral("listening on %1")
            .arg(ParloxServer::formatAddress(server.address(), server.port()));
    printOut(listening);
    // One datagram carries both assignments, separated by a newline.
    notifyServiceManager("READY=1\nSTATUS=" + listening.toUtf8());
    const int code = QCoreApplication::exec();
    server.stop();
    ServerLog::info(QStringLiteral("stopped"));
    return code;
}

} // namespace

// demoSeed() does not run these through AccountRules, so new entries must keep to the ID and
// password rules that userCommand() enforces.
QList<DemoAccount> demoAccounts()
{
    return {
        { "10001", "alice1", "Hi, I am Alice" },
        { "10002", "bob2", "Out for lunch" },
        { "10003", "carol3", "" },
    };
}

// Splits at the last colon, so "[::1]:0" gives the host "[::1]" and port 0. Both outputs are
// written only on success; after a failure they keep their old values.
bool parseListen(const QString& text, QHostAddress* address, quint16* port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    // Refuses a text without a colon (-1) as well as one without a host, such as ":8080" (0).
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok);
    // The range check is needed before the cast to quint16, where 65536 would turn into 0.
    if (!ok || number > 65535)
        return false;
    // Brackets mark where an IPv6 address ends. Without them "::1:8080" would be ambiguous: the
    // split leaves "::1", which still contains a colon and is refused.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return false; // an IPv6 address needs brackets
    QHostAddress parsed;
    // The one name that is understood, and it means the IPv4 loopback address. Other hosts must be
    // numeric, since setAddress() does no name lookup.
    if (host == QLatin1String("localhost"))
        parsed = QHostAddress(QHostAddress::LocalHost);
    else if (!parsed.setAddress(host))
        return false;
    *address = parsed;
    *port = quint16(number);
    return true;
}

namespace {

// The single list of options. addOptions() gives it to the parser and settingNames() derives from
// it what a settings file may contain, so an option added here is accepted in the file too.
QList<QCommandLineOption> allOptions()
{
    return {
        { QStringLiteral("config"),
            QStringLiteral("Settings file of serve: \"name = value\" lines."),
            QStringLiteral("FILE") },
        { QStringLiteral("db"),
            QStringLiteral("SQLite database file, or postgresql://user@host:port/dbname."),
            QStringLiteral("PATH") },
        { QStringLiteral("listen"), QStringLiteral("Address and port (default 127.0.0.1:8080)."),
            QStringLiteral("ADDR:PORT") },
        { QStringLiteral("public-name"), QStringLiteral("Server name handed to clients."),
            QStringLiteral("HOST:PORT") },
        { QStringLiteral("max-connections"), QStringLiteral("Connections at once."),
            QStringLiteral("N") },
        { QStringLiteral("max-connections-per-address"),
            QStringLiteral("Connections from one address at once."), QStringLiteral("N") },
        { QStringLiteral("listen-backlog"),
            QStringLiteral("Connections the kernel queues before they are taken."),
            QStringLiteral("N") },
        { QStringLiteral("max-sessions-per-account"),
            QStringLiteral("Sessions of one account; the least recently used go."),
            QStringLiteral("N") },
        { QStringLiteral("reuse-port"),
            QStringLiteral("Share the port with other server processes of this user.") },
        { QStringLiteral("max-header-bytes"), QStringLiteral("Request line and headers."),
            QStringLiteral("N") },
        { QStringLiteral("max-body-bytes"), QStringLiteral("Request body."), QStringLiteral("N") },
        { QStringLiteral("idle-timeout"), QStringLiteral("Idle keep-alive connection."),
            QStringLiteral("SECONDS") },
        { QStringLiteral("request-timeout"), QStringLiteral("Time to send one request."),
            QStringLiteral("SECONDS") },
        { QStringLiteral("max-message-bytes"),
            QStringLiteral("Largest record message, attachments included."), QStringLiteral("N") },
        { { QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("Show this help.") },
        { QStringLiteral("version"), QStringLiteral("Show the version.") },
    };
}

void addOptions(QCommandLineParser* parser)
{
    parser->setApplicationDescription(QStringLiteral("Parlox root and account server"));
    parser->addOptions(allOptions());
}

// Options of serve that take no value.
bool isSwitch(const QString& name)
{
    // Has to agree with the options in allOptions() that have no value name. One left out here
    // would be passed on as "--name=value", which the parser refuses for an option without a
    // value.
    return name == QLatin1String("reuse-port");
}

} // namespace

QStringList settingNames()
{
    QStringList names;
    const QList<QCommandLineOption> options = allOptions();
    for (const QCommandLineOption& option : options) {
        // The last name is the long one: "help" for the option that is also called "h". Options
        // with a single name yield that name.
        const QString name = option.names().constLast();
        // These make sense on the command line alone. Leaving out "config" also means that a
        // settings file cannot point to another one.
        if (name != QLatin1String("config") && name != QLatin1String("help")
            && name != QLatin1String("version"))
            names << name;
    }
    return names;
}

bool readSettingsFile(const QString& path, QStringList* arguments, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error =
            QStringLiteral("cannot read the settings file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QStringList names = settingNames();
    QStringList seen;
    arguments->clear();
    int number = 0;
    while (!file.atEnd()) {
        // Counted before blank lines and comments are skipped, so that the number in an error
        // message matches the one in an editor.
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // "#" starts a comment only at the beginning of a line. After a value it is part of the
        // value.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            *error = QStringLiteral("%1: not a \"name = value\" line").arg(where);
            return false;
        }
        const QString name = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (!names.contains(name)) {
            *error = QStringLiteral("%1: unknown setting \"%2\"").arg(where, name);
            return false;
        }
        if (seen.contains(name)) {
            *error = QStringLiteral("%1: \"%2\" is set twice").arg(where, name);
            return false;
        }
        // Recorded separately from the arguments because a switch set to "no" adds none, yet a
        // second line for it must still be refused.
        seen << name;
        // On the command line a switch is either there or not. "yes" therefore becomes the bare
        // "--name", "no" adds nothing, and any other word, an empty one included, is an error.
        if (isSwitch(name)) {
            const QString word = value.toLower();
            if (word == QLatin1String("yes") || word == QLatin1String("true")
                || word == QLatin1String("on") || word == QLatin1String("1")) {
                *arguments << QStringLiteral("--%1").arg(name);
            } else if (word != QLatin1String("no") && word != QLatin1String("false")
                && word != QLatin1String("off") && word != QLatin1String("0")) {
                *error = QStringLiteral("%1: \"%2\" takes yes or no").arg(where, name);
                return false;
            }
            continue;
        }
        if (value.isEmpty()) {
            *error = QStringLiteral("%1: \"%2\" has no value").arg(where, name);
            return false;
        }
        *arguments << QStringLiteral("--%1=%2").arg(name, value);
    }
    return true;
}

// Sends a state to the service manager in the manner of systemd's sd_notify. It does nothing when
// NOTIFY_SOCKET is unset, so callers need not know how the server was started. Failures are
// ignored: a lost notification must not stop the server.
void notifyServiceManager(const QByteArray& state)
{
    const QByteArray path = qgetenv("NOTIFY_SOCKET");
    sockaddr_un address = {};
    // A path that fills sun_path completely is refused as well, so the zeroed structure always
    // leaves a terminating NUL after the copy.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The length covers just the bytes in use. For an abstract socket it is part of the name: with
    // "@abc" four bytes count, the leading NUL and "abc", and trailing zeros would address a
    // different socket.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
    (void)!::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
}

// The arguments start with the program name, as QCommandLineParser::parse() expects. parse()
// reports errors instead of ending the process, which leaves the wording and the exit code to
// usage().
int run(const QStringList& arguments)
{
    QCommandLineParser parser;
    addOptions(&parser);
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // Handled before the command is looked at, so help and version work without one.
    if (parser.isSet(QStringLiteral("help"))) {
        printOut(QLatin1String(usageText));
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        printOut(QStringLiteral("parlox-server %1").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return usage(QStringLiteral("no command given"));
    const QString& command = positional.first();
    QString dbPath = parser.value(QStringLiteral("db"));
    // A --db on the command line wins, and the file is then not even read. serve is left out
    // because it merges the whole file further down.
    if (command != QLatin1String("serve") && dbPath.isEmpty()
        && parser.isSet(QStringLiteral("config"))) {
        // The other commands take the database of the service's settings.
        QStringList fileSettings;
        QString error;
        if (!readSettingsFile(parser.value(QStringLiteral("config")), &fileSettings, &error)) {
            printErr(QStringLiteral("parlox-server: %1").arg(error));
            return 2;
        }
        // At most one entry matches, since readSettingsFile() refuses a name that is set twice.
        // The 5 is the length of "--db=".
        for (const QString& setting : qAsConst(fileSettings)) {
            if (setting.startsWith(QLatin1String("--db=")))
                dbPath = setting.mid(5);
        }
    }
    if (command == QLatin1String("serve") && positional.size() == 1) {
        if (!parser.isSet(QStringLiteral("config")))
            return serve(parser, QStringList());
        // The file's settings as if given on the command line, after it: what the command
        // line sets itself wins.
        QStringList fileSettings;
        QString error;
        if (!readSettingsFile(parser.value(QStringLiteral("config")), &fileSettings, &error)) {
            printErr(QStringLiteral("parlox-server: %1").arg(error));
            return 2;
        }
        QStringList merged = arguments;
        for (const QString& setting : qAsConst(fileSettings)) {
            const QString name = setting.mid(2).section(QLatin1Char('='), 0, 0);
            // This check is what lets the command line win. When an option occurs twice,
            // QCommandLineParser::value() returns the last one, so a file setting appended without
            // it would take over.
            if (!parser.isSet(name))
                merged << setting;
        }
        // A second parser reads the merged list, so file settings pass through the same parsing as
        // typed ones and serve() has a single place to look. The first parser still shows what the
        // command line itself set.
        QCommandLineParser withFile;
        addOptions(&withFile);
        if (!withFile.parse(merged))
            return usage(withFile.errorText());
        return serve(withFile, fileSettings);
    }
    if (command == QLatin1String("user"))
        return userCommand(positional, dbPath);
    if (command == QLatin1String("notice"))
        return noticeCommand(positional, dbPath);
    if (command == QLatin1String("demo-seed") && positional.size() == 1) {
        // Checked here so that a forgotten --db counts as wrong usage with code 2; openDatabase()
        // would have led to code 1.
        if (dbPath.isEmpty())
            return usage(QStringLiteral("--db PATH is required"));
        return demoSeed(dbPath);
    }
    // Also reached by a known command with extra words. Showing all the words makes that visible:
    // "serve now" is reported as the unknown command "serve now".
    return usage(QStringLiteral("unknown command \"%1\"").arg(positional.join(QLatin1Char(' '))));
}

} // namespace ServerCli
